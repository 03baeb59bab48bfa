#include "helper/process_identity.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "definitions/error.h"
#include "helper/unique_fd.h"

namespace korvex {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Real and effective user ids from /proc/<pid>/status ("Uid:" line).
std::optional<std::pair<uid_t, uid_t>> process_uids(pid_t pid) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return std::make_pair(static_cast<uid_t>(real), static_cast<uid_t>(effective));
  }
  return std::nullopt;
}

// The program file of the process is the calling process's own (same file,
// whatever name or link started either).
bool runs_own_executable(pid_t pid) {
  struct stat mine {}, theirs {};
  if (::stat("/proc/self/exe", &mine) != 0) return false;
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &theirs) != 0) return false;
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// Opens a handle on the recorded process and checks, through it, that it is
// the recorded process of the agent.
UniqueFd checked_handle(const ProcessIdentity& recorded) {
  const std::string who = "process " + std::to_string(recorded.pid);
  if (recorded.pid <= 0) throw Error(who + " is no process id");
  UniqueFd handle(pidfd_open(recorded.pid, 0));
  if (!handle) {
    if (errno == ESRCH) throw Error(who + " has already ended");
    throw Error(who + ": " + std::strerror(errno));
  }
  // Read after taking the handle; the handle's process still being alive
  // afterwards proves that what was read is its own.
  const auto start = process_start_time(recorded.pid);
  const bool own_exe = runs_own_executable(recorded.pid);
  const auto uids = process_uids(recorded.pid);
  if (!start || pidfd_send_signal(handle.get(), 0, nullptr, 0) != 0) throw Error(who + " has already ended");
  if (*start != recorded.start_time) throw Error(who + " is not the recorded process");
  if (!own_exe || !uids || uids->first != ::getuid() || uids->second != ::geteuid()) {
    throw Error(who + " is not a process of the agent");
  }
  return handle;
}

// The fields of /proc/<pid>/stat after the command name, which sits in
// parentheses and may hold blanks and parentheses itself; "" when unreadable.
std::string stat_fields(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

// Whether a live process (not a zombie) is a member of `group`.
bool group_has_live_member(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::istringstream fields(stat_fields(static_cast<pid_t>(pid)));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp) || state == "Z" || state == "X") continue;
    if (pgrp == group) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string after_name = stat_fields(pid);
  if (after_name.empty()) return std::nullopt;
  std::istringstream fields(after_name);
  std::string state, field;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  // After the state: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime.
  for (int i = 0; i < 18 && fields >> field; ++i) {
  }
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::optional<ProcessIdentity> read_process_identity(pid_t pid) {
  const auto start = process_start_time(pid);
  if (!start) return std::nullopt;
  return ProcessIdentity{pid, *start};
}

ProcessIdentity own_process_identity() {
  const auto own = read_process_identity(::getpid());
  if (!own) throw Error("cannot read the start time of this process from /proc");
  return *own;
}

bool is_recorded_agent_process(const ProcessIdentity& recorded) {
  const std::string who = "process " + std::to_string(recorded.pid);
  if (recorded.pid <= 0) return false;
  UniqueFd handle(pidfd_open(recorded.pid, 0));
  if (!handle) {
    if (errno == ESRCH) return false;
    throw Error(who + ": " + std::strerror(errno));
  }
  const auto start = process_start_time(recorded.pid);
  if (!start || *start != recorded.start_time) return false;
  struct stat mine {}, theirs {};
  if (::stat("/proc/self/exe", &mine) != 0) throw Error(std::string("/proc/self/exe: ") + std::strerror(errno));
  if (::stat(("/proc/" + std::to_string(recorded.pid) + "/exe").c_str(), &theirs) != 0) {
    const int error = errno;
    if (pidfd_send_signal(handle.get(), 0, nullptr, 0) != 0) return false;  // ended meanwhile
    throw Error(who + ": its program file cannot be read: " + std::strerror(error));
  }
  // Still alive afterwards: what was read belongs to the recorded process.
  if (pidfd_send_signal(handle.get(), 0, nullptr, 0) != 0) return false;
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void kill_process_checked(const ProcessIdentity& recorded) {
  if (recorded.pid == ::getpid()) throw Error("process " + std::to_string(recorded.pid) + " is the caller itself");
  UniqueFd handle = checked_handle(recorded);
  if (pidfd_send_signal(handle.get(), SIGKILL, nullptr, 0) != 0) {
    throw Error("process " + std::to_string(recorded.pid) + ": " + std::strerror(errno));
  }
}

void kill_group_checked(const ProcessIdentity& leader) {
  UniqueFd handle = checked_handle(leader);
  const std::string who = "process " + std::to_string(leader.pid);
  // The live leader holds its id, so the group id cannot name another group.
  if (::getpgid(leader.pid) != leader.pid) throw Error(who + " does not lead a process group");
  if (::kill(-leader.pid, SIGKILL) != 0) throw Error(who + ": " + std::strerror(errno));
}

bool wait_for_group_end(pid_t group, std::chrono::milliseconds limit) {
  if (group <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (group_has_live_member(group)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10000);
  }
  return true;
}

}  // namespace korvex
