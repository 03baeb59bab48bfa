// Building the service (the schema step for every verb) and the watch that
// run_app keeps over its children, on the real state file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "definitions/error.h"
#include "helper/process.h"
#include "support/process_facts.h"
#include "service/service.h"
#include "support/fresh_state.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_state_file(db); }
  LocalDB db;
};

// Building Service for any verb brings the state file to the schema; a file
// the schema step cannot use stops it with the step's message, before the
// daemon's setup runs.
TEST_F(ServiceTest, EveryBuildRunsTheSchemaStepAndAnUnusableFileStopsIt) {
  const long long last = db.get_current_db_version().value();
  const std::string db_file = app_dir() + "korvex.db";
  struct Case {
    const char* name;
    bool dev;
    std::function<void()> prepare;
    std::string error;  // empty: the build succeeds
  };
  const Case cases[] = {
      {"empty file, production", false, [&] { std::filesystem::resize_file(db_file, 0); }, ""},
      {"empty file, development", true, [&] { std::filesystem::resize_file(db_file, 0); }, ""},
      {"newer file", true, [&] { db.set_db_version(last + 1); },
       "local database version was not updated successfully - the local database has version " +
           std::to_string(last + 1) + ", newer than this program's version " + std::to_string(last)},
      {"a folder in place of the file", false,
       [&] {
         std::filesystem::remove(db_file);
         std::filesystem::create_directory(db_file);
       },
       "local database version was not updated successfully - the local database could not be opened: "
       "unable to open database file"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(db_file);
    fresh_state_file(db);
    c.prepare();
    clear_log();
    const std::optional<std::string> error = error_of([&] { Service service(c.dev); });
    const std::vector<LogRecord> records = log_records(log_text());
    const bool daemon_setup = count_of(log_text(), "run daemon") > 0;
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt) << c.name;
      EXPECT_EQ(db.get_current_db_version(), last) << c.name;
      EXPECT_EQ(daemon_setup, c.dev) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_FALSE(daemon_setup) << c.name;
      bool critical = false;
      for (const LogRecord& r : records) critical |= r.level == "CRITICAL" && r.message == c.error;
      EXPECT_TRUE(critical) << c.name << "\n" << log_text();
      EXPECT_GE(error_records(c.error), 1u) << c.name;
    }
  }
  std::filesystem::remove_all(db_file);
}

// The limit on processes lets the service start two workers, then its third
// start fails: the two are killed before the failure reaches the caller.
TEST_F(ServiceTest, WhenAWorkerCannotStartTheStartedOnesAreKilledBeforeTheErrorGoesUp) {
  const PidsLimit limit(3);  // the service and two workers
  if (!limit.available()) GTEST_SKIP() << "no pids control group here";

  ChildProcess service = run_subprocess([&] {
    limit.enter();
    Service built(false);
    try {
      built.run_app();
    } catch (const Error& e) {
      const bool alone = children_of(::getpid()).empty();
      throw ExitRequest{std::string(e.what()) == "cannot start a child process: Resource temporarily unavailable"
                            ? (alone ? 0 : 3)
                            : 4};
    }
    throw ExitRequest{5};
  });
  service.join();
  EXPECT_EQ(service.exit_code(), 0) << "3: a worker survived, 4: another error, 5: no error\n" << log_text();
  std::size_t failed = 0;
  for (const LogRecord& r : log_records(log_text()))
    failed += r.level == "CRITICAL" &&
              r.message == "Korvex app run failed - cannot start a child process: Resource temporarily unavailable";
  EXPECT_EQ(failed, 1u) << log_text();
  EXPECT_EQ(count_of(log_text(), "join new processes to a main process"), 0u);
}

// A process left behind by its parent is adopted by the service where it is
// the reaper (PID 1 in a container); the service reaps it.
TEST_F(ServiceTest, ChildrenThatAreNoWorkersAreReaped) {
  ChildProcess service = run_subprocess([] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A child that ends at once and leaves its own child behind, which ends
    // after the service has started.
    if (::fork() == 0) {
      if (::fork() == 0) {
        std::this_thread::sleep_for(300ms);
        ::_exit(0);
      }
      ::_exit(0);
    }
    Service(false).run_app();
  });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(zombie_children(service.pid()), std::vector<pid_t>{});
  EXPECT_EQ(children_of(service.pid()).size(), 4u);
  ::kill(service.pid(), SIGKILL);
  service.join();
}

}  // namespace
}  // namespace korvex::test
