// Outside programs and child processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// How a program is started by run_command.
struct CommandOptions {
  // Variables added to (or replacing in) the child's environment only; the
  // way secrets reach database clients (MYSQL_PWD, PGPASSWORD, ...).
  std::map<std::string, std::string> env;
  // Text written to the child's standard input (then closed); otherwise the
  // child reads /dev/null unless stdin_file is set.
  std::optional<std::string> stdin_text;
  // Standard input read from this file.
  std::optional<std::string> stdin_file;
  // Standard output written to this file (created or truncated, mode 0600)
  // instead of being captured.
  std::optional<std::string> stdout_file;
  // Working directory of the child.
  std::optional<std::string> cwd;
  // Nice value applied in the child before exec (0 leaves it unchanged).
  int nice = 0;
};

struct CommandResult {
  int exit_code = 0;   // 128 + signal number when the child was killed
  std::string out;     // captured standard output (empty with stdout_file)
  std::string err;     // captured standard error
};

// Runs a program from an argument vector, without a shell; both pipes are read
// together. Never throws for the program's exit status; throws Error when the
// program cannot be started (the text names the program).
CommandResult run_command_result(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Same, returning standard output; a non-zero exit status raises an Error
// carrying the program's standard error.
std::string run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Runs a shell command line (/bin/sh -c) that is the user's own or a fixed
// literal; returns standard output, a non-zero exit raises an Error carrying
// standard error. Both must be valid UTF-8.
std::string run_linux_script(const std::string& command_args);

// A started child process.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Waits for the child's end; nullopt waits without limit, 0 returns at once.
  // True when the child has ended (and has been reaped).
  bool join(std::optional<double> timeout_seconds = std::nullopt);
  bool is_alive();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Starts target in a forked copy of the calling process and returns at once.
// The child runs target, waits for the children it started itself, and ends
// with _exit (never returning into the caller's frames). Children of earlier
// calls that have already ended are reaped first.
ChildProcess run_subprocess(std::function<void()> target);

}  // namespace korvex
