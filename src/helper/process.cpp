#include "helper/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include "definitions/error.h"
#include "helper/files.h"
#include "helper/logger.h"
#include "helper/oneshot.h"
#include "helper/sigpipe_block.h"
#include "helper/unique_fd.h"
#include "helper/utf8.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace korvex {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

using Fd = UniqueFd;

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("cannot create a pipe: " + errno_text(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
}

Fd open_file(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error("cannot open " + path + ": " + errno_text(errno));
  return Fd(fd);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// What a child reports through its status pipe when it cannot exec.
enum class Stage : int { Stdio = 1, Cwd, Exec };
struct ChildFailure {
  Stage stage;
  int err;
};

[[noreturn]] void child_fail(int status_fd, Stage stage, int err) {
  ChildFailure failure{stage, err};
  ssize_t n;
  do n = ::write(status_fd, &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Moves a descriptor off 0..2 so that the dup2 calls below cannot clobber it.
int lift(int fd) { return (fd >= 0 && fd <= 2) ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

// Nothing the process holds open besides the three standard streams reaches
// the program (database files, the log, other children's pipes).
void mark_cloexec_from(unsigned lowest) {
  if (::close_range(lowest, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = static_cast<int>(lowest); fd < max; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Asks for SIGKILL when the parent ends; a parent that ended before the
// request (the child has another parent already) ends the child at once.
void die_with_parent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
}

struct ChildSetup {
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: unchanged
  int nice;
  int fds[3];  // -1: inherited
  int status_fd;
  pid_t parent;
  bool new_group;
};

// Runs in the forked child: no allocation from here on.
[[noreturn]] void exec_child(ChildSetup setup) {
  die_with_parent(setup.parent);
  if (setup.new_group) ::setpgid(0, 0);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // an ignored SIGPIPE would survive exec

  setup.status_fd = lift(setup.status_fd);
  if (setup.status_fd < 0) ::_exit(127);
  for (int& fd : setup.fds) {
    if (fd < 0) continue;
    fd = lift(fd);
    if (fd < 0) child_fail(setup.status_fd, Stage::Stdio, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (setup.fds[i] >= 0 && ::dup2(setup.fds[i], i) < 0) child_fail(setup.status_fd, Stage::Stdio, errno);
  }
  mark_cloexec_from(3);
  if (setup.cwd && ::chdir(setup.cwd) != 0) child_fail(setup.status_fd, Stage::Cwd, errno);
  // Best effort: a priority the user may not raise leaves the program at the
  // caller's priority rather than failing the job.
  if (setup.nice != 0) ::setpriority(PRIO_PROCESS, 0, setup.nice);
  // What the program creates is the agent's alone, whatever the caller's
  // umask (only the daemon sets one).
  ::umask(077);
  ::execvpe(setup.argv[0], setup.argv, setup.envp);
  child_fail(setup.status_fd, Stage::Exec, errno);
}

// Kills (with its group when it leads one) and reaps a started program when
// the parent leaves early.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, bool group) : pid_(pid), group_(group) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      kill(SIGKILL);
      wait();
    }
  }
  void kill(int signal) const { ::kill(group_ ? -pid_ : pid_, signal); }

  // True once the program has ended; it stays unreaped (its id, and so its
  // group's id, is not reused meanwhile).
  bool ended() const {
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid == pid_;
  }

  // Ends the program's group: SIGTERM, and SIGKILL once the program has
  // ended or a second has passed (members that ignore SIGTERM end too).
  void terminate() {
    kill(SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ended() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(SIGKILL);
    wait();
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Gives up the ownership: the caller waits for the program.
  pid_t release() { return std::exchange(pid_, -1); }

  // Waits for the program's end and returns its raw status.
  int wait() {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    const int err = errno;
    pid_ = -1;
    if (r < 0) throw Error("cannot collect the exit status of a program: " + errno_text(err));
    return status;
  }

 private:
  pid_t pid_;
  bool group_;
};

// The environment of the child: the caller's, with options.env added or replaced.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!extra.count(name)) out.emplace_back(text);
  }
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      throw Error("invalid environment variable name \"" + name + "\"");
    out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is there; false at end of stream.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    throw Error("cannot read a program's output: " + errno_text(errno));
  }
}

// Forks and executes the program with the given standard streams (-1:
// inherited), as the leader of a new process group when new_group. Returns
// its pid once the exec succeeded; otherwise the child is
// reaped and an Error says why.
pid_t spawn(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp,
            const CommandOptions& options, std::array<int, 3> fds, bool new_group) {
  Fd status_parent, status_child;
  make_pipe(status_parent, status_child);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw Error("cannot start " + program + ": " + errno_text(errno));
  if (pid == 0) {
    exec_child(ChildSetup{argv.data(), envp.data(), options.cwd ? options.cwd->c_str() : nullptr, options.nice,
                          {fds[0], fds[1], fds[2]}, status_child.get(), parent, new_group});
  }
  // Set on both sides: whichever runs first, the group exists before either
  // side goes on.
  if (new_group) ::setpgid(pid, pid);
  ChildGuard child(pid, new_group);
  status_child.reset();

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(status_parent.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got != sizeof failure) return child.release();
  child.wait();
  switch (failure.stage) {
    case Stage::Cwd:
      throw Error("cannot run " + program + " in " + options.cwd.value_or("") + ": " + errno_text(failure.err));
    case Stage::Stdio:
      throw Error("cannot start " + program + ": " + errno_text(failure.err));
    case Stage::Exec:
      break;
  }
  throw Error("cannot run " + program + ": " + errno_text(failure.err));
}

// Streams a file line by line through a filter with fixed buffers: a line is
// judged on its head (at most kLineHeadBytes), so memory stays bounded
// whatever the file's size or its longest line.
class LineFilterReader {
 public:
  LineFilterReader(Fd file, std::function<bool(std::string_view)> keep)
      : file_(std::move(file)), keep_(std::move(keep)), buf_(kChunkBytes) {}

  // The next kept bytes into `out` (replaced); false at the end of the file.
  bool next(std::string& out) {
    out.clear();
    while (out.empty()) {
      if (eof_) {
        if (!head_.empty()) decide(out);
        return !out.empty();
      }
      ssize_t n;
      do n = ::read(file_.get(), buf_.data(), buf_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) throw Error("cannot read a program's input: " + errno_text(errno));
      if (n == 0) {
        eof_ = true;
        continue;
      }
      feed(std::string_view(buf_.data(), static_cast<size_t>(n)), out);
    }
    return true;
  }

 private:
  static constexpr size_t kChunkBytes = 65536;
  enum class Mode { Head, Keep, Drop };

  void decide(std::string& out) {
    const bool keep = keep_(head_);
    if (keep) out += head_;
    mode_ = head_.back() == '\n' ? Mode::Head : (keep ? Mode::Keep : Mode::Drop);
    head_.clear();
  }

  void feed(std::string_view data, std::string& out) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const size_t line_end = nl == std::string_view::npos ? data.size() : nl + 1;
      if (mode_ == Mode::Head) {
        const size_t take = std::min(line_end, kLineHeadBytes - head_.size());
        head_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (head_.back() == '\n' || head_.size() == kLineHeadBytes) decide(out);
      } else {
        if (mode_ == Mode::Keep) out.append(data.substr(0, line_end));
        if (nl != std::string_view::npos) mode_ = Mode::Head;
        data.remove_prefix(line_end);
      }
    }
  }

  Fd file_;
  std::function<bool(std::string_view)> keep_;
  std::vector<char> buf_;
  std::string head_;
  Mode mode_ = Mode::Head;
  bool eof_ = false;
};

CommandResult run_program(const std::vector<std::string>& argv, const CommandOptions& options,
                          bool inherit_stdin) {
  if (argv.empty() || argv[0].empty()) throw Error("no program to run");
  const std::string& program = argv[0];

  std::vector<std::string> args(argv);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> env_ptrs = pointers(env);

  Fd in_child, in_parent, filter_file;
  if (options.stdin_text) {
    make_pipe(in_child, in_parent);
  } else if (options.stdin_file && options.stdin_line_filter) {
    filter_file = open_file(*options.stdin_file, O_RDONLY);
    make_pipe(in_child, in_parent);
  } else if (options.stdin_file) {
    in_child = open_file(*options.stdin_file, O_RDONLY);
  } else if (!inherit_stdin) {
    in_child = open_file("/dev/null", O_RDONLY);
  }
  Fd out_parent, out_child;
  std::optional<ReplacingFile> output;
  if (options.stdout_file) {
    const std::string& path = *options.stdout_file;
    const size_t slash = path.find_last_of('/');
    output.emplace(slash == std::string::npos ? "" : path.substr(0, slash + 1),
                   slash == std::string::npos ? path : path.substr(slash + 1), options.stdout_life);
  } else {
    make_pipe(out_parent, out_child);
  }
  Fd err_parent, err_child;
  make_pipe(err_parent, err_child);

  // Under a deadline the program leads its own group, so that the deadline
  // ends whatever it started too.
  const std::optional<std::chrono::steady_clock::time_point> deadline = call_deadline();
  const bool new_group = options.new_process_group || deadline.has_value();
  ChildGuard child(spawn(program, arg_ptrs, env_ptrs, options,
                         {in_child.get(), output ? output->fd() : out_child.get(), err_child.get()}, new_group),
                   new_group);
  in_child.reset();
  out_child.reset();
  err_child.reset();

  CommandResult result;
  // What goes to the program's standard input: the text, or the filtered file.
  std::string_view input;
  std::optional<LineFilterReader> filtered;
  std::string chunk;
  if (options.stdin_text) {
    input = *options.stdin_text;
  } else if (filter_file) {
    filtered.emplace(std::move(filter_file), options.stdin_line_filter);
    if (filtered->next(chunk)) input = chunk;
  }
  std::optional<SigpipeBlock> sigpipe;
  if (in_parent) {
    if (input.empty()) {
      in_parent.reset();
    } else {
      ::fcntl(in_parent.get(), F_SETFL, ::fcntl(in_parent.get(), F_GETFL) | O_NONBLOCK);
      sigpipe.emplace();
    }
  }

  const auto passed = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  const auto end_by_deadline = [&] {
    call_deadline_passed();  // this step takes the time-out
    child.terminate();
    throw Error("Timeout exception!");
  };
  // Both output pipes and the input pipe are served together, so a program
  // that fills one while we wait on another never blocks us both.
  while (out_parent || err_parent || in_parent) {
    if (passed()) end_by_deadline();
    pollfd fds[3];
    nfds_t count = 0;
    int out_at = -1, err_at = -1, in_at = -1;
    if (out_parent) out_at = static_cast<int>(count), fds[count++] = {out_parent.get(), POLLIN, 0};
    if (err_parent) err_at = static_cast<int>(count), fds[count++] = {err_parent.get(), POLLIN, 0};
    if (in_parent) in_at = static_cast<int>(count), fds[count++] = {in_parent.get(), POLLOUT, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot wait for " + program + ": " + errno_text(errno));
    }
    if (ready == 0) continue;
    if (out_at >= 0 && fds[out_at].revents && !drain(out_parent.get(), result.out)) out_parent.reset();
    if (err_at >= 0 && fds[err_at].revents && !drain(err_parent.get(), result.err)) err_parent.reset();
    if (in_at >= 0 && fds[in_at].revents) {
      ssize_t n = ::write(in_parent.get(), input.data(), std::min<size_t>(input.size(), 65536));
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        if (input.empty() && filtered && filtered->next(chunk)) input = chunk;
        if (input.empty()) in_parent.reset();
      } else if (n < 0 && errno == EPIPE) {
        in_parent.reset();  // the program stopped reading; the rest is dropped
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        throw Error("cannot write to " + program + ": " + errno_text(errno));
      }
    }
  }
  sigpipe.reset();
  while (deadline && !child.ended()) {
    if (passed()) end_by_deadline();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.exit_code = exit_code_of(child.wait());
  if (output) output->commit();
  return result;
}

std::string utf8_text(std::string text, const char* what) {
  const size_t bad = invalid_utf8_position(text);
  if (bad == std::string::npos) return text;
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
  throw Error(std::string(what) + " is not valid UTF-8: byte " + byte + " at position " + std::to_string(bad));
}

// A program's output in a failure text: its first and last few KiB.
constexpr size_t kFailureHeadBytes = 1024;
constexpr size_t kFailureTailBytes = 3072;
// Less room than this on the output folder's file system counts as full.
constexpr unsigned long long kFullBelowBytes = 65536;

// Moves a cut back to the start of the UTF-8 sequence it falls in.
size_t sequence_start(std::string_view text, size_t at) {
  for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; ++i) --at;
  return at;
}

std::string bounded_output(const std::string& text) {
  if (text.size() <= kFailureHeadBytes + kFailureTailBytes) return text;
  const size_t head = sequence_start(text, kFailureHeadBytes);
  const size_t tail = sequence_start(text, text.size() - kFailureTailBytes);
  return text.substr(0, head) + "\n[... " + std::to_string(tail - head) + " bytes left out ...]\n" +
         text.substr(tail);
}

void append_line(std::string& text, const std::string& line) {
  if (line.empty()) return;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
}

// Names a full file system as the cause: the program said ENOSPC, or (for a
// program that gives only an errno number) the folder has next to no room.
std::string no_space_line(const std::string& text, const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return "";
  const unsigned long long free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  if (text.find(errno_text(ENOSPC)) == std::string::npos && free >= kFullBelowBytes) return "";
  return "no space is left in the folder " + folder + " (" + std::to_string(free) + " bytes free)";
}

std::string failure_text(const CommandResult& result, const CommandOptions& options) {
  std::string text = bounded_output(result.err);
  append_line(text, bounded_output(result.out));
  std::optional<std::string> folder = options.output_folder;
  if (!folder && options.stdout_file) {
    const size_t slash = options.stdout_file->find_last_of('/');
    folder = slash == std::string::npos ? "." : options.stdout_file->substr(0, slash + 1);
  }
  if (folder) append_line(text, no_space_line(text, *folder));
  return text;
}

}  // namespace

