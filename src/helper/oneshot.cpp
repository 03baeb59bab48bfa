#include "helper/oneshot.h"

namespace korvex {

namespace {
// The deadline of the one-shot call running in this process (one at a time).
std::optional<std::chrono::steady_clock::time_point> g_deadline;
std::chrono::milliseconds g_limit = kOneShotLimit;
}  // namespace

std::optional<std::chrono::milliseconds> remaining_call_time() {
  if (!g_deadline) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*g_deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

bool call_deadline_passed() { return g_deadline && std::chrono::steady_clock::now() >= *g_deadline; }

CallDeadline::CallDeadline(std::chrono::milliseconds limit) {
  g_deadline = std::chrono::steady_clock::now() + limit;
}

CallDeadline::~CallDeadline() { g_deadline.reset(); }

std::chrono::milliseconds one_shot_limit() { return g_limit; }
void set_one_shot_limit_for_tests(std::chrono::milliseconds limit) { g_limit = limit; }

}  // namespace korvex
