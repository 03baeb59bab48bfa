#include "helper/oneshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "definitions/values.h"
#include "helper/process.h"
#include "helper/process_identity.h"
#include "helper/process_support.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using proc_test::error_of;
using proc_test::error_records;

constexpr auto kLimit = 300ms;

// A stand-in for the classes the one-shot call builds (the web-service client).
struct Remote {
  static inline int built = 0;
  static inline int calls = 0;
  static inline Map last_argument;

  Remote() { ++built; }
  Map echo(Map argument) {
    ++calls;
    last_argument = argument;
    return argument;
  }
  Map fail(Map) {
    ++calls;
    throw Error("connection refused");
  }
  // Blocks past the deadline without looking at it.
  Map stall(Map) {
    ++calls;
    std::this_thread::sleep_for(kLimit + 150ms);
    return "too late";
  }
  // Fails on its own after the deadline passed unnoticed.
  Map stall_then_fail(Map) {
    ++calls;
    std::this_thread::sleep_for(kLimit + 150ms);
    throw Error("connection reset");
  }
  // Like the HTTP exchange: takes the time left as its limit and, when that
  // runs out, reports the time-out as a failed reply.
  Map exchange(Map) {
    ++calls;
    const auto left = remaining_call_time();
    if (!left || *left > kLimit) throw Error("no deadline in force");
    std::this_thread::sleep_for(*left + 20ms);
    return Map{{"IsSuccess", false}, {"ErrorMessage", "Timeout exception!"}};
  }
  // Learns of the passed deadline only afterwards, and reports it itself.
  Map late_check(Map) {
    ++calls;
    std::this_thread::sleep_for(kLimit + 50ms);
    if (call_deadline_passed()) return Map{{"IsSuccess", false}, {"ErrorMessage", "Timeout exception!"}};
    return Map{{"IsSuccess", true}};
  }
  void notify(Map argument) {
    ++calls;
    last_argument = argument;
  }
  // Starts a program that ignores SIGTERM and would run 30 s, with a sleep
  // of its own in its group; writes the sleep's id to the file named.
  Map run_program(Map pid_file) {
    ++calls;
    return run_command({"/bin/sh", "-c",
                        "trap '' TERM; sleep 30 & echo $! > '" + pid_file.get<std::string>() + "'; wait"});
  }
  // A child started during the call does not inherit its deadline.
  Map spawn(Map) {
    ++calls;
    ChildProcess child = run_subprocess([] {
      if (remaining_call_time()) throw Error("deadline inherited");
    });
    child.join();
    return child.exit_code().value_or(-1);
  }
};

struct Unbuildable {
  Unbuildable() { throw Error("no logger"); }
  Map echo(Map argument) { return argument; }
};

class OneShotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::prepare_app_dir(); }
  void SetUp() override {
    set_one_shot_limit_for_tests(kLimit);
    Remote::built = Remote::calls = 0;
    Remote::last_argument = "unset";
  }
  void TearDown() override { set_one_shot_limit_for_tests(kOneShotLimit); }
};

