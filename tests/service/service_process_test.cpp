// The service program in production (foreground): its four workers, their
// first records and first passes, and how a failing or killed worker comes
// back. The fake Korvex Cloud runs as its own process.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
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

// The service must be up within a second. Under AddressSanitizer, with the
// other unit tests running beside it, its instrumented processes start several
// times slower, so that build allows more.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kPrompt = 10s;
#else
constexpr auto kPrompt = 1s;
#endif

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
      kPrompt);
  ASSERT_TRUE(started) << log_text();
  const std::vector<std::string> messages = log_messages(log_text());
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "try to start the app");
  EXPECT_EQ(messages[1], std::string(74, '-'));
  EXPECT_EQ(messages[2], "try to run the app");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "join new processes to a main process"), messages.end());
  EXPECT_TRUE(wait_until([&] { return read_file(output_).find("Korvex app is successfully run!") != std::string::npos; },
                         kPrompt));
  EXPECT_EQ(read_file(output_).find("failed"), std::string::npos) << read_file(output_);

  // The third worker is the job scheduler.
  const std::vector<pid_t> workers = children_of(service_);
  const pid_t scheduler = workers[2];
  ASSERT_EQ(::kill(scheduler, SIGKILL), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return log_text().find("worker handle_scheduled_jobs ended with status 137, it starts again in 5 s") !=
               std::string::npos;
      },
      kPrompt))
      << log_text();
  const auto killed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(children_of(service_).size(), 3u);
  ASSERT_TRUE(wait_until([&] { return count_of(log_text(), "handle scheduled jobs method is initiated") == 2; }, 7s));
  EXPECT_GE(std::chrono::steady_clock::now() - killed_at, 4500ms);
  const std::vector<pid_t> now = children_of(service_);
  EXPECT_EQ(now.size(), 4u);
  EXPECT_EQ(std::count(now.begin(), now.end(), scheduler), 0);
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_NE(std::count(now.begin(), now.end(), workers[i]), 0) << i;
  // Started once: a worker coming back does not announce the service again.
  EXPECT_EQ(count_of(read_file(output_), "Korvex app is successfully run!"), 1u);
}

// A quick check without Data fails every poll step: the poll worker writes its
// error lines and starts over in its own process, each time after the pause.
TEST_F(ServiceProcessTest, AFailingPollStartsOverAfterThePauseEachTime) {
  cloud().script("Check2", {{"data", nullptr}}, true);
  start_service();
  ASSERT_TRUE(wait_until([&] { return children_of(service_).size() == 4; }, kPrompt));
  const std::vector<pid_t> workers = children_of(service_);
  std::this_thread::sleep_for(10500ms);

  // Starts at about 0, 5 and 10 s; without the pause there would be hundreds.
  const std::size_t starts = records_of("INFO", "pin method initiated");
  EXPECT_GE(starts, 2u);
  EXPECT_LE(starts, 3u);
  const std::size_t checks = cloud().requests_to("Check2").size();
  EXPECT_GE(checks, starts - 1);
  EXPECT_LE(checks, starts);
  EXPECT_GE(records_of("CRITICAL", "missing key: HasMessages"), starts - 1);

  // Each failure: "pin method is stopped", the error's text, then a new start.
  std::vector<LogRecord> poll;
  for (LogRecord& r : log_records(log_text()))
    if (r.message == "pin method is stopped" || r.message == "pin method initiated" ||
        (r.level == "CRITICAL" && r.message == "missing key: HasMessages"))
      poll.push_back(std::move(r));
  ASSERT_GE(poll.size(), 4u);
  EXPECT_EQ(poll[0].message, "pin method initiated");
  for (std::size_t i = 1; i + 2 < poll.size(); i += 3) {
    EXPECT_EQ(poll[i].message, "pin method is stopped") << i;
    EXPECT_EQ(poll[i + 1].level, "CRITICAL") << i;
    EXPECT_EQ(poll[i + 2].message, "pin method initiated") << i;
  }
  // It started over inside its process: the service replaced no worker.
  EXPECT_EQ(children_of(service_), workers);
}

// The records of one worker (those whose level and message `mine` accepts),
// in order.
std::vector<LogRecord> records_where(const std::function<bool(const LogRecord&)>& mine) {
  std::vector<LogRecord> out;
  for (LogRecord& r : log_records(log_text()))
    if (mine(r)) out.push_back(std::move(r));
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
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return children_of(service_).size() == 4; }, kPrompt));
  const std::vector<pid_t> workers = children_of(service_);
  execute("DROP TABLE JobSchedule");
  std::this_thread::sleep_until(started_at + 11500ms);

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worker);
    const std::vector<LogRecord> lines = records_where([&](const LogRecord& r) {
      if (r.level == "INFO" && r.message == c.first) return true;
      for (const LogRecord& e : c.error_lines)
        if (r.level == e.level && r.message == e.message) return true;
      return false;
    });
    // Starts 5 s apart and more (the collector waits 1 s more before its
    // pass, the scheduler failed only once the table was gone): two or three
    // in the window; without the pause there would be hundreds.
    const std::size_t starts = records_of("INFO", c.first);
    EXPECT_GE(starts, 2u) << log_text();
    EXPECT_LE(starts, 3u);
    // Each start but perhaps the last has failed: its error lines, then the
    // next start.
    const std::size_t period = c.error_lines.size() + 1;
    ASSERT_GE(lines.size(), period * (starts - 1) + 1) << log_text();
    EXPECT_LE(lines.size(), period * starts);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t at = i % period;
      const LogRecord expected = at == 0 ? LogRecord{"INFO", c.first} : c.error_lines[at - 1];
      EXPECT_EQ(lines[i].level, expected.level) << i;
      EXPECT_EQ(lines[i].message, expected.message) << i;
    }
  }
  // Every worker started over inside its own process: none ended and none was replaced.
  EXPECT_EQ(children_of(service_), workers);
  EXPECT_EQ(count_of(log_text(), "ended with status"), 0u);
}

}  // namespace
}  // namespace korvex::test
