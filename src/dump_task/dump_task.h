// BackupJob: the job type that makes backups. It takes each database of the
// job in turn through the scripts before, the dump, the scripts after, the
// size records and the compression (a dump above the job's maximum part size
// is cut into parts, each its own archive), and uploads the archives to every
// destination of the job, after each database or after the last one.
//
// A run works in its own 0700 folder under PathToBackup (run_folder()),
// removed when the job ends unless files were kept because no destination
// took them. Records still name PathToBackup.
//
// Every operation runs under the failure wrapper: an ordinary failure is
// logged at error level and raised again as a plain Error with its text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "destinations/destination_driver.h"
#include "job/job.h"

namespace korvex {

class DbServer;

class BackupJob : public Job {
 public:
  // The run's per-name results and measured space (job/job_run.h).
  using BackupFiles = korvex::BackupFiles;
  using FolderSpace = korvex::FolderSpace;
  // The extensions of a dump and of its archives.
  struct DumpExtensions {
    std::string backup;      // the engine's: ".sql", ".bak", ".dif", ".trn"
    std::string compressed;  // the archives': the dump's own when compression is off
  };

  BackupJob();

  // ---- Entry and pipeline ----------------------------------------------------
  // Runs the whole job: load (a job without databases is refused with "There
  // are no databases to make a backup" and its Backup row closed; a job of
  // every non-system database lists them in run_dump_task); the
  // request's call-back once, on every way out of the load; the begin report;
  // run_dump_task; end_job. A failed load is answered, not raised; a refused
  // begin report is raised and nothing else runs. After the begin report a
  // failure is counted and end_job still runs, also while an interruption
  // passes, which then goes on.
  void handle_dump_task(const JobStartRequest& job_params);
  // For a job of every non-system database, first lists them; a listing that
  // fails or finds none fails the run with "There are no databases to make a
  // backup" after the facade's warning. Every database in turn, then (when
  // BackupOneAndSend is false) the uploads
  // of the databases that finished. Failures of a database's steps are
  // counted and the next database follows; a failed database's files are
  // removed. Removes the run folder at its end unless files were kept.
  void run_dump_task();

  // ---- Dump and sizes --------------------------------------------------------
  // The free space at PathToBackup and PathToBackup itself.
  FolderSpace get_disc_free_space();
  // For an MS SQL Server connection gives the account of the installation
  // setting MssqlServiceUser write and search access to the backup and run
  // folders (a POSIX ACL entry) while the engine dumps, and takes it away
  // afterwards, failed or not (the backup folder's entry once no other MS SQL
  // dump needs it); writes the working-folders record of `space`; has the
  // engine dump the database into the run folder; returns the extensions of
  // the dump and of its archives. Fails with the engine's or setfacl's text,
  // or with "the MS SQL Server service account '<name>' does not exist".
  DumpExtensions create_backup(DbServer& db_server, const std::string& db_name, const std::string& backup_name,
                               const FolderSpace& space);
  // Size of the dump backup_name + backup_extension (1 for an empty file),
  // stored in the Backup row and the dump-completed record; returned. Fails
  // when the file is missing.
  long long get_created_backup_size(const std::string& db_name, const std::string& backup_name,
                                    const std::string& backup_extension);
  // Size of the name's archives together (1 when empty), stored in the
  // Backup row and the compression-completed record; returned.
  long long get_compressed_backup_size(const std::string& db_name, const std::string& backup_name);

  // ---- Compression -----------------------------------------------------------
  // Archives path_to_backup + backup_name + backup_extension beside it as
  // backup_name + compress_extension; a file larger than
  // CompressionMaxFileSize is split and each part archived alone as
  // backup_name + ".001" ... + compress_extension. Returns the bare names of
  // the archives made, in order. Nothing is left of a failed split.
  std::vector<std::string> compress_backup(const std::string& path_to_backup, const std::string& backup_name,
                                           const std::string& compress_extension, const std::string& backup_extension);
  // Makes one archive with zip or 7z from an argument vector; the password
  // goes to 7z on standard input (an encrypted zip is made by 7z in zip
  // format). Fails before any program starts for an unknown engine or level,
  // a password holding a line break, a zip password holding a character
  // outside ASCII, or a CompressionCommandLineOptions word that is not a
  // "-m..." switch; else with what the archiver wrote and, when the run
  // folder filled up, a line naming that.
  void compress_file(const std::string& path_to_backup, const std::string& backup_name,
                     const std::string& compress_extension, const std::string& backup_extension);
  // The nice value the archiver starts with (set in the child before exec,
  // so all its threads have it): the CompressionPriority's adjustment, 0 for
  // an unknown name after the warning "set process priority failed: ...".
  // Never fails.
  int set_process_priority();
  // Archives each part of the split folder, in name order, into
  // path_to_backup, then removes the folder; returns the archives' names.
  std::vector<std::string> compress_split_files(const std::string& path_to_backup,
                                                const std::string& compress_extension,
                                                const std::string& file_extension,
                                                const std::string& path_to_splitted_files);

  // ---- Upload ----------------------------------------------------------------
  // Uploads every archive of the backup name to every destination in turn;
  // each destination's failure is logged, counted, and recorded in the
  // name's `uploaded`. Never fails for a destination's failure.
  void send_backup(const std::string& backup_name);
  // Stores path_to_backup + backup_name + compress_extension at one
  // destination with its job-log records. Fails at the first failing step,
  // and when the stored size differs from the local file's size (after the
  // connection was closed).
  void send_compressed_backup_to_destination(DestinationDriver& destination_instance,
                                             const DestinationParams& destination_settings,
                                             const std::string& backup_name, const std::string& path_to_backup,
                                             const std::string& compress_extension);