TEST_F(OneShotTest, OneAttemptWithComposedFailures) {
  const std::string prefix = "class_instance: <class 'Remote'>, func: ";
  struct Case {
    const char* name;
    std::function<Map()> call;
    std::optional<Map> result;          // the value returned, or
    std::optional<std::string> error;   // the error raised and logged
    int built, calls;
  } cases[] = {
      {"result returned", [] { return run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::echo, "echo", Map{{"agentKey", "k"}}); },
       Map{{"agentKey", "k"}}, std::nullopt, 1, 1},
      {"no argument given", [] { return run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::echo, "echo"); },
       Map(), std::nullopt, 1, 1},
      {"operation fails", [] { return run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::fail, "fail", Map()); },
       std::nullopt, prefix + "fail, error: connection refused", 1, 1},
      {"deadline passes unnoticed", [] { return run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::stall, "stall", Map()); },
       std::nullopt, prefix + "stall, error: Timeout exception!", 1, 1},
      {"failure after the deadline", [] { return run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::stall_then_fail, "stall_then_fail", Map()); },
       std::nullopt, prefix + "stall_then_fail, error: Timeout exception!", 1, 1},
      {"time-out reported by the exchange", [] { return run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::exchange, "exchange", Map()); },
       Map{{"IsSuccess", false}, {"ErrorMessage", "Timeout exception!"}}, std::nullopt, 1, 1},
      {"time-out seen by the operation", [] { return run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::late_check, "late_check", Map()); },
       Map{{"IsSuccess", false}, {"ErrorMessage", "Timeout exception!"}}, std::nullopt, 1, 1},
      {"constructor fails", [] { return run_function_with_number_attempts_and_timeout("<class 'Unbuildable'>", &Unbuildable::echo, "echo", Map()); },
       std::nullopt, "no logger", 0, 0},
      {"child process", [] {
         set_one_shot_limit_for_tests(10s);  // a fork may be slow; only inheritance matters here
         Map result = run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::spawn, "spawn", Map());
         set_one_shot_limit_for_tests(kLimit);
         return result;
       },
       Map(0), std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remote::built = Remote::calls = 0;
    const size_t logged = c.error ? error_records(*c.error) : 0;
    Map result;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { result = c.call(); }), c.error);
    if (c.result) {
      EXPECT_EQ(result, *c.result);
    }
    if (c.error) {
      EXPECT_EQ(error_records(*c.error), logged + 1);
    }
    EXPECT_EQ(Remote::built, c.built);
    EXPECT_EQ(Remote::calls, c.calls);
    EXPECT_EQ(remaining_call_time(), std::nullopt);  // nothing left armed
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit + 5s);  // never the real 30 s
  }
}

TEST_F(OneShotTest, ProgramStartedUnderTheCallEndsWithItsDeadline) {
  const std::string pid_file = proc_test::scratch_dir("deadline-program") + "sleep.pid";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] {
              run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::run_program, "run_program",
                                                            Map(pid_file));
            }),
            "class_instance: <class 'Remote'>, func: run_program, error: Timeout exception!");
  // SIGTERM is ignored: the group gets SIGKILL a second after the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit + 5s);
  const std::string text = test::read_file(pid_file);
  ASSERT_FALSE(text.empty());
  const pid_t sleeper = static_cast<pid_t>(std::stol(text));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i, std::this_thread::sleep_for(10ms)) gone = !process_start_time(sleeper);
  EXPECT_TRUE(gone);
}

TEST_F(OneShotTest, OperationWithoutResultGetsNullWhenNoArgumentIsGiven) {
  run_function_with_number_attempts_and_timeout("<class 'Remote'>", &Remote::notify, "notify");
  EXPECT_EQ(Remote::last_argument, Map());
  EXPECT_EQ(Remote::calls, 1);
}

TEST_F(OneShotTest, DeadlineCountsDownAndNests) {
  EXPECT_EQ(remaining_call_time(), std::nullopt);
  EXPECT_FALSE(call_deadline_passed());
  {
    CallDeadline outer(300ms);
    const auto left = remaining_call_time();
    ASSERT_TRUE(left.has_value());
    EXPECT_GT(*left, 250ms);
    EXPECT_LE(*left, 300ms);
    {
      CallDeadline inner(10s);  // never later than the one around it
      EXPECT_LE(*remaining_call_time(), 300ms);
    }
    for (bool take_limit : {false, true}) {
      CallDeadline inner(50ms);
      if (take_limit) {
        EXPECT_LE(*remaining_call_time(), 50ms);
      }
      std::this_thread::sleep_for(60ms);
      EXPECT_EQ(inner.passed_unobserved(), !take_limit);
      EXPECT_TRUE(call_deadline_passed());
      EXPECT_FALSE(inner.passed_unobserved());
      EXPECT_EQ(remaining_call_time(), 0ms);
    }
    EXPECT_FALSE(call_deadline_passed());
    EXPECT_GT(*remaining_call_time(), 0ms);
    EXPECT_FALSE(outer.passed_unobserved());
  }
  EXPECT_EQ(remaining_call_time(), std::nullopt);
}

}  // namespace
}  // namespace korvex
