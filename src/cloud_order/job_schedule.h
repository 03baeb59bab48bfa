// The arithmetic of a job's schedule grid.
#pragma once

namespace korvex {

// The first of start_ms + k * interval_minutes minutes (k >= 0) that lies
// strictly after now_ms. Fails for an interval of 0 or less, and when the
// result leaves the range of long long.
long long next_schedule_start(long long start_ms, long long interval_minutes, long long now_ms);

}  // namespace korvex
