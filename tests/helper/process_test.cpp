#include "helper/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper/process_support.h"
#include "support/failing_calls.h"
#include "support/process_facts.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using proc_test::error_of;
using proc_test::error_records;

std::vector<std::string> sh(const std::string& line) { return {"/bin/sh", "-c", line}; }

CommandOptions with(const std::function<void(CommandOptions&)>& set) {
  CommandOptions options;
  set(options);
  return options;
}

// Children of this process that have ended and were not reaped.
std::vector<pid_t> zombie_children() { return test::zombie_children(::getpid()); }

// Waits (up to 10 s) until `count` children of ours are zombies.
bool wait_for_zombies(size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (zombie_children().size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RunCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::prepare_app_dir(); }
};

TEST_F(RunCommandTest, ServesLargeInputAndBothOutputsAtOnce) {
  std::string input;
  for (int i = 0; input.size() < (6u << 20); ++i) input += "line " + std::to_string(i) + " of the input\n";
  const std::string out_only(5u << 20, 'o');
  const std::string err_only(5u << 20, 'e');
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> input;
    const std::string& out;
    const std::string& err;
  } cases[] = {
      // tee writes every block to both pipes while more input is still coming
      {"input copied to both outputs", "tee /dev/stderr", input, input, input},
      // each block is far larger than a pipe's buffer
      {"outputs alternating in 512 kB blocks",
       "for i in 1 2 3 4 5 6 7 8 9 10; do head -c 524288 /dev/zero | tr '\\0' o; "
       "head -c 524288 /dev/zero | tr '\\0' e >&2; done",
       std::nullopt, out_only, err_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOptions options;
    options.stdin_text = c.input;
    CommandResult r = run_command_result(sh(c.line), options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_TRUE(r.out == c.out);
    EXPECT_EQ(r.err.size(), c.err.size());
    EXPECT_TRUE(r.err == c.err);
  }
}

TEST_F(RunCommandTest, ReportsExitStatusAndBothStreams) {
  struct Case {
    const char* line;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf '5\\n'", 0, "5\n", ""},
      {"echo warn >&2; echo fine", 0, "fine\n", "warn\n"},
      {"echo partial; echo oops >&2; exit 2", 2, "partial\n", "oops\n"},
      {"exit 3", 3, "", ""},
      {"exit 255", 255, "", ""},
      {"false\necho second", 0, "second\n", ""},
      {"echo first\nexit 4", 4, "first\n", ""},
      {"kill -KILL $$", 128 + SIGKILL, "", ""},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandResult r = run_command_result(sh(c.line));
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(RunCommandTest, FailedProgramRaisesItsErrorOutputOnceLogged) {
  // A program's failure carries both of its outputs, standard error first; a
  // shell line's carries its standard error.
  struct Case {
    const char* line;
    const char* error;
    const char* script_error;
  } cases[] = {
      {"echo partial; echo oops >&2; exit 2", "oops\npartial\n", "oops\n"},
      {"printf 'said on stdout'; exit 14", "said on stdout", ""},
      {"printf 'no line end' >&2; echo out; exit 1", "no line end\nout\n", "no line end"},
      {"exit 3", "", ""},
      {"echo 'line one' >&2; echo 'line two' >&2; exit 1", "line one\nline two\n", "line one\nline two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t before = error_records(c.error);
    EXPECT_EQ(error_of([&] { run_command(sh(c.line)); }), c.error);
    EXPECT_EQ(error_records(c.error), before + 1);
    EXPECT_EQ(error_of([&] { run_linux_script(c.line); }), c.script_error);
  }
  EXPECT_EQ(run_command(sh("echo warn >&2; printf 'out'")), "out");
}

TEST_F(RunCommandTest, LongOutputOfAFailedProgramKeepsItsHeadAndTail) {
  // 1023 ASCII bytes then "é" (two bytes) straddle the head's cut; the tail
  // ends in the program's last words.
  const std::string line = "printf '%01023d\\303\\251' 0; head -c 100000 /dev/zero | tr '\\0' x; printf 'last words'; exit 1";
  const std::optional<std::string> error = error_of([&] { run_command(sh(line)); });
  EXPECT_EQ(error, std::string(1023, '0') + "\n[... 96940 bytes left out ...]\n" + std::string(3062, 'x') + "last words");
}

TEST_F(RunCommandTest, ShellLineOutputMustBeUtf8) {
  struct Case {
    const char* line;
    std::optional<std::string> out;   // the result, or
    std::optional<std::string> fault;  // a fragment of the error
  } cases[] = {
      {"printf '5\\n'", "5\n", std::nullopt},
      {"printf 'caf\\303\\251 \\360\\237\\231\\202'", "caf\u00e9 \U0001F642", std::nullopt},
      {"printf 'ok\\377'", std::nullopt, "output is not valid UTF-8: byte 0xff at position 2"},
      {"printf '\\355\\240\\200'", std::nullopt, "not valid UTF-8"},  // a surrogate
      {"printf '\\300\\257'", std::nullopt, "not valid UTF-8"},       // an overlong "/"
      {"printf 'bad \\351' >&2; exit 1", std::nullopt, "error output is not valid UTF-8: byte 0xe9 at position 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string result;
    auto error = error_of([&] { result = run_linux_script(c.line); });
    if (c.out) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(result, *c.out);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find(*c.fault), std::string::npos) << *error;
    }
  }
}

TEST_F(RunCommandTest, ExtraEnvironmentReachesOnlyTheChild) {
  ASSERT_EQ(::setenv("KORVEX_TEST_SHARED", "parent", 1), 0);
  ASSERT_EQ(std::getenv("KORVEX_TEST_PWD"), nullptr);
  CommandOptions options;
  options.env = {{"KORVEX_TEST_PWD", "s3cr3t value"}, {"KORVEX_TEST_SHARED", "child"}};
  EXPECT_EQ(run_command(sh("printf '%s|%s' \"$KORVEX_TEST_PWD\" \"$KORVEX_TEST_SHARED\""), options),
            "s3cr3t value|child");
  EXPECT_EQ(std::getenv("KORVEX_TEST_PWD"), nullptr);
  EXPECT_STREQ(std::getenv("KORVEX_TEST_SHARED"), "parent");
  EXPECT_EQ(run_command(sh("printf '%s|%s' \"${KORVEX_TEST_PWD-unset}\" \"$KORVEX_TEST_SHARED\"")), "unset|parent");
  ::unsetenv("KORVEX_TEST_SHARED");

  options.env = {{"BAD=NAME", "x"}};
  EXPECT_EQ(error_of([&] { run_command_result({"/bin/true"}, options); }),
            "invalid environment variable name \"BAD=NAME\"");
}

TEST_F(RunCommandTest, ChildInputWorkingFolderAndPriority) {
  const std::string dir = proc_test::scratch_dir("child-settings");
  proc_test::write_file(dir + "input.txt", "from a file\n");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    CommandOptions options;
    std::string out;
  } cases[] = {
      {"stdin text", {"cat"}, with([](auto& o) { o.stdin_text = "line1\nline2"; }), "line1\nline2"},
      {"stdin file", {"cat"}, with([&](auto& o) { o.stdin_file = dir + "input.txt"; }), "from a file\n"},
      // the test's own standard input is never read
      {"no stdin", {"cat"}, {}, ""},
      {"empty stdin text", {"cat"}, with([](auto& o) { o.stdin_text = ""; }), ""},
      {"program stops reading", sh("head -c 3"), with([](auto& o) { o.stdin_text = std::string(8u << 20, 'x'); }), "xxx"},
      {"program never reads", {"true"}, with([](auto& o) { o.stdin_text = std::string(8u << 20, 'x'); }), ""},
      {"working folder", {"pwd"}, with([&](auto& o) { o.cwd = dir; }), std::filesystem::canonical(dir).string() + "\n"},
      {"priority", {"nice"}, with([](auto& o) { o.nice = 7; }), "7\n"},
      {"PATH search", {"printf", "%s", "found"}, {}, "found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run_command_result(c.argv, c.options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // A refused write left no SIGPIPE behind to kill us later.
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
}

TEST_F(RunCommandTest, OutputFileIsPrivateWhateverTheUmask) {
  const std::string dir = proc_test::scratch_dir("stdout-file");
  proc_test::write_file(dir + "old.out", std::string(1000, 'z'));
  ::chmod((dir + "old.out").c_str(), 0644);
  const mode_t old_mask = ::umask(0);
  for (const std::string name : {"new.out", "old.out"}) {
    SCOPED_TRACE(name);
    CommandOptions options;
    options.stdout_file = dir + name;
    CommandResult r = run_command_result(sh("printf 'dump'; echo note >&2"), options);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "note\n");
    EXPECT_EQ(test::read_file(dir + name), "dump");
    EXPECT_EQ(proc_test::mode_of(dir + name), 0600u);
  }
  // What the program creates itself is owner-only too.
  EXPECT_EQ(run_command(sh("umask; : > '" + dir + "made'")), "0077\n");
  ::umask(old_mask);
  EXPECT_EQ(proc_test::mode_of(dir + "made"), 0600u);

  // A link planted at the name is replaced; the file it named is untouched.
  proc_test::write_file(dir + "victim", "keep");
  ::chmod((dir + "victim").c_str(), 0644);
  std::filesystem::create_symlink(dir + "victim", dir + "planted.out");
  CommandOptions options;
  options.stdout_file = dir + "planted.out";
  EXPECT_EQ(run_command_result(sh("printf 'dump'"), options).exit_code, 0);
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "planted.out"));
  EXPECT_EQ(test::read_file(dir + "planted.out"), "dump");
  EXPECT_EQ(test::read_file(dir + "victim"), "keep");
  EXPECT_EQ(proc_test::mode_of(dir + "victim"), 0644u);
}

// A dump that lives only inside a run is not synced: with every sync failing,
// a Transient output file is still put in place, a Kept one never is.
TEST_F(RunCommandTest, OnlyAKeptOutputFileIsSynced) {
  const std::string dir = proc_test::scratch_dir("stdout-life");
  for (const FileLife life : {FileLife::Kept, FileLife::Transient}) {
    const std::string name = life == FileLife::Kept ? "kept.out" : "transient.out";
    SCOPED_TRACE(name);
    const auto error = test::run_with_failing_calls({SYS_fsync, SYS_fdatasync}, EIO, [&] {
      CommandOptions options;
      options.stdout_file = dir + name;
      options.stdout_life = life;
      if (run_command_result(sh("printf 'dump'"), options).exit_code != 0) throw Error("the program failed");
    });
    if (life == FileLife::Kept) {
      EXPECT_EQ(error, "can't write '" + dir + name + "': Input/output error");
      EXPECT_FALSE(std::filesystem::exists(dir + name));
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(test::read_file(dir + name), "dump");
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"transient.out"});
}

// The process group of a started program: "<group id> <pid>".
const char kGroupAndPid[] = "printf '%s %s' \"$(cut -d' ' -f5 /proc/$$/stat)\" $$";

TEST_F(RunCommandTest, ProgramLeadsANewGroupOnlyWhenAsked) {
  const std::string own = run_command(sh(kGroupAndPid));
  EXPECT_EQ(own.substr(0, own.find(' ')), std::to_string(::getpgrp()));
  const std::string led = run_command(sh(kGroupAndPid), with([](auto& o) { o.new_process_group = true; }));
  EXPECT_EQ(led.substr(0, led.find(' ')), led.substr(led.find(' ') + 1)) << led;
}

// Waits (up to 5 s) until `path` holds a process id.
pid_t pid_written_to(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = test::read_file(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Waits (up to 5 s) until no live process has the id (a zombie counts as ended).
bool ends(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = test::proc_stat(pid);
    if (!stat || stat->state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(RunCommandTest, ProgramEndsWithTheProcessThatStartedIt) {
  const std::string pid_file = proc_test::scratch_dir("parent-death") + "program.pid";
  ChildProcess child = run_subprocess([&] {
    run_command_result(sh("echo $$ > '" + pid_file + "'; exec sleep 60"));
  });
  const pid_t program = pid_written_to(pid_file);
  ASSERT_GT(program, 0);
  ::kill(child.pid(), SIGKILL);  // no clean-up in the parent: only the signal ends the program
  EXPECT_TRUE(child.join(5.0));
  EXPECT_TRUE(ends(program));
}

TEST_F(RunCommandTest, ProgramThatCannotStartRaisesAClearError) {
  const std::string dir = proc_test::scratch_dir("start-failures");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    CommandOptions options;
    std::string error;
  } cases[] = {
      {"no program", {}, {}, "no program to run"},
      {"missing path", {"/nonexistent/korvex-prog"}, {}, "cannot run /nonexistent/korvex-prog: No such file or directory"},
      {"not on PATH", {"korvex-no-such-program"}, {}, "cannot run korvex-no-such-program: No such file or directory"},
      {"not executable", {dir}, {}, "cannot run " + dir + ": Permission denied"},
      {"missing folder", {"true"}, with([&](auto& o) { o.cwd = dir + "absent"; }), "cannot run true in " + dir + "absent: No such file or directory"},
      {"missing input", {"cat"}, with([&](auto& o) { o.stdin_file = dir + "absent.txt"; }), "cannot open " + dir + "absent.txt: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { run_command_result(c.argv, c.options); }), c.error);
  }
  EXPECT_TRUE(zombie_children().empty());
}

TEST_F(RunCommandTest, ProgramInheritsNoOtherDescriptorAndDefaultSigpipe) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  EXPECT_EQ(run_command(sh("test -e /proc/self/fd/57 && echo leaked || echo closed")), "closed\n");
  ::close(57);
  ::close(fd);

  // An ignored SIGPIPE in the agent must not reach the programs it runs.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  CommandResult r = run_command_result(sh("yes | head -c 4"));
  ::signal(SIGPIPE, old);
  EXPECT_EQ(r.out, "y\ny\n");
  EXPECT_EQ(r.err, "");
}

void on_alarm(int) {}

TEST_F(RunCommandTest, SignalsArrivingMeanwhileDoNotBreakTheRun) {
  struct sigaction action {}, old_action{};
  action.sa_handler = on_alarm;  // no SA_RESTART: every blocking call sees EINTR
  ::sigaction(SIGALRM, &action, &old_action);
  itimerval every_ms{{0, 1000}, {0, 1000}}, off{};
  ::setitimer(ITIMER_REAL, &every_ms, nullptr);

  CommandOptions options;
  options.stdin_text = std::string(2u << 20, 'i');
  CommandResult r = run_command_result(sh("sleep 0.2; cat; echo err >&2"), options);
  ChildProcess child = run_subprocess([] { std::this_thread::sleep_for(200ms); });
  const bool joined = child.join();

  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old_action, nullptr);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == *options.stdin_text);
  EXPECT_EQ(r.err, "err\n");
  EXPECT_TRUE(joined);
  EXPECT_EQ(child.exit_code(), 0);
}

// ---- run_subprocess ----------------------------------------------------------

TEST(RunSubprocess, ChildEndsWithItsOwnStatusAndNeverReturnsHere) {
  const std::string marker = proc_test::scratch_dir("subprocess-status") + "returns.txt";
  struct Case {
    const char* name;
    std::function<void()> target;
    int code;
  } cases[] = {
      {"returns", [] {}, 0},
      {"fails", [] { throw Error("boom"); }, 1},
      {"raises something else", [] { throw 7; }, 1},
      {"asks to exit", [] { throw ExitRequest{5}; }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = run_subprocess(c.target);
    // A child that came back from run_subprocess would append here too.
    std::ofstream(marker, std::ios::app) << c.name << "\n";
    EXPECT_TRUE(child.join());
    EXPECT_EQ(child.exit_code(), c.code);
  }
  EXPECT_EQ(proc_test::count_of(test::read_file(marker), "\n"), std::size(cases));
}

TEST(RunSubprocess, ChildWaitsForTheChildrenItStarted) {
  const std::string marker = proc_test::scratch_dir("grandchild") + "done";
  ChildProcess child = run_subprocess([&] {
    run_subprocess([&] {
      std::this_thread::sleep_for(300ms);
      std::ofstream(marker) << "done";
    });
  });
  EXPECT_TRUE(child.join());
  EXPECT_EQ(test::read_file(marker), "done");
}

TEST(RunSubprocess, ChildLeadsANewGroupOnlyWhenAsked) {
  const auto leads = [] { return ::getpgrp() == ::getpid() ? 0 : 3; };
  ChildProcess plain = run_subprocess([&] { throw ExitRequest{leads()}; });
  ChildProcess leader = run_subprocess([&] { throw ExitRequest{leads()}; }, {.new_process_group = true});
  EXPECT_TRUE(plain.join());
  EXPECT_TRUE(leader.join());
  EXPECT_EQ(plain.exit_code(), 3);
  EXPECT_EQ(leader.exit_code(), 0);
}

TEST(RunSubprocess, ChildEndsWithItsParent) {
  const std::string pid_file = proc_test::scratch_dir("subprocess-parent-death") + "grandchild.pid";
  ChildProcess child = run_subprocess([&] {
    run_subprocess([&] {
      std::ofstream(pid_file) << ::getpid() << "\n";
      for (;;) ::pause();
    });
  });
  const pid_t grandchild = pid_written_to(pid_file);
  ASSERT_GT(grandchild, 0);
  ::kill(child.pid(), SIGKILL);
  EXPECT_TRUE(child.join(5.0));
  EXPECT_TRUE(ends(grandchild));
}

TEST(RunSubprocess, BufferedOutputIsWrittenOnce) {
  const std::string path = proc_test::scratch_dir("flush") + "out.txt";
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("written once", file);  // still in the buffer
  ChildProcess child = run_subprocess([] {});
  EXPECT_TRUE(child.join());
  std::fclose(file);
  EXPECT_EQ(test::read_file(path), "written once");
}

// A child that waits until the parent closes the write end of `release`.
std::function<void()> wait_for_release(const int (&release)[2]) {
  return [&release] {
    ::close(release[1]);
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
  };
}

TEST(RunSubprocess, EndedChildrenAreReapedBeforeTheNextStarts) {
  ASSERT_TRUE(zombie_children().empty());
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  std::vector<ChildProcess> ended;
  for (int i = 0; i < 40; ++i) ended.push_back(run_subprocess(wait_for_release(first)));
  ::close(first[0]);
  ::close(first[1]);  // all 40 end now and nobody waits for them
  ASSERT_TRUE(wait_for_zombies(40));

  ChildProcess waiting = run_subprocess(wait_for_release(second));
  ::close(second[0]);
  EXPECT_TRUE(zombie_children().empty());
  for (auto& child : ended) {
    EXPECT_TRUE(child.join(0));
    EXPECT_EQ(child.exit_code(), 0);
  }
  ::close(second[1]);
  EXPECT_TRUE(waiting.join());
}

TEST(RunSubprocess, OtherChildrenKeepTheirStatusForTheirOwnWaiter) {
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(7);
  ASSERT_TRUE(wait_for_zombies(1));
  ChildProcess child = run_subprocess([] {});
  EXPECT_TRUE(child.join());
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(RunSubprocess, JoinWaitsNoLongerThanAsked) {
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  ChildProcess child = run_subprocess(wait_for_release(release));
  ::close(release[0]);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.join(0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(child.is_alive());

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.join(0.2));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(child.exit_code(), std::nullopt);

  ::close(release[1]);
  EXPECT_TRUE(child.join(5.0));
  EXPECT_FALSE(child.is_alive());
  EXPECT_TRUE(child.join());  // a second join finds it already reaped
  EXPECT_EQ(child.exit_code(), 0);
}

}  // namespace
}  // namespace korvex
