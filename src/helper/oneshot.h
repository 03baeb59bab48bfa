// The one-shot call: one attempt at an operation under a 30-second deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "definitions/error.h"
#include "helper/logger.h"

namespace korvex {

inline constexpr std::chrono::seconds kOneShotLimit{30};

// Time left before the deadline of the one-shot call running in this process
// (rounded up, so 0 only once it has passed), or nullopt outside one. Blocking
// steps (the HTTP exchange) take it as their time limit and fail with
// "Timeout exception!" when it runs out.
std::optional<std::chrono::milliseconds> remaining_call_time();
// True when a one-shot call is running and its deadline has passed.
bool call_deadline_passed();
// The deadline of the one-shot call running in this process, or nullopt
// outside one; asking does not take the time-out (a step that ends by the
// deadline takes it through call_deadline_passed()).
std::optional<std::chrono::steady_clock::time_point> call_deadline();
// A step that takes its limit from remaining_call_time(), or learns from
// call_deadline_passed() that the deadline has passed, owns the time-out: it
// reports it its own way (the HTTP client as a failed reply) and the one-shot
// call returns the operation's result. When the deadline passes and no step
// took it, the call fails with "Timeout exception!".

// Sets the process's deadline while it lives. A nested deadline never ends
// later than the one around it; the outer one is restored afterwards. A
// forked child starts without a deadline.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // The deadline has passed and no step took it.
  bool passed_unobserved() const;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
  bool outer_observed_ = false;
};

// The limit applied by run_function_with_number_attempts_and_timeout; tests
// shorten it.
std::chrono::milliseconds one_shot_limit();
void set_one_shot_limit_for_tests(std::chrono::milliseconds limit);

// Builds a fresh C, calls (obj.*op)(params) once under the deadline. A failure,
// or a deadline that passed while the operation ran and no step took it, raises
// "class_instance: <class_text>, func: <func>, error: <text>" (text
// "Timeout exception!" for the deadline); a constructor failure keeps its own
// text. Logged once at error level, like every wrapped helper function.
template <class C, class R, class P, class A>
R run_function_with_number_attempts_and_timeout(std::string_view class_text, R (C::*op)(P),
                                                std::string_view func, A&& params) {
  return handle_function_exceptions([&]() -> R {
    C object;  // built before the deadline is set
    CallDeadline deadline(one_shot_limit());
    std::string failure = "Timeout exception!";
    try {
      if constexpr (std::is_void_v<R>) {
        (object.*op)(std::forward<A>(params));
        if (!deadline.passed_unobserved()) return;
      } else {
        R result = (object.*op)(std::forward<A>(params));
        if (!deadline.passed_unobserved()) return result;
      }
    } catch (const std::exception& e) {
      if (!deadline.passed_unobserved()) failure = e.what();
    }
    throw Error("class_instance: " + std::string(class_text) + ", func: " + std::string(func) +
                ", error: " + failure);
  });
}

// The same without an argument: the operation receives an empty (null) value.
template <class C, class R, class P>
R run_function_with_number_attempts_and_timeout(std::string_view class_text, R (C::*op)(P),
                                                std::string_view func) {
  return run_function_with_number_attempts_and_timeout(class_text, op, func, std::decay_t<P>{});
}

}  // namespace korvex
