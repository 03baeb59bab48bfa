// The schedule text of a saved job read under a fixed zone, and the next start
// on its grid under a fixed clock.
#include <climits>
#include <cstdlib>
#include <ctime>

#include "cloud_order/job_schedule.h"
#include "cloud_order/server_message_fixture.h"
#include "definitions/error.h"
#include "helper/received_xml.h"

namespace korvex::test {
namespace {

// Runs the test body in a zone given as a POSIX rule, then restores the process's.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(NextScheduleStart, IsTheFirstGridPointStrictlyAfterNow) {
  const long long minute = 60000;
  struct Case {
    long long start, interval, now, expected;
    const char* what;
  };
  const Case cases[] = {
      {1000 * minute, 60, 900 * minute, 1000 * minute, "a start still ahead is kept"},
      {1000 * minute, 60, 1000 * minute, 1060 * minute, "a start equal to now moves on one step"},
      {1000 * minute, 60, 1000 * minute + 1, 1060 * minute, "just after the start"},
      {1000 * minute, 60, 1059 * minute, 1060 * minute, "just before the next point"},
      {1000 * minute, 60, 1060 * minute, 1120 * minute, "exactly on a later point"},
      // 02:00 on 15 January (New York), daily, now 10:30 on 20 January: 02:00 on 21 January.
      {1768460400000, 1440, 1768923000000, 1768978800000, "the daily example"},
      // 02:00 on 28 March (Berlin), daily, now 10:30 on 30 March: the clocks went forward
      // on the 29th, so the third day's point is 03:00 local time.
      {1774659600000, 1440, 1774859400000, 1774918800000, "elapsed time across a clock change"},
      {0, 1, 5'000'000'000'000, 5'000'000'040'000, "158 years of one-minute steps, by arithmetic"},
      // now - start passes the range of long long; the answer does not.
      {-9'000'000'000'000'000'000, 1, 9'000'000'000'000'000'000, 9'000'000'000'000'060'000, "a span beyond 2^63"},
      {LLONG_MIN, 1, LLONG_MIN + 1, LLONG_MIN + minute, "the earliest start"},
  };
  for (const Case& c : cases) EXPECT_EQ(next_schedule_start(c.start, c.interval, c.now), c.expected) << c.what;

  // The next point itself beyond the range: a clear error, never a wrapped value.
  const long long beyond[][3] = {{LLONG_MIN, 1, LLONG_MAX}, {0, 1, LLONG_MAX - 1}, {LLONG_MAX - 5, 1, LLONG_MAX}};
  for (const auto& b : beyond) {
    try {
      next_schedule_start(b[0], b[1], b[2]);
      ADD_FAILURE() << b[0] << " " << b[2];
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "the next start of the schedule is out of range");
    }
  }

  for (long long interval : {0LL, -1LL, -1440LL}) {
    try {
      next_schedule_start(0, interval, 1);
      ADD_FAILURE() << interval;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "a schedule interval must be above 0 minutes, not " + std::to_string(interval));
    }
  }
}

using ScheduleSettingsTest = ServerMessageTest;

