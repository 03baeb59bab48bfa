// The service program in production (foreground): its four workers, their
// first records and first passes, and how a failing or killed worker comes
// back. The fake Korvex Cloud runs as its own process.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud_order/server_message_fixture.h"
#include "support/process_facts.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFirstRecords = {"pin method initiated", "logs collector method initiated",
                                                "handle scheduled jobs method is initiated",
                                                "check app updates method is initiated"};

// Bounds on waits for what normally takes well under a second: where a wait
// gives up, never an expected time (the suite runs under load, and
// instrumented under AddressSanitizer).
constexpr auto kLimit = 60s;
// A worker's pause before it starts again.
constexpr auto kPause = 5s;
// Log times are read to the millisecond from the wall clock, which may be
// slewed while a pause runs on the steady one.
constexpr long long kPauseInLogMs = 4990;

std::size_t records_of(const std::string& level, const std::string& message) {
  std::size_t n = 0;
  for (const LogRecord& r : log_records(log_text())) n += r.level == level && r.message == message;
  return n;
}

class ServiceProcessTest : public ServerMessageTest {
 protected:
  void TearDown() override {
    // The workers die with the service process.
    if (service_ > 0) {
      ::kill(service_, SIGKILL);
      exit_status(service_, 5s);
    }
  }

  // Starts the service in the foreground, as the production command.
  void start_service() {
    output_ = temp_root() + "service.out";
    std::filesystem::remove(output_);
    service_ = spawn(SERVICE_DRIVER, {"korvex", "start"}, output_);
  }

  // Kills the service and waits until its workers, which die with it, are
  // gone: the log and the requests no longer grow.
  void end_service(const std::vector<pid_t>& workers) {
    std::map<pid_t, unsigned long long> started;
    for (pid_t worker : workers)
      if (const std::optional<ProcStat> stat = proc_stat(worker)) started[worker] = stat->start_time;
    ::kill(service_, SIGKILL);
    exit_status(service_, kLimit);
    service_ = -1;
    EXPECT_TRUE(wait_until(
        [&] {
          return std::all_of(started.begin(), started.end(), [](const auto& worker) {
            const std::optional<ProcStat> stat = proc_stat(worker.first);
            return !stat || stat->state == 'Z' || stat->start_time != worker.second;
          });
        },
        kLimit));
  }

  pid_t service_ = -1;
  std::string output_;
};

TEST_F(ServiceProcessTest, FourWorkersStartAtOnceAndAKilledOneIsStartedAgainAfterThePause) {
  start_service();
  const bool started = wait_until(
      [&] {
        const std::string log = log_text();
        return !cloud().requests_to("Check2").empty() && children_of(service_).size() == 4 &&
               std::all_of(kFirstRecords.begin(), kFirstRecords.end(),
                           [&](const std::string& r) { return log.find(r) != std::string::npos; });
      },
      kLimit);
  ASSERT_TRUE(started) << log_text();
  const std::vector<std::string> messages = log_messages(log_text());
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "try to start the app");
  EXPECT_EQ(messages[1], std::string(74, '-'));
  EXPECT_EQ(messages[2], "try to run the app");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "join new processes to a main process"), messages.end());
  EXPECT_TRUE(wait_until([&] { return read_file(output_).find("Korvex app is successfully run!") != std::string::npos; },
                         kLimit));
  EXPECT_EQ(read_file(output_).find("failed"), std::string::npos) << read_file(output_);

  // The third worker is the job scheduler. Its pause starts once the service
  // has reaped it, after the kill.
  const std::vector<pid_t> workers = children_of(service_);
  const pid_t scheduler = workers[2];
  const auto killed_at = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds killed_since_boot = since_boot();
  ASSERT_EQ(::kill(scheduler, SIGKILL), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return log_text().find("worker handle_scheduled_jobs ended with status 137, it starts again in 5 s") !=
               std::string::npos;
      },
      kLimit))
      << log_text();
  // While the pause surely lasts, three workers run.
  const std::vector<pid_t> pausing = children_of(service_);
  if (std::chrono::steady_clock::now() - killed_at < kPause) {
    EXPECT_EQ(pausing.size(), 3u);
  }
  ASSERT_TRUE(
      wait_until([&] { return count_of(log_text(), "handle scheduled jobs method is initiated") == 2; }, kLimit));
  const std::vector<pid_t> now = children_of(service_);
  EXPECT_EQ(now.size(), 4u);
  EXPECT_EQ(std::count(now.begin(), now.end(), scheduler), 0);
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_NE(std::count(now.begin(), now.end(), workers[i]), 0) << i;
  // The new scheduler started after the pause (its start is known to a clock tick).
  for (pid_t worker : now) {
    if (std::count(workers.begin(), workers.end(), worker) != 0) continue;
    const std::optional<std::chrono::nanoseconds> started = started_since_boot(worker);
    ASSERT_TRUE(started.has_value());
    const std::chrono::nanoseconds tick(1000000000LL / ::sysconf(_SC_CLK_TCK));
    EXPECT_GE(*started + tick, killed_since_boot + kPause);
  }
  // Started once: a worker coming back does not announce the service again.
  EXPECT_EQ(count_of(read_file(output_), "Korvex app is successfully run!"), 1u);
}

