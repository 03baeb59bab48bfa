// What the process tests read about processes from /proc (state, parent,
// session, start time, children, links, command lines, whole trees), and how
// they start a program, wait for it and bound its number of processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace korvex::test {

// Fields of /proc/<pid>/stat that the tests read.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;  // clock ticks after boot: with the pid, names one process
};

// nullopt once the process is gone.
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = text.rfind(')');  // the name may hold blanks and ')'
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 1));
  ProcStat stat;
  rest >> stat.state >> stat.ppid >> stat.pgrp >> stat.session;
  std::string skip;
  for (int field = 7; field < 22 && rest >> skip; ++field) {
  }
  rest >> stat.start_time;  // field 22
  if (!rest) return std::nullopt;
  return stat;
}

// The ids of every process of the machine (of this PID namespace's /proc).
inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Every process of the machine with its stat fields.
inline std::map<pid_t, ProcStat> all_processes() {
  std::map<pid_t, ProcStat> out;
  for (pid_t pid : all_pids())
    if (auto stat = proc_stat(pid)) out[pid] = *stat;
  return out;
}

// Time since boot on the clock that stamps a process's start
// (CLOCK_BOOTTIME), and when a process started on it, to a clock tick;
// nullopt once the process is gone.
inline std::chrono::nanoseconds since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
inline std::optional<std::chrono::nanoseconds> started_since_boot(pid_t pid) {
  const std::optional<ProcStat> stat = proc_stat(pid);
  if (!stat) return std::nullopt;
  const long long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  return std::chrono::nanoseconds(static_cast<long long>(stat->start_time) * 1000000000LL / ticks_per_second);
}

// The descendants of `root`, `root` included, by their parents' ids.
inline std::map<pid_t, ProcStat> tree_of(pid_t root) {
  const std::map<pid_t, ProcStat> all = all_processes();
  std::map<pid_t, ProcStat> tree;
  if (all.count(root)) tree[root] = all.at(root);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, stat] : all) {
      if (!tree.count(pid) && tree.count(stat.ppid)) {
        tree[pid] = stat;
        grew = true;
      }
    }
  }
  return tree;
}

// Processes of a tree that have ended and wait to be reaped.
inline size_t zombies_in(const std::map<pid_t, ProcStat>& tree) {
  size_t n = 0;
  for (const auto& [pid, stat] : tree) n += stat.state == 'Z';
  return n;
}

// The target of /proc/<pid>/<name> ("exe", "cwd"), "" when it cannot be read.
inline std::string link_of(pid_t pid, const char* name) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec);
  return ec ? std::string() : target.string();
}

// The children of a process (those of its main thread), running or not yet
// reaped, in the order they were started.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child = 0; in >> child;) children.push_back(child);
  return children;
}

// Children of `pid` that have ended and wait to be reaped.
inline std::vector<pid_t> zombie_children(pid_t pid) {
  std::vector<pid_t> zombies;
  for (pid_t child : children_of(pid)) {
    auto stat = proc_stat(child);
    if (stat && stat->state == 'Z') zombies.push_back(child);
  }
  return zombies;
}

// The command line, its arguments joined by blanks ("" once the process is
// gone or has ended).
inline std::string command_line(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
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
  for (pid_t pid : all_pids())
    if (link_of(pid, "exe") == wanted) found.push_back(pid);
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
