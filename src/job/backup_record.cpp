// The job's local backup record and the names of its backup files.
#include <array>
#include <cstdio>

#include "definitions/definitions.h"
#include "job/job.h"

namespace korvex {

namespace {

// English whatever the process's locale: the name is read back by people and
// by the retention of earlier runs.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

std::string two_digits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

// The stamp of a FileNameFormat at a local time; any unknown format is the
// 12-digit date and time.
std::string stamp(const std::string& format, const std::tm& at) {
  const std::string year = std::to_string(at.tm_year + 1900);
  const std::string date = year + two_digits(at.tm_mon + 1) + two_digits(at.tm_mday);
  if (format == "Date") return date;
  if (format == "DayOfMonth") return two_digits(at.tm_mday);
  if (format == "DayOfWeek") return kWeekdays.at(static_cast<size_t>(at.tm_wday));
  if (format == "NameOnly") return "";
  return date + two_digits(at.tm_hour) + two_digits(at.tm_min);
}

}  // namespace

std::string Job::get_backup_file_name(const std::string& db_name, const std::string& backup_type) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a backup file name");
    // The name becomes a path under the backup folder and at every destination.
    check_bare_name(db_name);
    std::string suffix;
    if (backup_type == DIFFERENTIAL_BACKUP_CONST) {
      suffix = DIFF_BACKUP_SUFFIX;
    } else if (backup_type == TRANSACTION_LOG_BACKUP_CONST) {
      suffix = TRANS_LOG_BACKUP_SUFFIX;
    }
    const std::time_t now = clock();
    std::tm local{};
    if (!::localtime_r(&now, &local)) throw Error("the local time is not available");
    return db_name + stamp(settings.file_name_format, local) + suffix;
  });
}

void Job::set_backup_settings() {
  handle_exceptions_of_class_method([&] {
    info("try to set backup settings");
    long long backup_id = 0;
    std::string backup_key;
    std::vector<BackupEntry> backups;
    std::string path_to_backup;
    // The row and everything read after it together: a failure here leaves no
    // open Backup row behind.
    state_store.run_in_transaction([&] {
      const Map opened =
          state_store.add_backup(Map::array({settings.job_id, settings.backup_type, settings.message_id}));
      backup_id = whole_number(required(opened, "BackupLastRowId"));
      backup_key = text_of(required(opened, "BackupKey"), "BackupKey");
      // Every non-system database is listed when the job runs.
      if (settings.databases.names && !backs_up_all_non_system_databases()) {
        backups = backup_names_of(*settings.databases.names);
      }
      path_to_backup = state_store.get_working_dir() + CONFIG.text("DEFAULT_BACKUP_DIR");
    });

    run.backup_id = backup_id;
    run.backup_key = std::move(backup_key);
    run.backups = std::move(backups);
    run.path_to_backup = std::move(path_to_backup);
  });
}

std::vector<BackupEntry> Job::backup_names_of(const std::vector<std::string>& databases) {
  const std::string backup_type = text_of(settings.backup_type, "BackupType");
  std::vector<BackupEntry> backups;
  for (const std::string& name : databases) {
    BackupEntry entry;
    entry.database = name;
    try {
      check_bare_name(entry.database);
    } catch (const Error& refused) {
      // Only this database fails; the pipeline reports the refusal for it.
      warning(refused.what());
      entry.error = refused.what();
      backups.push_back(std::move(entry));
      continue;
    }
    entry.backup_name = get_backup_file_name(entry.database, backup_type);
    backups.push_back(std::move(entry));
  }
  return backups;
}

}  // namespace korvex
