// The decisions of the self-update check: its hold-back settings, the version
// comparison and whether a schedule row falls due within the next minutes.
#pragma once

#include <array>
#include <ctime>
#include <optional>
#include <string>

#include "definitions/values.h"

namespace korvex {

// How far ahead a scheduled job holds an update back, in milliseconds.
inline constexpr long long kDueSoonMs = 180000;

// When an update waits: for running backups, and while the web service has
// asked for faster polling.
struct UpdateSettings {
  bool wait_for_jobs = true;
  bool wait_for_silent_mode = true;
};

// Settings from the decoded settings map: both true for null; otherwise both
// WaitForJobs and WaitForSilentMode must be present ("missing key: <key>").
UpdateSettings update_settings_from(const Map& server_params);

// Major, minor and patch of a map holding MajorVersion, MinorVersion and
// PatchVersion, each a whole number or its decimal text from 0 to 2^31-1.
// Fails with "<what> has no usable <key>: <value>" otherwise.
std::array<long long, 3> version_parts(const Map& version, const std::string& what);

// "major.minor.patch" of max_version when it is above the agent's version
// (parts compared as numbers), else nullopt: never a downgrade. Fails as
// version_parts does.
std::optional<std::string> newer_version_text(const Map& agent, const Map& max_version);

// True when the schedule row falls due within kDueSoonMs after `now`, read as
// local time: its StartDate (milliseconds since the epoch, a start already
// passed included) is at most the look-ahead instant, today's English weekday
// name is one of its comma-separated BusinessDays, and, when BeginAt and
// EndAt ("H:M") are both non-empty, the look-ahead instant lies within
// today's window (both ends included). Fails with an Error for a StartDate
// that is no whole number or a window end that is not two numbers joined by ":".
bool falls_due_soon(const Map& row, std::time_t now);

}  // namespace korvex
