// The daemon's forks when the system refuses them: a warning with the reason,
// the process ends with status 1, and run() is never reached.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>

#include "daemon/daemon.h"
#include "helper/process.h"
#include "support/process_facts.h"
#include "support/log_file.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

// A daemon whose body leaves a mark in the log.
class MarkingDaemon : public Daemon {
 public:
  void run() override { logger->warning("the body ran"); }
};

TEST(DaemonTest, ARefusedForkIsAWarningAndEndsItsProcessWithStatusOne) {
  struct Case {
    int max_processes;      // the caller counts, the intermediate process too
    int caller_status;      // the first parent ends with 0 once its fork worked
    const char* warning;
  };
  const Case cases[] = {
      {1, 1, "fork #1 failed: Resource temporarily unavailable\n"},
      {2, 0, "fork #2 failed: Resource temporarily unavailable\n"},
  };
  for (const Case& c : cases) {
    prepare_app_dir();
    clear_log();
    const PidsLimit limit(c.max_processes);
    if (!limit.available()) GTEST_SKIP() << "no pids control group here";
    ChildProcess caller = run_subprocess([&] {
      limit.enter();
      MarkingDaemon().start_daemon();
    });
    // The caller is reaped only after the warning: until then it still
    // counts in the group, so the second fork is refused for certain.
    EXPECT_TRUE(wait_until([&] { return count_of(log_text(), "failed: ") > 0; }, 2s)) << c.warning;
    caller.join();
    EXPECT_EQ(caller.exit_code(), c.caller_status) << c.warning;
    std::this_thread::sleep_for(100ms);
    std::size_t warnings = 0, errors = 0;
    for (const LogRecord& r : log_records(log_text())) {
      warnings += r.level == "WARNING" && r.message == c.warning;
      errors += r.level == "ERROR";
    }
    EXPECT_EQ(warnings, 1u) << log_text();
    EXPECT_EQ(errors, 0u) << log_text();
    EXPECT_EQ(count_of(log_text(), "the body ran"), 0u);
    EXPECT_EQ(count_of(log_text(), "start sub processes"), 0u);
  }
}

}  // namespace
}  // namespace korvex::test
