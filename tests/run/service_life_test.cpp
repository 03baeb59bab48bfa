// The production service as its users start and stop it: one service per
// application root (a second ends at once with status 1), a stop by SIGTERM
// or SIGINT that is logged and ends with status 0 and no worker left, and the
// warning at start when the settings give no usable cipher key.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/console_run.h"
#include "support/log_file.h"
#include "support/process_facts.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

class ServiceLife : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::exists("/var/run/docker.sock")) {
      GTEST_SKIP() << "a container runtime socket exists: --init would join its group on this host";
    }
    std::filesystem::remove_all(app_dir());
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      exit_status(pid, 5s);
    }
  }
  // korvex --init, its output in a file of its own; waits for its four workers.
  pid_t start(const std::string& name) {
    const std::string out = temp_root() + name + ".out";
    std::filesystem::remove(out);
    const pid_t pid = spawn(KORVEX_PROGRAM, {"korvex", "--init"}, out);
    started_.push_back(pid);
    return pid;
  }
  bool running_with_workers(pid_t pid) {
    return wait_until([&] { return children_of(pid).size() == 4; }, 10s);
  }
  // Signals the service and waits for its end; its exit status.
  std::optional<int> stop(pid_t pid, int signal) {
    ::kill(pid, signal);
    const std::optional<int> status = exit_status(pid, 10s);
    if (status) std::erase(started_, pid);
    return status;
  }
  std::vector<pid_t> started_;
};

std::size_t records(const std::string& level, const std::string& message) {
  std::size_t n = 0;
  for (const LogRecord& r : log_records(log_text())) n += r.level == level && r.message == message;
  return n;
}

TEST_F(ServiceLife, OneServicePerRootAndAStopBySignalEndsWithStatusZero) {
  const pid_t first = start("first");
  ASSERT_TRUE(running_with_workers(first)) << log_text();
  const std::vector<pid_t> workers = children_of(first);

  const pid_t second = start("second");
  const std::optional<int> second_status = exit_status(second, 10s);
  ASSERT_EQ(second_status, std::optional<int>(1)) << read_file(temp_root() + "second.out");
  std::erase(started_, second);
  const std::string held = "Korvex app is already running on " + app_dir() + " (another service holds " +
                           app_dir() + "service.lock)";
  EXPECT_EQ(read_file(temp_root() + "second.out"), red(held));
  EXPECT_EQ(records("CRITICAL", held), 1u) << log_text();
  // The first one runs on, its workers untouched; they hold no copy of the
  // lock, which would keep the next service out for a moment after a kill.
  EXPECT_EQ(children_of(first), workers);
  for (pid_t worker : workers) {
    const std::string fds = "/proc/" + std::to_string(worker) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds)) {
      std::error_code error;
      EXPECT_NE(std::filesystem::read_symlink(fd.path(), error), app_dir() + "service.lock") << "worker " << worker;
    }
  }

  EXPECT_EQ(stop(first, SIGTERM), std::optional<int>(0)) << log_text();
  EXPECT_EQ(records("WARNING", "the service stops: SIGTERM received"), 1u) << log_text();
  for (pid_t worker : workers) EXPECT_NE(::kill(worker, 0), 0) << "worker " << worker << " outlived the service";

  // The lock went with it: the next service starts, and SIGINT stops it too.
  const pid_t next = start("next");
  ASSERT_TRUE(running_with_workers(next)) << log_text();
  EXPECT_EQ(stop(next, SIGINT), std::optional<int>(0)) << log_text();
  EXPECT_EQ(records("WARNING", "the service stops: SIGINT received"), 1u) << log_text();
}

TEST_F(ServiceLife, WarnsOnceAtStartWhenTheSettingsGiveNoCipherKey) {
  const std::string conf = temp_root() + "life.conf";
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    std::string warning;  // "" for none
  };
  const Case cases[] = {
      {"no settings file", nullptr,
       "the installation settings file " + conf +
           " cannot be read (No such file or directory): without its SECRET_KEY no password can be stored or read"},
      {"no key", "WebApiPath=http://127.0.0.1:9/\n",
       "SECRET_KEY is not set: the installation settings file " + conf +
           " must hold a line SECRET_KEY=<16 printable ASCII characters>"},
      {"a malformed key", "SECRET_KEY=short\n",
       "SECRET_KEY in " + conf +
           " is malformed: it must be exactly 16 printable ASCII characters, the first and the last not blank"},
      {"a valid key", "SECRET_KEY=T3st-Key_0123456\n", ""},
  };
  const std::string settings = std::getenv("KORVEX_CONF");
  ::setenv("KORVEX_CONF", conf.c_str(), 1);
  for (const Case& c : cases) {
    std::filesystem::remove(conf);
    if (c.content) write_file(conf, c.content);
    clear_log();
    const pid_t service = start("warn");
    EXPECT_TRUE(running_with_workers(service)) << c.what << "\n" << log_text();
    EXPECT_EQ(stop(service, SIGTERM), std::optional<int>(0)) << c.what;
    std::vector<std::string> warnings;
    for (const LogRecord& r : log_records(log_text())) {
      if (r.level == "WARNING" && r.message.find("SECRET_KEY") != std::string::npos) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.what;
  }
  ::setenv("KORVEX_CONF", settings.c_str(), 1);
}

}  // namespace
}  // namespace korvex::test
