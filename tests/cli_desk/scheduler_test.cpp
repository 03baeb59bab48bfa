// The due test on a fixed clock in a fixed zone, and ticks that start job
// processes (job classes replaced by a double that records each start).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/codes.h"
#include "helper/process.h"
#include "helper/times.h"
#include "jobs_fixture.h"
#include "support/process_facts.h"

namespace korvex::test {
namespace {

// Seconds since the epoch of a UTC date and time ("2026-10-25 01:30:00").
std::time_t utc(const std::string& text) {
  std::tm fields = parse_date_time(text, "%Y-%m-%d %H:%M:%S");
  return ::timegm(&fields);
}

// Berlin in December (UTC+1): "14 17:30:59" is 2026-12-14, a Monday (the
// 15th is a Tuesday).
std::time_t berlin(const std::string& day_time) { return utc("2026-12-" + day_time) - 3600; }

const char* const kEveryDay = "Monday,Tuesday,Wednesday,Thursday,Friday,Saturday,Sunday";

class Scheduler : public JobsTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    JobsTest::SetUp();
    add_job(12, R"(<Job JobType="Backup"/>)");
    handler->scheduler.clock.now = [this] { return now; };
    starts_file = temp_root() + "starts";
    std::filesystem::remove(starts_file);
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // One JobSchedule row of job 12 as the web service's sync would leave it.
  void add_row(const Map& backup_type, const Map& start_date, const Map& interval, const Map& days,
               const Map& begin_at = nullptr, const Map& end_at = nullptr, const Map& job_id = 12) {
    LocalDBProbe(db).execute(
        "INSERT INTO JobSchedule (JobId, StartDate, Interval, BackupType, BusinessDays, BeginAt, EndAt) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        Map::array({job_id, start_date, interval, backup_type, days, begin_at, end_at}));
  }
  Map row(const Map& backup_type = 1) {
    for (const Map& r : db.get_schedule_jobs()) {
      if (r.at("BackupType") == backup_type) return r;
    }
    ADD_FAILURE() << "no schedule row of type " << backup_type;
    return Map::object();
  }
  std::string start_date(const Map& backup_type = 1) { return row(backup_type).at("StartDate").get<std::string>(); }

  // A job class that appends one line per start, from the job's process: the
  // clock's call count and time at the fork, the request, and the row's
  // StartDate as the job process finds it.
  JobClass file_recorder() {
    return [this](const JobStartRequest& request, const StoredJob&) {
      LocalDB store;
      std::string stored;
      for (const Map& r : store.get_schedule_jobs()) {
        if (r.at("JobId") == request.params.at("JobId") &&
            get_backup_type(r.at("BackupType")) == request.params.at("JobBackupType"))
          stored = r.at("StartDate").get<std::string>();
      }
      const std::string line = std::to_string(clock_calls) + " " + std::to_string(now) + " " +
                               value_text(request.params.at("JobId")) + " " +
                               request.params.at("JobBackupType").get<std::string>() + " " + stored + "\n";
      const int fd = ::open(starts_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
    };
  }
  std::vector<std::string> start_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(starts_file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits (up to 20 s) until `count` starts were recorded and `pid` has no child left.
  bool wait_for_starts(size_t count, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid == ::getpid()) reap_ended_children();
      if (start_lines().size() >= count && children_of(pid).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::time_t now = 0;
  long long clock_calls = 0;
  std::string starts_file;
};

TEST_F(Scheduler, DueTest) {
  const Map none = nullptr;
  struct Case {
    const char* name;
    std::time_t now;
    long long start_offset_ms;  // StartDate - t
    Map days, begin_at, end_at;
    Map interval;
    bool due;
  };
  const std::time_t monday_3 = berlin("14 03:00:00");
  const Case cases[] = {
      {"StartDate = t", monday_3, 0, "Monday", none, none, "60", true},
      {"a second before StartDate", monday_3, 1000, "Monday", none, none, "60", false},
      {"blank after the comma", berlin("15 03:00:00"), 0, "Monday, Tuesday", none, none, "60", false},
      {"the first day of a list", monday_3, 0, "Monday, Tuesday", none, none, "60", true},
      {"no business day", monday_3, 0, "", none, none, "60", false},
      {"BeginAt only", monday_3, 0, "Monday", "09:00", none, "60", true},
      {"EndAt empty", monday_3, 0, "Monday", "09:00", "", "60", true},
      {"last second of the last minute", berlin("14 17:30:59"), 0, "Monday", "09:00", "17:30", "60", true},
      {"first second after the window", berlin("14 17:31:00"), 0, "Monday", "09:00", "17:30", "60", false},
      {"last second before the window", berlin("14 08:59:59"), 0, "Monday", "09:00", "17:30", "60", false},
      {"first second of the window", berlin("14 09:00:00"), 0, "Monday", "09:00", "17:30", "60", true},
      {"window 22:00-06:00 at 23:00", berlin("14 23:00:00"), 0, "Monday", "22:00", "06:00", "60", false},
      {"window 22:00-06:00 at 05:00", berlin("14 05:00:00"), 0, "Monday", "22:00", "06:00", "60", false},
      {"a long stop", monday_3, -30LL * 86400 * 1000, "Monday", none, none, "15", true},
      {"interval 0", monday_3, 0, "Monday", none, none, "0", false},
      {"negative interval", monday_3, 0, "Monday", none, none, "-5", false},
      // 02:30 summer time, the first of the two 02:30 of the night summer time
      // ends: t is the clock's second; the local text read back would give
      // the second 02:30, an hour later, and find the row due.
      {"repeated hour", utc("2026-10-25 00:30:00"), 1800LL * 1000, "Sunday", none, none, "60", false},
      {"repeated hour, half an hour on", utc("2026-10-25 01:00:00"), 0, "Sunday", none, none, "60", true},
  };
  for (const Case& c : cases) {
    raw_exec("DELETE FROM JobSchedule");
    now = c.now;
    const long long t = static_cast<long long>(c.now) * 1000;
    add_row(1, std::to_string(t + c.start_offset_ms), c.interval, c.days, c.begin_at, c.end_at);
    EXPECT_EQ(handler->should_job_be_run(row()), c.due) << c.name;
    const long long expected = c.due ? t + whole_number(c.interval) * 60000 : t + c.start_offset_ms;
    EXPECT_EQ(start_date(), std::to_string(expected)) << c.name;
  }
}

TEST_F(Scheduler, NextStartCountsFromTheDueMoment) {
  // Every hour from 09:00 to 17:00 on weekdays; the run at 16:30 sets 17:30,
  // outside the window, so the next run is the first tick from 09:00 on Tuesday.
  now = berlin("14 16:30:00");
  add_row(1, std::to_string(now * 1000), "60", "Monday,Tuesday", "09:00", "17:00");
  const std::vector<std::pair<std::time_t, bool>> ticks = {
      {berlin("14 16:30:00"), true},  {berlin("14 16:30:01"), false}, {berlin("14 17:30:00"), false},
      {berlin("15 08:59:59"), false}, {berlin("15 09:00:07"), true},    {berlin("15 10:00:06"), false},
      {berlin("15 10:00:07"), true},
  };
  for (const auto& [tick, due] : ticks) {
    now = tick;
    EXPECT_EQ(handler->should_job_be_run(row()), due) << tick;
  }
  EXPECT_EQ(start_date(), std::to_string((berlin("15 10:00:07") + 3600) * 1000));
}

TEST_F(Scheduler, BadRowsAreSkippedAndLoggedOnce) {
  now = berlin("14 03:00:00");
  const std::string t = std::to_string(now * 1000);
  add_row(1, t, "60", kEveryDay);
  add_row(2, "soon", "60", kEveryDay);
  add_row(3, t, "60", kEveryDay);
  add_row(1, t, "0", kEveryDay, nullptr, nullptr, 13);
  add_row(2, t, "60", kEveryDay, "9:x", "17:00", 13);
  add_row(3, t, "60", kEveryDay, "09:00", "24:00", 13);
  add_job(13, R"(<Job JobType="Backup"/>)");
  handler->job_starter.job_classes["Backup"] = file_recorder();

  handler->search_scheduled_jobs();
  ASSERT_TRUE(wait_for_starts(2, ::getpid()));
  const std::string next = std::to_string(now * 1000 + 3600000);
  std::vector<std::string> lines = start_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The two job processes write in either order.
  const auto is_full = [](const std::string& line) { return line.find(" FULL ") != std::string::npos; };
  std::sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return is_full(a) > is_full(b); });
  EXPECT_EQ(lines[0].substr(lines[0].find(" 12 ")), " 12 FULL " + next);
  EXPECT_EQ(lines[1].substr(lines[1].find(" 12 ")), " 12 TRANSACTION_LOG " + next);

  // Later ticks log each fault no more.
  now += 1;
  handler->search_scheduled_jobs();
  const Map soon_id = LocalDBProbe(db).fetchall("SELECT Id FROM JobSchedule WHERE StartDate = 'soon'").at(0).at("Id");
  const std::string log = job_log();
  const auto occurrences = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  for (const std::string& fault : {"schedule row " + value_text(soon_id) +
                                      " is skipped - StartDate: invalid literal for a whole number: 'soon'",
                                  std::string(" is skipped - an interval of 0 minutes never fires"),
                                  std::string(" is skipped - BeginAt is no time of day: 9:x"),
                                  std::string(" is skipped - EndAt is no time of day: 24:00")}) {
    EXPECT_EQ(occurrences(fault), 1u) << fault << "\n" << log;
  }
}

TEST_F(Scheduler, NoAgentNoStarts) {
  now = berlin("14 03:00:00");
  add_row(1, std::to_string(now * 1000), "60", kEveryDay);
  raw_exec("DELETE FROM Agent");
  handler->job_starter.job_classes["Backup"] = file_recorder();
  handler->search_scheduled_jobs();
  EXPECT_EQ(start_date(), std::to_string(now * 1000));
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
}

TEST_F(Scheduler, TickLoopStartsEachDueRowOnceAndLeavesNoZombie) {
  constexpr int kRounds = 25;
  now = berlin("14 03:00:00");
  const std::time_t first = now;
  add_row(3, std::to_string(now * 1000), "1", kEveryDay);
  add_row(1, std::to_string(now * 1000), "1", kEveryDay);
  // The clock counts its calls: a job process inherits the count at its fork,
  // so the counts give the order of the starts.
  handler->scheduler.clock.now = [this] {
    ++clock_calls;
    return now;
  };
  handler->job_starter.job_classes["Backup"] = file_recorder();

  ChildProcess loop = run_subprocess([this] {
    for (int round = 0; round < kRounds; ++round) {
      if (round > 0) now += 60;  // each row is due again
      handler->search_scheduled_jobs();
    }
    // The clock stands still: nothing is due, ended jobs are collected.
    for (;;) {
      handler->search_scheduled_jobs();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool settled = wait_for_starts(2 * kRounds, loop.pid());
  const std::vector<pid_t> children = children_of(loop.pid());
  ::kill(loop.pid(), SIGKILL);
  loop.join();
  ASSERT_TRUE(settled) << start_lines().size() << " starts; children: " << ::testing::PrintToString(children);

  // round time -> {backup type -> clock calls}
  std::map<long long, std::map<std::string, long long>> rounds;
  for (const std::string& line : start_lines()) {
    std::istringstream fields(line);
    long long calls = 0, at = 0, stored = 0;
    std::string job_id, type;
    fields >> calls >> at >> job_id >> type >> stored;
    EXPECT_EQ(job_id, "12") << line;
    // The next start was written before the job's process began.
    EXPECT_GE(stored, at * 1000 + 60000) << line;
    EXPECT_TRUE(rounds[at].emplace(type, calls).second) << "two starts of one row in a tick: " << line;
  }
  ASSERT_EQ(rounds.size(), static_cast<size_t>(kRounds));
  for (const auto& [at, by_type] : rounds) {
    EXPECT_GE(at, first);
    ASSERT_EQ(by_type.size(), 2u) << at;
    EXPECT_LT(by_type.at("FULL"), by_type.at("TRANSACTION_LOG")) << at;
  }
}

}  // namespace
}  // namespace korvex::test
