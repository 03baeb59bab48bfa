// JobRun: what one job run produces and counts. Each step of the run returns
// what it made into this value; the job's map form (JobParams) is written from
// it only where an operation hands the map on (Job::job_params).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "definitions/error.h"
#include "definitions/values.h"

namespace korvex {

// The severity of the job's next log record (a SEVERITY_PARAMS name).
enum class Severity { Info, Warning, Error };
// Its code in the records.
long long severity_code(Severity severity);

// One database the run backs up: its backup name, or why its name was refused
// (then only this database fails).
struct BackupEntry {
  std::string database;
  std::optional<std::string> backup_name;
  std::optional<std::string> error;
};

// What get_disc_free_space measured.
struct FolderSpace {
  long long free_folder_space = 0;  // 1024-byte blocks free, times 1000
  std::string temp_folder;          // PathToBackup
};

// The local files of one backup name in this run and what became of them.
struct BackupFiles {
  std::string database;
  std::string backup_name;
  // Bare name of the dump in the run folder; empty until the dump is made.
  std::string dump;
  // The dump's size in bytes (1 for an empty dump), once measured.
  std::optional<long long> size;
  // Bare names of the archives in the run folder, in order: one, or one per
  // part of a split dump; the dump itself when compression is off.
  std::vector<std::string> archives;
  // The extension every archive name ends with (CompressedBackupExtension).
  std::string extension;
  // ArchiveSize measured for the name (all parts together).
  std::optional<long long> archive_size;
  // The database's steps ran to their end (its archives may be uploaded).
  bool finished = false;
  // One entry per destination, in the order of the job's destinations, once
  // the upload ran: true when every archive was stored there with its size.
  std::vector<bool> uploaded;
  // Errors counted by the name's own steps, before its upload.
  long long step_errors = 0;
  // Errors counted at each destination by the upload and the clean-up there.
  std::vector<long long> errors_at;
};

// The keys of the backup object being recorded, each set by the step that
// makes it and kept until the next object's step sets it again.
struct BackupObjectKeys {
  std::optional<long long> object_type;
  std::optional<std::string> object_name;
  std::optional<long long> backup_at;  // milliseconds since the epoch
  std::optional<std::string> full_object_name;
  std::optional<std::string> result_key;               // BackupObjectResultKey
  std::optional<std::vector<std::string>> file_names;  // ObjectFileNames
  std::optional<long long> backup_object_id;
  std::optional<std::string> backup_object_key;
  // The service's id of the object, as the reply to its report gave it.
  std::optional<Map> out_id;
};

// An object this run recorded, for the restore triggers.
struct RecordedObject {
  int object_type = 0;
  std::string object_name;
  Map destination_id;
  std::string backup_object_key;
  bool is_success = false;
  // The service's id from the object's own report; null when it was not
  // reported (a silent job: the file rows get it from the record upload).
  Map out_id;
};

struct JobRun {
  // Errors counted (since the last database began, for a backup job).
  long long count_errors = 0;
  Severity severity = Severity::Info;
  // The last backup object's status and outcome; the end report's status.
  std::optional<long long> status;
  std::optional<bool> is_success;
  // The local Backup row, its key and the backup folder, from the load on.
  std::optional<long long> backup_id;
  std::optional<std::string> backup_key;
  std::optional<std::string> path_to_backup;
  // The service's id of the backup, as the begin report's reply gave it.
  std::optional<Map> backup_remote_id;
  std::optional<std::vector<BackupEntry>> backups;
  // The last measured dump (or folder) size and archive size.
  std::optional<long long> size;
  std::optional<long long> archive_size;
  std::optional<FolderSpace> folder_space;
  BackupObjectKeys object;
  // The backup names taken up so far, in the order of `backups`.
  std::vector<BackupFiles> files;
  // The objects recorded so far, one per destination of each name or folder.
  std::vector<RecordedObject> objects;

  // Writes every value the run holds under its key (Severity as its code,
  // Backups as maps, FreeFolderSpace and TempFolder from `folder_space`);
  // keys of values it does not hold are left as they are.
  void write_params(Map& params) const;
  // The run of a job map handed in whole (a cancellation's): CountErrors is
  // required, the other run keys are taken when present, Severity starts at
  // Info. Fails with the conversion's text for a value of the wrong kind.
  static JobRun from_params(const Map& params);
  // Takes back what an operation given the map form counted into it: a
  // whole-number CountErrors. Never fails.
  void take_back(const Map& params);
};

// A value the run must hold by now; fails as a missing map key does
// ("missing key: <key>").
template <class T>
const T& held(const std::optional<T>& value, std::string_view key) {
  if (!value) throw Error("missing key: " + std::string(key));
  return *value;
}

}  // namespace korvex