CommandResult run_command_result(const std::vector<std::string>& argv, const CommandOptions& options) {
  return run_program(argv, options, false);
}

PipelineResult run_pipeline(const std::vector<std::string>& first, const std::vector<std::string>& second,
                            const CommandOptions& first_options, const CommandOptions& second_options) {
  if (first.empty() || first[0].empty() || second.empty() || second[0].empty()) throw Error("no program to run");
  CommandOptions first_setup, second_setup;
  first_setup.env = first_options.env;
  first_setup.cwd = first_options.cwd;
  second_setup.env = second_options.env;
  second_setup.cwd = second_options.cwd;

  std::vector<std::string> first_args(first), second_args(second);
  std::vector<char*> first_ptrs = pointers(first_args), second_ptrs = pointers(second_args);
  std::vector<std::string> first_env = child_environment(first_setup.env);
  std::vector<std::string> second_env = child_environment(second_setup.env);
  std::vector<char*> first_env_ptrs = pointers(first_env), second_env_ptrs = pointers(second_env);

  Fd null_in = open_file("/dev/null", O_RDONLY);
  Fd link_read, link_write, out_parent, out_child, err1_parent, err1_child, err2_parent, err2_child;
  make_pipe(link_read, link_write);
  make_pipe(out_parent, out_child);
  make_pipe(err1_parent, err1_child);
  make_pipe(err2_parent, err2_child);

  ChildGuard first_child(
      spawn(first[0], first_ptrs, first_env_ptrs, first_setup, {null_in.get(), link_write.get(), err1_child.get()},
            false),
      false);
  link_write.reset();
  err1_child.reset();
  ChildGuard second_child(spawn(second[0], second_ptrs, second_env_ptrs, second_setup,
                                {link_read.get(), out_child.get(), err2_child.get()}, false),
                          false);
  link_read.reset();
  out_child.reset();
  err2_child.reset();

  PipelineResult result;
  struct Stream {
    Fd* fd;
    std::string* into;
  } streams[] = {{&out_parent, &result.second.out}, {&err1_parent, &result.first.err},
                 {&err2_parent, &result.second.err}};
  for (;;) {
    pollfd fds[3];
    Stream* open_streams[3];
    nfds_t count = 0;
    for (Stream& stream : streams) {
      if (!*stream.fd) continue;
      open_streams[count] = &stream;
      fds[count++] = {stream.fd->get(), POLLIN, 0};
    }
    if (count == 0) break;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot wait for " + second[0] + ": " + errno_text(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents && !drain(open_streams[i]->fd->get(), *open_streams[i]->into)) open_streams[i]->fd->reset();
    }
  }
  result.first.exit_code = exit_code_of(first_child.wait());
  result.second.exit_code = exit_code_of(second_child.wait());
  return result;
}

