// Outside programs and child processes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/files.h"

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
  // With stdin_file: the file is streamed to the program through a fixed
  // buffer, keeping only the lines for which this returns true. It sees a
  // line's head: the whole line with its "\n", or its first kLineHeadBytes
  // bytes when it is longer (the rest of the line follows that verdict).
  std::function<bool(std::string_view line_head)> stdin_line_filter;
  // Standard output written to this file instead of being captured: a fresh
  // file of mode 0600 that replaces whatever stood at that name once the
  // program has ended (never a file or link planted there).
  std::optional<std::string> stdout_file;
  // Whether stdout_file is synced before it takes its name (see FileLife).
  FileLife stdout_life = FileLife::Kept;
  // Working directory of the child.
  std::optional<std::string> cwd;
  // The folder the program writes its files into (the folder of stdout_file
  // when not set): run_command's failure text names a full file system there.
  std::optional<std::string> output_folder;
  // Nice value applied in the child before exec (0 leaves it unchanged).
  int nice = 0;
  // The program leads a new process group (its id is the program's pid), so
  // the program and everything it starts can be ended together.
  bool new_process_group = false;
};

inline constexpr std::size_t kLineHeadBytes = 65536;

struct CommandResult {
  int exit_code = 0;   // 128 + signal number when the child was killed
  std::string out;     // captured standard output (empty with stdout_file)
  std::string err;     // captured standard error
};

// Runs a program from an argument vector, without a shell; both pipes are read
// together. Never throws for the program's exit status; throws Error when the
// program cannot be started (the text names the program). Not logged.
// Every program gets SIGKILL when the calling process ends. Under the deadline
// of a one-shot call the program leads its own process group; when the
// deadline passes first, the group gets SIGTERM, a second later SIGKILL, and
// the call fails with "Timeout exception!".
CommandResult run_command_result(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Same, returning standard output; a non-zero exit status raises an Error
// carrying what the program wrote on standard error, then on standard output
// (zip writes its errors there), each cut to its first and last few KiB, and,
// when the output folder's file system ran out of space, a line saying so.
// Failures are logged once.
std::string run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Both ends of a two-program pipeline.
struct PipelineResult {
  CommandResult first;   // its standard output went to the second program
  CommandResult second;
};

// Runs first | second from argument vectors, without a shell: the first reads
// /dev/null, the second's standard output is captured, both error outputs are
// read. Only env and cwd of each side's options apply. Never throws for the
// exit statuses, which the result reports for both; throws Error when a
// program cannot be started (then neither is left running). Not logged.
PipelineResult run_pipeline(const std::vector<std::string>& first, const std::vector<std::string>& second,
                            const CommandOptions& first_options = {}, const CommandOptions& second_options = {});

// Runs a shell command line (/bin/sh -c) that is the user's own or a fixed
// literal, with the caller's standard input; returns standard output, a
// non-zero exit raises an Error carrying standard error. Both must be valid
// UTF-8. Failures are logged once. Ended with its caller and by a deadline
// like run_command_result.
std::string run_linux_script(const std::string& command_args);


// How run_subprocess starts its child.
struct SubprocessOptions {
  // The child leads a new process group (its id is the child's pid).
  bool new_process_group = false;
};

// A started child process. Copies share one record of the child, so a child
// reaped through one copy (or by run_subprocess) is never waited for again.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid);
  pid_t pid() const;
  // Waits for the child's end; nullopt waits without limit, 0 returns at once.
  // True when the child has ended (and has been reaped).
  bool join(std::optional<double> timeout_seconds = std::nullopt);
  bool is_alive();
  // Exit status once reaped (128 + signal number when killed).
  std::optional<int> exit_code() const;

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend ChildProcess run_subprocess(std::function<void()> target, const SubprocessOptions& options);
  std::shared_ptr<State> state_;
};

// Starts target in a forked copy of the calling process and returns at once.
// The child runs target, waits for the children it started itself, and ends
// with _exit (never returning into the caller's frames): status 0, an
// ExitRequest's status, or 1 when target failed. Children of earlier calls
// that have already ended are reaped first. The child gets SIGKILL when the
// calling process ends (it ends at once if that happened before it could ask
// for the signal). A failure to fork raises Error.
ChildProcess run_subprocess(std::function<void()> target, const SubprocessOptions& options = {});

// Reaps the children of run_subprocess that have ended, without waiting for
// the others (a loop that starts children calls it on every round).
void reap_ended_children();

}  // namespace korvex
