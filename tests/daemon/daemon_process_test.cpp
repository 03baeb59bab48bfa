// The daemon in development mode, on the korvex program started through its
// "korvex_dev" link: the double fork, the stop that ends every process of the
// agent and nothing else, and the restart. This test process adopts the
// daemons (child subreaper), so it can read and reap them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "helper/host_support.h"
#include "support/process_facts.h"
#include "support/fresh_state.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

// Bounds on waits for what normally takes well under a second: where a wait
// gives up, never an expected time.
constexpr auto kLimit = 60s;

class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_state_file(db);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    output_ = temp_root() + "daemon.out";
    link_ = temp_root() + "bin/korvex_dev";
    std::filesystem::create_directories(temp_root() + "bin");
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(KORVEX_PROGRAM, link_);
  }
  void TearDown() override {
    for (pid_t pid : processes_of(KORVEX_PROGRAM)) ::kill(pid, SIGKILL);
    wait_until([] { return processes_of(KORVEX_PROGRAM).empty(); }, kLimit);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Runs the development command with `verb`; its exit status, -1 while it
  // runs on.
  int run(const std::string& verb) {
    const pid_t pid = spawn(link_, {"korvex_dev", verb}, output_);
    return exit_status(pid, kLimit).value_or(-1);
  }

  // The daemon: the program's process adopted by this one once it has its
  // four workers; 0 while there is none.
  pid_t daemon() {
    for (pid_t pid : processes_of(KORVEX_PROGRAM)) {
      auto stat = proc_stat(pid);
      if (stat && stat->ppid == ::getpid() && children_of(pid).size() == 4) return pid;
    }
    return 0;
  }

  LocalDB db;
  std::string output_;
  std::string link_;
};

TEST_F(DaemonProcessTest, StartDetachesRestartReplacesAndStopEndsEveryProcessOfTheAgent) {
  // The command ends while the daemon it started runs on: it detached.
  ASSERT_EQ(run("--start"), 0);
  ASSERT_TRUE(wait_until([&] { return daemon() != 0; }, kLimit)) << log_text();
  const pid_t first = daemon();
  const std::vector<pid_t> first_workers = children_of(first);
  const ProcStat stat = proc_stat(first).value();
  EXPECT_NE(stat.session, first);  // no session leader: it cannot take a terminal again
  EXPECT_NE(stat.session, proc_stat(::getpid())->session);
  EXPECT_EQ(link_of(first, "cwd"), "/");
  EXPECT_EQ(umask_of(first), "0077");
  for (const char* line : {"start the daemon with main process", "exit a first parent", "exit a second parent",
                           "start sub processes", "pin method initiated"}) {
    // A worker may be counted before its first line is written.
    EXPECT_TRUE(wait_until([&] { return log_text().find(line) != std::string::npos; }, kLimit)) << line;
  }
  EXPECT_TRUE(wait_until([&] { return read_file(output_).find("Korvex app is successfully run!") != std::string::npos; },
                         kLimit));

  ASSERT_EQ(run("--restart"), 0);
  ASSERT_TRUE(wait_until([&] { return daemon() != 0 && daemon() != first; }, kLimit)) << log_text();
  const pid_t second = daemon();
  EXPECT_EQ(umask_of(second), "0077");
  std::vector<pid_t> running = processes_of(KORVEX_PROGRAM);
  EXPECT_EQ(running.size(), 5u);
  EXPECT_EQ(std::count(running.begin(), running.end(), first), 0);
  for (pid_t worker : first_workers) EXPECT_EQ(std::count(running.begin(), running.end(), worker), 0) << worker;

  // A process that only shows the agent's name is found and spared.
  Child lookalike("/bin/sleep", {"korvex_dev", "60"});
  ASSERT_EQ(run("--stop"), 0);
  EXPECT_TRUE(wait_until([] { return processes_of(KORVEX_PROGRAM).empty(); }, kLimit));
  EXPECT_TRUE(lookalike.running());
  const std::string pid = std::to_string(lookalike.pid());
  EXPECT_NE(log_text().find("pid " + pid + " was not stopped. error: process " + pid +
                            " is not a process of the agent"),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace korvex::test