TEST_F(ScheduleSettingsTest, ReadsTheScheduleTextUnderTheLocalZone) {
  const ZoneScope zone(kNewYork);
  struct Case {
    std::string xml;
    Json expected;
  };
  const Json no_window = nullptr;
  const Case cases[] = {
      // Every part: kinds in document order, "Enabled" in any case, the last
      // window wins, days in order with a repeat, unknown and other-case tags ignored.
      {"<S StartAt=\"01/15/2026 02:00:00\"><BusinessDays><BusinessDay DayOfWeek=\"Friday\"/><X DayOfWeek=\"Sunday\"/>"
       "<BusinessDay DayOfWeek=\"Monday\"/><BusinessDay DayOfWeek=\"Friday\"/></BusinessDays>"
       "<DailyBulinessTime><Interval BeginAt=\"01:00\" EndAt=\"02:00\"/><Interval BeginAt=\"22:15\" EndAt=\"23:45\"/>"
       "</DailyBulinessTime><DiffBackup Enabled=\"TrUe\" Interval=\"30\"/><FullBackup Enabled=\"true\" Interval=\"1440\"/>"
       "<LogTranBackup Enabled=\"yes\" Interval=\"x\"/><logtranbackup Enabled=\"true\" Interval=\"5\"/>"
       "<dailybulinesstime><Interval BeginAt=\"9\" EndAt=\"9\"/></dailybulinesstime></S>",
       {{"schedules", Json::array({{{"type", 2}, {"interval", 30}}, {{"type", 1}, {"interval", 1440}}})},
        {"begin_at", "22:15"},
        {"end_at", "23:45"},
        {"business_days", "Friday,Monday,Friday"},
        {"start_at", 1768460400000}}},
      // Nothing but the start: no kinds, no window, no days. Summer time applies in July.
      {"<Anything StartAt=\"07/04/2026 12:00:00\"/>",
       {{"schedules", Json::array()},
        {"begin_at", no_window},
        {"end_at", no_window},
        {"business_days", ""},
        {"start_at", 1783180800000}}},
      // The text is read as the UTF-8 it is, whatever encoding it declares.
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><S StartAt=\"01/15/2026 02:00:00\"><BusinessDays>"
       "<BusinessDay DayOfWeek=\"Понедельник\"/></BusinessDays></S>",
       {{"schedules", Json::array()},
        {"begin_at", no_window},
        {"end_at", no_window},
        {"business_days", "Понедельник"},
        {"start_at", 1768460400000}}},
      // A second enabled element of one kind gives a second entry; a kind without Enabled is off.
      {"<S StartAt=\"01/15/2026 02:00:00\"><FullBackup Enabled=\"true\" Interval=\"60\"/><DiffBackup Interval=\"5\"/>"
       "<FullBackup Enabled=\"true\" Interval=\"120\"/></S>",
       {{"schedules", Json::array({{{"type", 1}, {"interval", 60}}, {{"type", 1}, {"interval", 120}}})},
        {"begin_at", no_window},
        {"end_at", no_window},
        {"business_days", ""},
        {"start_at", 1768460400000}}},
  };
  ServerMessage server;
  for (const Case& c : cases) {
    const ReceivedXml xml(c.xml, "schedule");
    EXPECT_EQ(server.parse_job_schedule_settings(xml.root()), c.expected) << c.xml;
  }
}

TEST_F(ScheduleSettingsTest, AScheduleItCannotReadFailsNamingWhy) {
  const ZoneScope zone(kBerlin);
  const std::pair<std::string, std::string> cases[] = {
      {"<S/>", "schedule: the element S has no attribute StartAt"},
      {"<S StartAt=\"15.01.2026 02:00\"/>", "time data '15.01.2026 02:00' does not match format '%m/%d/%Y %H:%M:%S'"},
      {"<S StartAt=\"02/30/2026 02:00:00\"/>", "time data '02/30/2026 02:00:00' does not match format"},
      {"<S StartAt=\"01/15/2026 02:00:00\"><BusinessDays><BusinessDay/></BusinessDays></S>",
       "schedule: the element BusinessDay has no attribute DayOfWeek"},
      {"<S StartAt=\"01/15/2026 02:00:00\"><DailyBulinessTime><Interval BeginAt=\"1:00\"/></DailyBulinessTime></S>",
       "schedule: the element Interval has no attribute EndAt"},
      {"<S StartAt=\"01/15/2026 02:00:00\"><FullBackup Enabled=\"true\" Interval=\"1.5\"/></S>",
       "FullBackup: the interval must be a whole number of minutes above 0, not '1.5'"},
  };
  ServerMessage server;
  for (const auto& [xml, text] : cases) {
    const ReceivedXml parsed(xml, "schedule");
    try {
      server.parse_job_schedule_settings(parsed.root());
      ADD_FAILURE() << xml;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvex::test