std::string run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
  return handle_function_exceptions([&] {
    CommandResult result = run_program(argv, options, false);
    if (result.exit_code != 0) throw Error(failure_text(result, options));
    return std::move(result.out);
  });
}

std::string run_linux_script(const std::string& command_args) {
  return handle_function_exceptions([&] {
    CommandResult result = run_program({"/bin/sh", "-c", command_args}, {}, true);
    if (result.exit_code != 0) throw Error(utf8_text(std::move(result.err), "the error output"));
    return utf8_text(std::move(result.out), "the output");
  });
}

// ---- Child processes that run a function -----------------------------------

struct ChildProcess::State {
  pid_t pid = -1;
  bool reaped = false;
  std::optional<int> exit_code;
};

namespace {

// Children started by run_subprocess in this process and not yet reaped.
std::vector<std::shared_ptr<ChildProcess::State>>& started_children() {
  static std::vector<std::shared_ptr<ChildProcess::State>> children;
  return children;
}

// Reaps the child when it has ended; waits for that when `block`. Only this
// child's pid is ever waited for, so no other waiter loses a status.
bool try_reap(ChildProcess::State& state, bool block) {
  if (state.reaped) return true;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(state.pid, &status, block ? 0 : WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != ECHILD) throw Error("cannot wait for a child process: " + errno_text(errno));
    // ECHILD: not (or no longer) our child to wait for; it counts as ended.
    state.reaped = true;
    if (r > 0) state.exit_code = exit_code_of(status);
    auto& children = started_children();
    std::erase_if(children, [&](const auto& s) { return s.get() == &state; });
    return true;
  }
}

