#include "cli_desk/update_rules.h"

#include <limits>
#include <sstream>
#include <vector>

#include "definitions/error.h"
#include "helper/times.h"

namespace korvex {

namespace {

std::string local_text(const std::tm& when, const char* format) {
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof buffer, format, &when);
  return std::string(buffer, n);
}

// Milliseconds of a local time, through the same text form the schedules use,
// so both sides of a comparison are whole seconds.
long long local_ms(const std::tm& when) { return get_time_in_milliseconds(local_text(when, "%m/%d/%Y %H:%M:%S")); }

// `now` with the hour and minute of an "H:M" text.
std::tm window_end(const std::tm& now, const Map& text) {
  const std::string value = text_of(text, "window time");
  const size_t colon = value.find(':');
  if (colon == std::string::npos || value.find(':', colon + 1) != std::string::npos) {
    throw Error("window time is not hours and minutes: " + value);
  }
  std::tm end = now;
  end.tm_hour = static_cast<int>(whole_number(value.substr(0, colon)));
  end.tm_min = static_cast<int>(whole_number(value.substr(colon + 1)));
  return end;
}

}  // namespace

UpdateSettings update_settings_from(const Map& server_params) {
  if (server_params.is_null()) return {};
  return UpdateSettings{truth(required(server_params, "WaitForJobs")),
                        truth(required(server_params, "WaitForSilentMode"))};
}

std::array<long long, 3> version_parts(const Map& version, const std::string& what) {
  std::array<long long, 3> parts{};
  const char* keys[] = {"MajorVersion", "MinorVersion", "PatchVersion"};
  for (size_t i = 0; i < parts.size(); ++i) {
    const Map value = version.is_object() && version.contains(keys[i]) ? version[keys[i]] : Map();
    try {
      parts[i] = whole_number(value, Fraction::refuse);
    } catch (const Error&) {
      parts[i] = -1;
    }
    if (parts[i] < 0 || parts[i] > std::numeric_limits<int>::max()) {
      throw Error(what + " has no usable " + keys[i] + ": " + value.dump());
    }
  }
  return parts;
}

std::optional<std::string> newer_version_text(const Map& agent, const Map& max_version) {
  const auto offered = version_parts(max_version, "MaxVersion");
  const auto current = version_parts(agent, "the agent");
  if (current >= offered) return std::nullopt;
  return std::to_string(offered[0]) + "." + std::to_string(offered[1]) + "." + std::to_string(offered[2]);
}

bool falls_due_soon(const Map& row, std::time_t now) {
  std::tm local{};
  if (!::localtime_r(&now, &local)) throw Error("the local time cannot be read");
  const long long look_ahead = local_ms(local) + kDueSoonMs;
  const bool windowed = is_set(row, "BeginAt") && is_set(row, "EndAt");
  long long begin = 0, end = 0;
  if (windowed) {
    begin = local_ms(window_end(local, row["BeginAt"]));
    end = local_ms(window_end(local, row["EndAt"]));
  }

  if (whole_number(required(row, "StartDate"), Fraction::refuse) > look_ahead) return false;
  const std::string today = local_text(local, "%A");
  std::istringstream days(value_text(required(row, "BusinessDays")));
  bool business_day = false;
  for (std::string day; std::getline(days, day, ',');) business_day = business_day || day == today;
  if (!business_day) return false;
  return !windowed || (begin <= look_ahead && look_ahead <= end);
}

}  // namespace korvex
