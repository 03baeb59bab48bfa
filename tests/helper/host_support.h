// Test helpers for the host-facing helper functions: stand-in programs on
// PATH, child processes under a chosen program name, the log file.
#pragma once

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_file.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace korvex::test {

// A child running `program` with the argument vector `argv` (argv[0] is the
// name it shows), leading its own process group; the group is killed and the
// child reaped when the object ends, so nothing it started outlives the test.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(program.c_str(), args.data());
      ::_exit(127);
    }
    wait_for_name(argv[0]);  // the exec has happened
  }
  ~Child() {
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits up to 5 s for the end; the terminating signal, 0 for a normal end,
  // -1 while it still runs.
  int wait_end() {
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool running() {
    int status = 0;
    if (reaped_) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

 protected:
  Child() = default;
  // Waits (up to 2.5 s) until the command line shows `name` first.
  void wait_for_name(const std::string& name) const {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string first;
      std::getline(in, first, '\0');
      if (first == name) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A forked copy of this test process (its executable, its user) whose
// command line shows `name` in place of argv[0]: to the lookup and the checked
// kills a process of the agent. `setup` runs in the copy first (to lead a
// group, change user, start children). The copy waits for a signal; it is
// killed (with its group when it leads one) and reaped when the object ends,
// and dies with this process.
class AgentCopy : public Child {
 public:
  explicit AgentCopy(const std::string& name, const std::function<void()>& setup = {}) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (setup) setup();
      // /proc/<pid>/cmdline reads the argument area: overwrite argv[0] there.
      char* arg0 = program_invocation_name;
      const size_t room = std::strlen(arg0);
      if (name.size() > room) ::_exit(126);
      std::memcpy(arg0, name.data(), name.size());
      std::memset(arg0 + name.size(), 0, room - name.size());
      for (;;) ::pause();
    }
    wait_for_name(name);
  }
};

// Runs `body` as the first process of a new PID namespace with its own /proc,
// so that process lookups and kills there reach only what the body starts and
// never another test's (or anyone's) processes. 0 when the body passed;
// kNoNamespace when the namespace cannot be made here.
inline constexpr int kNoNamespace = 77;
inline int in_pid_namespace(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t outer = ::fork();
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    pid_t inner = ::fork();
    if (inner == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::_exit(kNoNamespace);
      }
      body();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  ::waitpid(outer, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Sets is_dev_mode in the dynamic settings file, keeping logging on.
inline void set_dev_mode(bool dev) {
  std::ofstream settings(app_dir() + "dynamic_settings.txt", std::ios::trunc);
  settings << "is_dev_mode=" << (dev ? "True" : "False") << "\nis_logging_activated=True\n";
}

}  // namespace korvex::test
