// The retention clean-up: overdue backups of a database deleted at a
// destination after this run's upload there succeeded.
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <string_view>

#include "definitions/definitions.h"
#include "dump_task/dump_task.h"

namespace korvex {

namespace {

// The extensions of the files the agent itself stores for a database.
constexpr std::array<std::string_view, 6> kBackupExtensions = {".zip", ".7z", ".sql", ".bak", ".dif", ".trn"};

bool has_backup_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(name).substr(dot);
  return std::find(kBackupExtensions.begin(), kBackupExtensions.end(), extension) != kBackupExtensions.end();
}

// Minutes since 1970-01-01 00:00 of a calendar date and a time of day.
long long minutes_since_epoch(const std::chrono::year_month_day& date, long long hour, long long minute) {
  return std::chrono::sys_days(date).time_since_epoch().count() * 1440LL + hour * 60 + minute;
}

// Minutes since 1970-01-01 00:00 of a naive "%Y%m%d%H%M" stamp; none when the
// text is not such a date. No time zone takes part: the stamp and the clock
// are compared as wall-clock readings, so no daylight-saving hour is lost.
std::optional<long long> stamp_minutes(const std::string& stamp) {
  if (stamp.size() != 12 || !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto number = [&](size_t at, size_t length) { return whole_number(stamp.substr(at, length)); };
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(number(0, 4))),
                                         std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  const long long hour = number(8, 2), minute = number(10, 2);
  if (!date.ok() || hour > 23 || minute > 59) return std::nullopt;
  return minutes_since_epoch(date, hour, minute);
}

// The stamp a name rule reads from a stem, when the rule holds and gives
// `database` as the name's database part.
std::optional<std::string> stamp_of(const std::string& stem, const std::string& backup_type,
                                    const std::string& database) {
  // A rule cuts `tail` characters from the stem's end; the stamp is their first 12.
  auto rule = [&](size_t tail) -> std::optional<std::string> {
    if (stem.size() <= tail || stem.substr(0, stem.size() - tail) != database) return std::nullopt;
    return stem.substr(stem.size() - tail, 12);
  };
  std::optional<std::string> stamp;
  if (backup_type == DIFFERENTIAL_BACKUP_CONST) stamp = rule(16);
  else if (backup_type == TRANSACTION_LOG_BACKUP_CONST) stamp = rule(15);
  if (!stamp) stamp = rule(12);
  return stamp;
}

// A retention setting as a whole number; fails naming the setting.
long long retention_setting(const DestinationParams& settings, const char* key) {
  try {
    return whole_number(settings.at(key), Fraction::refuse);
  } catch (const std::exception& e) {
    throw Error(std::string("the retention setting ") + key + " is not a whole number: " + e.what());
  }
}

}  // namespace

void BackupJob::cleanup_overdue_backups_from_destination(DestinationDriver& destination_instance,
                                                         const DestinationParams& destination_settings,
                                                         const std::string& database,
                                                         const std::vector<std::string>& uploaded_names) {
  handle_exceptions_of_class_method([&] {
    info("cleanup overdue backups from a destination");
    hand_over([&](Map& job) { run_journal.cleanup_run_journal(job); });
    if (!destination_settings.contains("KeepDays") || !destination_settings.contains("KeepMonths")) {
      info("the destination has no retention settings: nothing is deleted");
      return;
    }
    const long long keep_days = retention_setting(destination_settings, "KeepDays");
    const long long keep_months = retention_setting(destination_settings, "KeepMonths");
    if (keep_months * 30 + keep_days <= 0) {
      info("the destination keeps its backups for ever: nothing is deleted");
      return;
    }
    const std::string backup_type = text_of(settings.backup_type, "BackupType");

    for (const std::string& name : destination_instance.get_file_names_placed_at_destination()) {
      if (name.size() <= 15 || name.find('.') == std::string::npos || !has_backup_extension(name)) continue;
      if (std::find(uploaded_names.begin(), uploaded_names.end(), name) != uploaded_names.end()) continue;
      const std::optional<std::string> stamp = stamp_of(name.substr(0, name.find('.')), backup_type, database);
      if (!stamp) continue;
      if (!stamp_minutes(*stamp)) {
        warning("a stored name without a valid time stamp is skipped - " + name);
        continue;
      }
      if (is_backup_overdue(*stamp, keep_days, keep_months)) destination_instance.delete_file(name);
    }
  });
}

bool BackupJob::is_backup_overdue(const std::string& date_time, long long keep_days, long long keep_months) {
  return handle_exceptions_of_class_method([&] {
    info("try to check if a backup is overdue");
    const std::optional<long long> stamp = stamp_minutes(date_time);
    if (!stamp) throw Error("time data '" + date_time + "' does not match format '%Y%m%d%H%M'");
    const std::time_t now = clock();
    std::tm local{};
    localtime_r(&now, &local);
    const long long now_minutes = minutes_since_epoch(
        std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900), std::chrono::month(local.tm_mon + 1U),
                                    std::chrono::day(static_cast<unsigned>(local.tm_mday))},
        local.tm_hour, local.tm_min);
    if (*stamp + (keep_months * 30 + keep_days) * 1440 > now_minutes) return false;
    info("got an overdue backup");
    return true;
  });
}

void BackupJob::clean_destination_after_upload(size_t index, const BackupFiles& files) {
  const DestinationSlot& destination = destinations.at(index);
  const DestinationParams& settings = destination.settings;
  run.severity = Severity::Info;
  try {
    cleanup_overdue_backups_from_destination(*destination.driver, settings, files.database,
                                             files.archives);
  } catch (const std::exception& e) {
    error("cleanup overdue backups from " + DESTINATIONS_NAMES.text(value_text(required(settings, "DestinationType"))) +
          " failed: " + e.what());
    catch_job_error(e);
  }
}

}  // namespace korvex