  // ---- Retention -------------------------------------------------------------
  // Deletes at the destination the stored backups of `database` whose stamp
  // (read from the name by the run's BackupType) plus KeepMonths x 30 +
  // KeepDays days is at or before now. Deletes nothing without both settings
  // or for a period of 0 days or less; spares `uploaded_names`, names of
  // other databases, names whose last extension is not one the agent writes
  // and (with a warning) stamps that are no date. Fails for a setting that is
  // not a whole number (before the listing), and for a failing listing or
  // deletion.
  void cleanup_overdue_backups_from_destination(DestinationDriver& destination_instance,
                                                const DestinationParams& destination_settings,
                                                const std::string& database,
                                                const std::vector<std::string>& uploaded_names);
  // Whether a "%Y%m%d%H%M" stamp (a naive local time) plus the period is at
  // or before `clock`'s local time. Fails for a stamp that is no such date.
  bool is_backup_overdue(const std::string& date_time, long long keep_days, long long keep_months);

  // ---- Backup objects ----------------------------------------------------------
  // The run's object keys for the next object; its IsSuccess and Status
  // follow `errors` (the run's error count when not given).
  void get_backup_object_params(const Map& backup_name, const std::string& full_backup_name, int backup_type,
                                std::optional<long long> errors = std::nullopt);
  // The BackupObject row at the destination and one file row per file name
  // (FullObjectName when none); BackupObjectId and BackupObjectKey into the
  // run. Fails with the store's error.
  void save_backup_object(const DestinationParams& destination_setting,
                          const std::vector<std::string>& file_names = {});
  // The reports of the object result and of the backup object (whose id at
  // the service becomes OutId and the file rows' OutId). A refused or failed
  // report is warned and counted, never raised.
  void send_backup_object_result_to_remote_server();
  void send_backup_object_to_remote_server(const DestinationParams& destination_setting);

  // ---- Restore triggers --------------------------------------------------------
  // One RESTORE_BACKUP message per trigger, carrying the service's id of
  // this run's object of the trigger's source database at its destination.
  // A trigger that cannot be built (no destination, no database, no such
  // object, a failed object or one without an id) is skipped with a log line
  // and a counted error. Replies are not examined.
  void run_job_triggers();

  // ---- Folder backups ------------------------------------------------------------
  // Backs up every folder of FolderBackups to the destination at that index
  // of `destinations` and records one FOLDER object per folder. A folder's
  // failure is logged and counted; fails only when FolderBackups is absent or
  // a record cannot be stored.
  void create_folder_backup(size_t destination_index);
  // Measures the folder (links followed), compares it with the free space of
  // PathToBackup's file system (false when larger), then copies it into the
  // run folder under `folder_name` and removes the files the masks rule out.
  // Fails when the path is no folder or a step fails.
  bool is_folder_adapted_to_backup(const std::string& path_to_folder, const std::string& folder_name);
  // Whether the extension masks leave a file out: its extension (from its
  // last "." with something other than "." before it) is an exclude mask, or
  // include masks exist and it is none of them. Exact and case-sensitive.
  static bool is_removed_by_masks(const std::string& file_name, const std::vector<std::string>& include_masks,
                                  const std::vector<std::string>& exclude_masks);

  // ---- This run --------------------------------------------------------------
  // Creates PathToBackup and in it the run's private folder, named by
  // BackupKey, both 0700, the run's process recorded as its owner; first
  // removes the folders there of runs whose process has ended.
  void create_run_folder();
  // The run's private folder (ends with "/"); empty before run_dump_task.
  const std::string& run_folder() const { return run_folder_; }
  // The backup names taken up so far, in the order of Backups.
  const std::vector<BackupFiles>& backup_files() const { return run.files; }
  // The files of a backup name taken up in this run; fails for another name.
  BackupFiles& files_of(const std::string& backup_name);
  // Whether this run stored every archive of the name at destination `index`.
  bool upload_succeeded(const std::string& backup_name, size_t index) const;
  // Whether files had to be kept because no destination took them.
  bool keeps_files() const { return keeps_files_; }

 private:
  void run_database(const BackupEntry& backup);
  // send_backup, then the local files removed, or kept (logged with their
  // path and counted) when the job has destinations and none took them.
  void upload_and_remove(BackupFiles& files);
  // Removes whatever a failed database left in the run folder.
  void remove_leftovers(const BackupFiles& files);
  class ServiceAccountAccess;
  void remove_run_folder();
  // The size of a file in bytes; fails naming the file.
  static long long file_size_of(const std::string& path);

  // Records one object at the destination of that index: result, object and
  // file rows in one transaction, then the reports unless the job is silent.
  void record_backup_object(size_t index, const std::string& object_name, int object_type,
                            const std::vector<std::string>& file_names, long long errors);
  // The objects of a name whose steps finished, one per destination.
  void record_backup_objects(const BackupFiles& files);
  // The clean-up after this run's upload to the destination at that index
  // succeeded; its failure is logged and counted.
  void clean_destination_after_upload(size_t index, const BackupFiles& files);
  void run_folder_backups();
  Map restore_trigger_message(const JobTrigger& trigger);
  // Errors counted at each destination since the last database began.
  void note_destination_errors(size_t index, long long count);
  long long errors_elsewhere(size_t index) const;
  void before_end_report() override;

  std::string run_folder_;
  std::vector<long long> errors_at_destination_;
  // The id the last successful backup-object report gave.
  Map reported_out_id_;
  // Archives compress_file made since compress_backup began.
  std::vector<std::string> made_archives_;
  // The archive extension of the last dump made, which folder archives take.
  std::optional<std::string> compressed_extension_;
  bool keeps_files_ = false;
};

}  // namespace korvex
