// The self-update's decisions as tables: hold-back settings, the version
// comparison and the due-soon test on a fixed clock.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "cli_desk/update_rules.h"
#include "helper/times.h"
#include "support/test_env.h"

namespace korvex {
namespace {

Map version(const Map& major, const Map& minor, const Map& patch) {
  return Map{{"MajorVersion", major}, {"MinorVersion", minor}, {"PatchVersion", patch}};
}

TEST(UpdateSettings, NoneWaitsForBothAndGivenSettingsNeedBothKeys) {
  const UpdateSettings none = update_settings_from(nullptr);
  EXPECT_TRUE(none.wait_for_jobs);
  EXPECT_TRUE(none.wait_for_silent_mode);
  const UpdateSettings given = update_settings_from(Map{{"WaitForJobs", false}, {"WaitForSilentMode", true}});
  EXPECT_FALSE(given.wait_for_jobs);
  EXPECT_TRUE(given.wait_for_silent_mode);
  EXPECT_EQ(test::error_of([] { update_settings_from(Map{{"WaitForJobs", true}}); }),
            "missing key: WaitForSilentMode");
  EXPECT_EQ(test::error_of([] { update_settings_from(Map{{"WaitForSilentMode", true}}); }), "missing key: WaitForJobs");
}

TEST(VersionCompare, NewerVersionOnlyWhenTheOfferedOneIsHigherByNumber) {
  struct Case {
    Map agent, offered;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {version(1, 9, 5), version(1, 10, 0), "1.10.0"},  // numbers, not texts
      {version(1, 9, 5), version(1, 9, 5), std::nullopt},
      {version(1, 9, 5), version(1, 9, 4), std::nullopt},
      {version(2, 0, 0), version(1, 99, 99), std::nullopt},  // never a downgrade
      {version(1, 9, 5), version(1, 9, 6), "1.9.6"},
      {version(1, 9, 5), version(2, 0, 0), "2.0.0"},
      {version(1, 9, 5), version("1", "10", "0"), "1.10.0"},  // parts given as text
      {version("1", "9", "5"), version(1, 9, 5), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newer_version_text(c.agent, c.offered), c.expected) << c.agent.dump() << " vs " << c.offered.dump();
  }
}

TEST(VersionCompare, UnusableOfferedPartsFail) {
  struct Case {
    Map offered;
    std::string error;
  };
  const Case cases[] = {
      {version("x", 0, 0), R"(MaxVersion has no usable MajorVersion: "x")"},
      {version(1, -1, 0), "MaxVersion has no usable MinorVersion: -1"},
      {version(1, 0, 2147483648LL), "MaxVersion has no usable PatchVersion: 2147483648"},
      {version(1, 0.5, 0), "MaxVersion has no usable MinorVersion: 0.5"},
      {version(1, "1.0", 0), R"(MaxVersion has no usable MinorVersion: "1.0")"},
      {Map{{"MajorVersion", 1}, {"MinorVersion", 2}}, "MaxVersion has no usable PatchVersion: null"},
      {Map(), "MaxVersion has no usable MajorVersion: null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_of([&] { newer_version_text(version(1, 0, 0), c.offered); }), c.error) << c.offered.dump();
  }
}

// A Thursday, 10:00:30 local time.
std::time_t thursday_morning() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 17;
  t.tm_hour = 10;
  t.tm_min = 0;
  t.tm_sec = 30;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

Map schedule_row(long long start_ms, const Map& days, const Map& begin_at = nullptr, const Map& end_at = nullptr) {
  return Map{{"BusinessDays", days}, {"StartDate", std::to_string(start_ms)}, {"Interval", "60"},
             {"BackupType", 1},      {"Id", 1},                              {"EndDate", nullptr},
             {"JobId", 7},           {"MessageId", nullptr},                 {"BeginAt", begin_at},
             {"EndAt", end_at}};
}

TEST(DueSoon, StartDateWeekdayAndWindowOnAFixedClock) {
  const std::time_t now = thursday_morning();
  const long long now_ms = static_cast<long long>(now) * 1000;
  const long long minute = 60000;
  struct Case {
    const char* what;
    Map row;
    bool due;
  };
  const Case cases[] = {
      {"2 min ahead", schedule_row(now_ms + 2 * minute, "Thursday"), true},
      {"exactly at the look-ahead", schedule_row(now_ms + 3 * minute, "Thursday"), true},
      {"4 min ahead", schedule_row(now_ms + 4 * minute, "Thursday"), false},
      {"passed", schedule_row(now_ms - 60 * minute, "Monday,Thursday"), true},
      {"no business day today", schedule_row(now_ms + 2 * minute, "Monday,Friday"), false},
      {"no business days", schedule_row(now_ms + 2 * minute, ""), false},
      {"day names are not trimmed", schedule_row(now_ms + 2 * minute, "Monday, Thursday"), false},
      {"window holds the look-ahead", schedule_row(now_ms + 2 * minute, "Thursday", "9:00", "10:04"), true},
      {"window ends at the look-ahead minute", schedule_row(now_ms + 2 * minute, "Thursday", "9:00", "10:03"), true},
      {"window ended before the look-ahead", schedule_row(now_ms + 2 * minute, "Thursday", "9:00", "10:02"), false},
      {"window starts later", schedule_row(now_ms + 2 * minute, "Thursday", "11:00", "12:00"), false},
      {"only BeginAt: no window", schedule_row(now_ms + 2 * minute, "Thursday", "11:00", nullptr), true},
      {"empty EndAt: no window", schedule_row(now_ms + 2 * minute, "Thursday", "11:00", ""), true},
  };
  for (const Case& c : cases) EXPECT_EQ(falls_due_soon(c.row, now), c.due) << c.what;
}

TEST(DueSoon, MalformedRowsFail) {
  const std::time_t now = thursday_morning();
  const long long ahead = static_cast<long long>(now) * 1000 + 600000;
  struct Case {
    Map row;
    std::string error;
  };
  const Case cases[] = {
      {Map{{"StartDate", "soon"}, {"BusinessDays", "Thursday"}, {"BeginAt", nullptr}, {"EndAt", nullptr}},
       "invalid literal for a whole number: 'soon'"},
      // The window is read before the start date is compared.
      {schedule_row(ahead, "Thursday", "9", "10:00"), "window time is not hours and minutes: 9"},
      {schedule_row(ahead, "Thursday", "9:00", "ten:00"), "invalid literal for a whole number: 'ten'"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::error_of([&] { falls_due_soon(c.row, now); }), c.error) << c.row.dump();
}

}  // namespace
}  // namespace korvex