// A quick check without Data fails every poll step: the poll worker writes its
// error lines and starts over in its own process, each time after the pause.
TEST_F(ServiceProcessTest, AFailingPollStartsOverAfterThePauseEachTime) {
  cloud().script("Check2", {{"data", nullptr}}, true);
  start_service();
  ASSERT_TRUE(wait_until([&] { return children_of(service_).size() == 4; }, kLimit));
  const std::vector<pid_t> workers = children_of(service_);
  // Three starts: two pauses to measure.
  ASSERT_TRUE(wait_until([&] { return records_of("INFO", "pin method initiated") >= 3; }, kLimit)) << log_text();
  // It started over inside its process: the service replaced no worker.
  EXPECT_EQ(children_of(service_), workers);
  end_service(workers);

  // Each start made one quick check; each but perhaps the last failed.
  const std::size_t starts = records_of("INFO", "pin method initiated");
  const std::size_t checks = cloud().requests_to("Check2").size();
  EXPECT_GE(checks, starts - 1);
  EXPECT_LE(checks, starts);
  EXPECT_GE(records_of("CRITICAL", "missing key: HasMessages"), starts - 1);

  // Each failure: "pin method is stopped", the error's text, then after the
  // pause a new start (without the pause there would be hundreds at once).
  std::vector<TimedLogRecord> poll;
  for (TimedLogRecord& t : timed_log_records(log_text())) {
    const LogRecord& r = t.record;
    if (r.message == "pin method is stopped" || r.message == "pin method initiated" ||
        (r.level == "CRITICAL" && r.message == "missing key: HasMessages"))
      poll.push_back(std::move(t));
  }
  ASSERT_GE(poll.size(), 7u);
  EXPECT_EQ(poll[0].record.message, "pin method initiated");
  for (std::size_t i = 1; i + 2 < poll.size(); i += 3) {
    EXPECT_EQ(poll[i].record.message, "pin method is stopped") << i;
    EXPECT_EQ(poll[i + 1].record.level, "CRITICAL") << i;
    EXPECT_EQ(poll[i + 2].record.message, "pin method initiated") << i;
    EXPECT_GE(poll[i + 2].ms - poll[i + 1].ms, kPauseInLogMs) << i;
  }
}

// The records of one worker (those whose level and message `mine` accepts),
// in order, with their times.
std::vector<TimedLogRecord> records_where(const std::function<bool(const LogRecord&)>& mine) {
  std::vector<TimedLogRecord> out;
  for (TimedLogRecord& t : timed_log_records(log_text()))
    if (mine(t.record)) out.push_back(std::move(t));
  return out;
}

// The log collector, the job scheduler and the update check all fail on every
// pass of one service: an agent row without its key (the collector and the
// update check read it) and, once the service runs, no schedule table (the
// scheduler reads it every second). Each writes its own error lines and starts
// over inside its own process, each time after the pause.
TEST_F(ServiceProcessTest, FailingCollectorSchedulerAndUpdateCheckStartOverAfterThePauseEachTime) {
  execute("UPDATE Agent SET AgentKey = NULL, IsActive = 0");  // inactive: the poll step ends quietly
  // The package tool's stand-in, first on the path, reports a release version
  // ("1.4.2"), so the update check goes on to read the agent.
  const std::string path = std::string(TEST_SUPPORT_DIR) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  start_service();
  ASSERT_TRUE(wait_until([&] { return children_of(service_).size() == 4; }, kLimit));
  const std::vector<pid_t> workers = children_of(service_);
  execute("DROP TABLE JobSchedule");

  const std::string kKeyFault = "AgentKey is not a text: null";
  struct Case {
    const char* worker;
    std::string first;                  // its first message (info)
    std::vector<LogRecord> error_lines;  // what each failure writes, in order
  } cases[] = {
      {"collector",
       "logs collector method initiated",
       {{"CRITICAL", "run backup logs collector has failed - " + kKeyFault},
        {"INFO", "logs collector method is stopped"}}},
      {"scheduler",
       "handle scheduled jobs method is initiated",
       {{"CRITICAL", "no such table: JobSchedule"}, {"INFO", "handling scheduled jobs method is stopped"}}},
      {"update check", "check app updates method is initiated", {{"CRITICAL", kKeyFault}}},
  };
  // Three starts of each: two pauses each to measure.
  ASSERT_TRUE(wait_until(
      [&] {
        return std::all_of(std::begin(cases), std::end(cases),
                           [](const Case& c) { return records_of("INFO", c.first) >= 3; });
      },
      kLimit))
      << log_text();
  // Every worker started over inside its own process: none ended and none was replaced.
  EXPECT_EQ(children_of(service_), workers);
  end_service(workers);
  EXPECT_EQ(count_of(log_text(), "ended with status"), 0u);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.worker);
    const std::vector<TimedLogRecord> lines = records_where([&](const LogRecord& r) {
      if (r.level == "INFO" && r.message == c.first) return true;
      for (const LogRecord& e : c.error_lines)
        if (r.level == e.level && r.message == e.message) return true;
      return false;
    });
    // Each start but perhaps the last has failed (the scheduler only once
    // the table was gone): its error lines, then after the pause the next
    // start; without the pause there would be hundreds at once.
    const std::size_t starts = records_of("INFO", c.first);
    const std::size_t period = c.error_lines.size() + 1;
    ASSERT_GE(lines.size(), period * (starts - 1) + 1) << log_text();
    EXPECT_LE(lines.size(), period * starts);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t at = i % period;
      const LogRecord expected = at == 0 ? LogRecord{"INFO", c.first} : c.error_lines[at - 1];
      EXPECT_EQ(lines[i].record.level, expected.level) << i;
      EXPECT_EQ(lines[i].record.message, expected.message) << i;
      if (at == 0 && i > 0) {
        EXPECT_GE(lines[i].ms - lines[i - 1].ms, kPauseInLogMs) << i;
      }
    }
  }
}

}  // namespace
}  // namespace korvex::test