void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

void reap_ended_children() {
  auto children = started_children();  // try_reap edits the list
  for (const auto& state : children) try_reap(*state, false);
}

ChildProcess::ChildProcess(pid_t pid) : state_(std::make_shared<State>()) { state_->pid = pid; }

pid_t ChildProcess::pid() const { return state_->pid; }

std::optional<int> ChildProcess::exit_code() const { return state_->exit_code; }

bool ChildProcess::join(std::optional<double> timeout_seconds) {
  if (!timeout_seconds) return try_reap(*state_, true);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, *timeout_seconds)));
  for (;;) {
    if (try_reap(*state_, false)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                std::chrono::milliseconds(10)));
  }
}

bool ChildProcess::is_alive() { return !join(0.0); }

ChildProcess run_subprocess(std::function<void()> target, const SubprocessOptions& options) {
  reap_ended_children();
  auto state = std::make_shared<ChildProcess::State>();
  auto& children = started_children();
  children.reserve(children.size() + 1);
  flush_output();  // buffered text must not be written twice
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw Error("cannot start a child process: " + errno_text(errno));
  if (pid == 0) {
    die_with_parent(parent);
    if (options.new_process_group) ::setpgid(0, 0);
    children.clear();  // the parent's other children are not this child's
    int status = 0;
    try {
      target();
    } catch (const ExitRequest& request) {
      status = request.status;
    } catch (...) {
      status = 1;
    }
    // Nothing else waits in this process any more: collect every child of it.
    for (;;) {
      pid_t r = ::waitpid(-1, nullptr, 0);
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      break;
    }
    flush_output();
    ::_exit(status);
  }
  if (options.new_process_group) ::setpgid(pid, pid);
  state->pid = pid;
  children.push_back(state);
  return ChildProcess(std::move(state));
}

}  // namespace korvex
