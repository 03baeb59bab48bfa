#include "helper/oneshot.h"

#include <pthread.h>

#include <algorithm>

namespace korvex {

namespace {

using Clock = std::chrono::steady_clock;

// The deadline of the one-shot call running in this process, and whether a
// step took it.
std::optional<Clock::time_point> g_deadline;
bool g_observed = false;
std::chrono::milliseconds g_limit = kOneShotLimit;

void forget_deadline() {
  g_deadline.reset();
  g_observed = false;
}

// A child does not inherit the caller's running call.
[[maybe_unused]] const int g_atfork = ::pthread_atfork(nullptr, nullptr, &forget_deadline);

}  // namespace

std::optional<std::chrono::milliseconds> remaining_call_time() {
  if (!g_deadline) return std::nullopt;
  g_observed = true;  // the asking step is bound to end by the deadline
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*g_deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool call_deadline_passed() {
  if (!g_deadline || Clock::now() < *g_deadline) return false;
  g_observed = true;
  return true;
}

std::optional<Clock::time_point> call_deadline() { return g_deadline; }

CallDeadline::CallDeadline(std::chrono::milliseconds limit) : outer_(g_deadline), outer_observed_(g_observed) {
  Clock::time_point end = Clock::now() + limit;
  if (outer_) end = std::min(end, *outer_);
  g_deadline = end;
  g_observed = false;
}

CallDeadline::~CallDeadline() {
  // A step that saw the shared end of both deadlines saw the outer one too.
  const bool shared_end_seen = g_observed && outer_ && g_deadline == outer_;
  g_deadline = outer_;
  g_observed = outer_observed_ || shared_end_seen;
}

bool CallDeadline::passed_unobserved() const { return !g_observed && g_deadline && Clock::now() >= *g_deadline; }

std::chrono::milliseconds one_shot_limit() { return g_limit; }
void set_one_shot_limit_for_tests(std::chrono::milliseconds limit) { g_limit = limit; }

}  // namespace korvex
