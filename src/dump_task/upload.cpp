// The upload of a backup's archives to the job's destinations.
#include <chrono>
#include <cstdio>
#include <optional>

#include "definitions/definitions.h"
#include "dump_task/dump_task.h"
#include "helper/files.h"

namespace korvex {

namespace {

// Only the failure line in send_backup uses this, so an operator reads a destination's name there
// and not its stored type value.
std::string display_name(const DestinationParams& settings) {
  return DESTINATIONS_NAMES.text(value_text(required(settings, "DestinationType")));
}

}  // namespace

void BackupJob::send_backup(const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    info("try to send a backup to a destination");
    BackupFiles& files = files_of(backup_name);
    // Both vectors are refilled before the loop, so a repeated call starts clean and a slot exists
    // for each destination, even one that is not reached.
    files.uploaded.assign(destinations.size(), false);
    files.errors_at.assign(destinations.size(), 0);
    // The loop below overwrites run.archive_size when a backup has several archives, so the total
    // is kept here and put back after each destination.
    const std::optional<long long> total_size = run.archive_size;
    for (size_t i = 0; i < destinations.size(); ++i) {
      const DestinationParams& settings = destinations[i].settings;
      run.severity = Severity::Info;
      // The counter runs across the whole job; only the difference belongs to this destination.
      // With 2 errors before and 3 after, errors_at[i] becomes 1.
      const long long errors_before = run.count_errors;
      try {
        for (const std::string& archive : files.archives) {
          // Only a length is cut, so each archive name must end with files.extension: "db.7z" with
          // ".7z" gives "db". The callee appends the extension again.
          const std::string stem = archive.substr(0, archive.size() - files.extension.size());
          // Speed and progress are measured against the file in hand.
          if (files.archives.size() > 1) run.archive_size = std::max(1LL, file_size_of(run_folder_ + archive));
          send_compressed_backup_to_destination(*destinations[i].driver, settings, stem, run_folder_,
                                                files.extension);
        }
        // Reached only when all archives went through; one that throws skips the rest and leaves
        // the flag false.
        files.uploaded[i] = true;
      } catch (const std::exception& e) {
        error("send compressed backup to " + display_name(settings) + " failed: " + e.what());
        catch_job_error(e);
      }
      // Placed after the catch so that the total also returns after a failed upload.
      run.archive_size = total_size;
      // Older backups are touched only once this one has fully arrived. The call comes before the
      // subtraction, so errors it counts are charged to this destination too.
      if (files.uploaded[i]) clean_destination_after_upload(i, files);
      files.errors_at[i] = run.count_errors - errors_before;
      note_destination_errors(i, files.errors_at[i]);
    }
  });
}

void BackupJob::send_compressed_backup_to_destination(DestinationDriver& destination_instance,
                                                      const DestinationParams& destination_settings,
                                                      const std::string& backup_name,
                                                      const std::string& path_to_backup,
                                                      const std::string& compress_extension) {
  handle_exceptions_of_class_method([&] {
    info("try to send a compressed backup to destination");
    const std::string stored_name = backup_name + compress_extension;
    const Map destination_path = destination_settings.value("DestinationPath", Map(""));
    const Map destination_type = required(destination_settings, "DestinationType");
    hand_over([&](Map& job) { run_journal.open_destination_connection_log(job, destination_path, destination_type); });
    destination_instance.connect();
    hand_over([&](Map& job) {
      run_journal.send_files_to_destination_log(stored_name, job, destination_path, destination_type);
    });

    info("get a start upload time");
    // A monotonic clock: a step of the wall clock cannot fail an upload.
    const auto start = std::chrono::steady_clock::now();
    // The clock brackets the transfer alone; connecting and journal writes do not lower the
    // reported speed.
    destination_instance.send_backup_to_destination(path_to_backup, stored_name);
    info("get an end upload time");
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const double archive_size = static_cast<double>(held(run.archive_size, "ArchiveSize"));
    // A duration of exactly zero counts as one second to avoid dividing by zero. For example,
    // 10000000 bytes in 4 seconds give 2500000 per second.
    const double speed = archive_size / (duration == 0 ? 1.0 : duration);
    info("get a speed upload time");
    const std::string speed_text = approximate_size(speed);
    // The size is asked for while the connection is still open, and serves both the percentage and
    // the final check.
    const long long stored_size = destination_instance.get_uploaded_file_size(stored_name);
    char progress[64];
    // Rounded to a whole percent: 512 stored bytes of 1024 print as "50".
    std::snprintf(progress, sizeof progress, "%.0f", static_cast<double>(stored_size) / archive_size * 100.0);
    hand_over([&](Map& job) {
      run_journal.progress_send_files_to_destination_log(job, std::string(progress), speed_text);
    });
    hand_over([&](Map& job) { run_journal.close_connection_destination_log(job, destination_path, destination_type); });
    destination_instance.close_connection();

    const long long size = file_size_of(path_to_backup + stored_name);
    // The comparison waits until the journal records are written and the connection is closed. Its
    // exception reaches send_backup, which then leaves the destination marked as not uploaded.
    if (stored_size != size) {
      throw Error("the destination holds " + std::to_string(stored_size) + " bytes of " + stored_name + ", not " +
                  std::to_string(size));
    }
  });
}

}  // namespace korvex
