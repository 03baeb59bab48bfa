// JobLog: every step of a running job becomes a log record. The record is
// stored, forwarded at once to Korvex Cloud while the job is not silent and
// its backup has a remote id, and echoed on the console in console mode. A
// whole backup (object results, objects, log records) can also be uploaded as
// one XML document, and the remote ids of the reply stored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/logger.h"
#include "state_store/local_db.h"

namespace korvex {

class JobLog {
 public:
  JobLog();

  // ---- Record path -------------------------------------------------------
  // Records the step described by params (BackupId, ActionType, Severity,
  // LogParams, IsSilentMode, IsConsoleMode; AgentKey and CountErrors when it
  // is forwarded). Writes BackupLogKey, BackupLogId and BackupLogParamRecords
  // into params and returns params itself. A failed forward only adds one to
  // CountErrors.
  Map& run_journal(Map& params);
  // Stores the record and its values in one transaction.
  Map& add_log_info_to_state_store(Map& params);
  // Sends the record through AppendLogRecords; never raises once the body is
  // built: failures are logged and counted.
  void send_log_info_to_remote_server(Map& params);
  // The record's template rendered with its values, in green.
  void print_log_job_message(const std::string& action_type, const Map& params);

  // ---- Backup document ---------------------------------------------------
  std::string get_backup_logs_as_xml_string(const Map& backup_id);
  std::string get_backup_objects_as_xml_string(const Map& backup_id);
  std::string get_backup_object_result_as_xml_string(const Map& backup_id);
  std::string get_backup_as_xml_string(const Map& backup, const std::string& backup_object_result_str,
                                       const std::string& backup_object_str, const std::string& backup_log_str);
  // The whole document of one backup; none when no backup has that id.
  std::optional<std::string> get_unsent_backup_log_records(const Map& backup_id);

  // ---- Upload and reply ----------------------------------------------------
  // Applies the reply document of an accepted upload, all in one transaction.
  // Null or empty data changes nothing.
  void update_backup_remote_id(const Map& data);
  // Builds and uploads the backup's document; the upload's IsSuccess, or false
  // when no backup has that id. After an accepted upload every record of the
  // document counts as delivered, also those the reply does not name.
  bool push_unsent_logs_to_server(const Map& backup_id, const std::string& agent_key);

  // ---- Step records --------------------------------------------------------
  // Each sets ActionType and a fresh LogParams and records them.
  Map& start_backup_log(Map& params);
  Map& working_folders_log(Map& params);
  Map& backup_complete_log(Map& params, const Map& db_name, const Map& backup_name);
  Map& compress_backup_log(Map& params, const Map& file_name);
  Map& compress_backup_complete_log(Map& params, const Map& db_name);
  Map& open_destination_connection_log(Map& params, const Map& destination_path, const Map& destination_type);
  Map& send_files_to_destination_log(const Map& compressed_backup_name, Map& params, const Map& destination_path,
                                     const Map& destination_type);
  Map& progress_send_files_to_destination_log(Map& params, const Map& progress_upload,
                                              const Map& uploaded_file_speed);
  Map& close_connection_destination_log(Map& params, const Map& destination_path, const Map& destination_type);
  Map& cleanup_run_journal(Map& params);
  Map& job_finished_with_error_log(Map& params);
  Map& send_error_log(Map& params, const std::string& error);
  Map& folder_backup_log(Map& params, const Map& folder);
  Map& compress_folder_backup_log(Map& params);
  Map& start_upkeep_task_log(Map& params);

  LocalDB state_store;
  Map* params = nullptr;  // the caller's map of the last record, never a copy
  LoggerPtr logger;

 private:
  // A log record as it went into the last document built.
  struct DocumentLog {
    long long id;
    std::string key;
    bool acknowledged;
  };
  // What the last document held and what the last applied reply named.
  std::optional<Map> document_backup_;
  std::vector<DocumentLog> document_logs_;
  std::optional<std::string> reply_backup_id_;
  std::optional<std::string> reply_backup_key_;
  std::vector<std::string> reply_log_keys_;

  Map& record_step(Map& params, Map log_params);
  void acknowledge_document();
  void info(const std::string& text);
  void debug(const std::string& text);
  void error(const std::string& text);
};

}  // namespace korvex
