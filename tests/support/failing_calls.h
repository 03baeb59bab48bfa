// Failure injection by seccomp: runs a piece of code in a forked child in
// which the chosen system calls fail with a chosen errno instead of running
// (the filter also holds for the programs that child starts), so a test can
// break exactly one step, such as the sync between a file's write and its
// rename, and look at what the code left behind.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvex::test {

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "failing_calls.h knows no audit architecture for this machine"
#endif

// Installs the filter in the calling process; false when the kernel refuses.
inline bool fail_system_calls(std::initializer_list<long> calls, int error) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Runs `body` in a forked child where `calls` fail with `error`; returns the
// text of the exception it raised, nullopt when it returned. Throws when the
// child could not run it.
inline std::optional<std::string> run_with_failing_calls(std::initializer_list<long> calls, int error,
                                                         const std::function<void()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report = "!";  // first byte: '!' returned, 'E' raised, 'F' no filter
    if (!fail_system_calls(calls, error)) {
      report = "F" + std::string(std::strerror(errno));
    } else {
      try {
        body();
      } catch (const std::exception& e) {
        report = std::string("E") + e.what();
      }
    }
    for (size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(pipe_fds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (report.empty() || !WIFEXITED(status)) throw std::runtime_error("the child with failing calls did not report");
  if (report[0] == 'F') throw std::runtime_error("seccomp filter refused: " + report.substr(1));
  if (report[0] == 'E') return report.substr(1);
  return std::nullopt;
}

}  // namespace korvex::test
