// The one-shot call: one attempt at an operation under a 30-second deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "definitions/error.h"
#include "helper/logger.h"

namespace korvex {

inline constexpr std::chrono::seconds kOneShotLimit{30};

// Time left before the deadline of the one-shot call running in this process,
// or nullopt outside one. Blocking steps (the HTTP exchange) take it as their
// time limit and fail with "Timeout exception!" when it runs out.
std::optional<std::chrono::milliseconds> remaining_call_time();
// True when a one-shot call is running and its deadline has passed.
bool call_deadline_passed();

// Sets the process's deadline for its lifetime (not nestable).
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
};

// The limit applied by run_function_with_number_attempts_and_timeout; tests
// shorten it.
std::chrono::milliseconds one_shot_limit();
void set_one_shot_limit_for_tests(std::chrono::milliseconds limit);

// Builds a fresh C, calls (obj.*op)(params) once under the deadline. A failure,
// or a deadline that passed while the operation ran, raises
// "class_instance: <class_text>, func: <func>, error: <text>" (text
// "Timeout exception!" for the deadline); a constructor failure keeps its own
// text. Logged once at error level, like every wrapped helper function.
template <class C, class R, class P, class A>
R run_function_with_number_attempts_and_timeout(std::string_view class_text, R (C::*op)(P),
                                                std::string_view func, A&& params) {
  return handle_function_exceptions([&]() -> R {
    C object;
    try {
      CallDeadline deadline(one_shot_limit());
      R result = (object.*op)(std::forward<A>(params));
      if (call_deadline_passed()) throw Error("Timeout exception!");
      return result;
    } catch (const std::exception& e) {
      throw Error("class_instance: " + std::string(class_text) + ", func: " + std::string(func) +
                  ", error: " + e.what());
    }
  });
}

}  // namespace korvex
