// What the process tests of the service and the daemon read about processes
// (/proc), and how they start the service program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvex::test {

// Fields of /proc/<pid>/stat that the tests read.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
};

inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 1));
  ProcStat stat;
  pid_t pgrp = 0;
  rest >> stat.state >> stat.ppid >> pgrp >> stat.session;
  if (!rest) return std::nullopt;
  return stat;
}

inline std::string link_of(pid_t pid, const char* name) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec);
  return ec ? std::string() : target.string();
}

// The children of a (single-threaded) process, in the order they were started.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; in >> child;) children.push_back(child);
  return children;
}

// Children of `pid` that have ended and wait to be reaped.
inline int zombie_children(pid_t pid) {
  int n = 0;
  for (pid_t child : children_of(pid)) {
    auto stat = proc_stat(child);
    n += stat && stat->state == 'Z';
  }
  return n;
}

// "Umask:" of /proc/<pid>/status, as the kernel prints it ("0077").
inline std::string umask_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  return "";
}

// Live processes (zombies excluded) whose program is the file `exe`.
inline std::vector<pid_t> processes_of(const std::string& exe) {
  const std::string wanted = std::filesystem::canonical(exe).string();
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (link_of(pid, "exe") == wanted) found.push_back(pid);
  }
  return found;
}

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts `program` with the argument vector `argv` (argv[0] is the name it is
// started by), its standard output and error appended to `output`: a file, so
// that a daemon keeping them open holds no pipe of the test.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& argv, const std::string& output) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of a child, waiting at most `limit`; nullopt while it runs.
inline std::optional<int> exit_status(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> status;
  wait_until(
      [&] {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      limit);
  return status;
}

// A control group of the pids controller that lets at most `max` processes
// live in it (a fork beyond that fails with EAGAIN); removed at the end.
// available() is false where no such group can be made.
class PidsLimit {
 public:
  explicit PidsLimit(int max)
      : dir_("/sys/fs/cgroup/pids/korvex-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial()++)) {
    available_ = ::mkdir(dir_.c_str(), 0700) == 0;
    if (available_) std::ofstream(dir_ + "/pids.max") << max << "\n";
  }
  // The group can be removed once its last process has ended.
  ~PidsLimit() {
    if (available_) wait_until([&] { return ::rmdir(dir_.c_str()) == 0; }, std::chrono::seconds(2));
  }
  PidsLimit(const PidsLimit&) = delete;
  PidsLimit& operator=(const PidsLimit&) = delete;
  bool available() const { return available_; }
  // Moves the calling process into the group.
  void enter() const { std::ofstream(dir_ + "/cgroup.procs") << ::getpid() << "\n"; }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::string dir_;
  bool available_ = false;
};

}  // namespace korvex::test
