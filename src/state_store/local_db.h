// LocalDB: the one gateway to the agent's SQLite state file (korvex.db).
//
// Every statement runs and commits on its own (10-second busy time-out), unless
// it runs inside run_in_transaction, which keeps one connection and one BEGIN
// IMMEDIATE ... COMMIT around everything the process calls from its body.
// Between statements a LocalDB keeps its connection open, holding no lock, so
// that a run of reads parses the schema once; it opens a new one when the file
// was replaced or removed, after a failure, and in a forked child. Rows come back as ordered maps keyed by result-column name (a later
// column of the same name replaces the value of an earlier one, in the earlier
// one's place). Every public operation logs a failure at error level and raises
// a plain Error carrying SQLite's (or its own) text.
//
// Job.JobInfo and Destination.AccessInfo carry passwords: they are stored in
// the stored-password form (encrypted on write, decrypted on read), and every
// reader sees the text as it was received. Without a valid SECRET_KEY an
// operation that writes or reads such a text (other than null or empty) fails
// with the cipher's error; nothing is ever written in the clear.
//
// Arguments typed `const Map&` take whatever the callers hold (integers, text,
// booleans, null); where an operation needs an integer it converts first
// (integer unchanged, decimal text to its number, a fraction truncated,
// anything else fails before any statement runs).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/logger.h"

namespace korvex {

namespace state_store_detail {
class Connection;

// The connection a LocalDB keeps between its statements. It belongs to the
// process that opened it: a forked child neither uses nor closes its parent's
// (closing could undo the parent's work through the journal). A copy starts
// without one.
class KeptConnection {
 public:
  KeptConnection();
  KeptConnection(const KeptConnection&);
  KeptConnection& operator=(const KeptConnection&);
  ~KeptConnection();

  // The kept connection when this process opened it on path and the file
  // there is still the one it opened; else none (and a stale one is closed).
  Connection* get(const std::string& path);
  Connection* keep(std::unique_ptr<Connection> conn, const std::string& path);
  // Closes this process's kept connection; what is uncommitted rolls back.
  void drop();

 private:
  std::unique_ptr<Connection> conn_;
  int owner_ = 0;
  std::string path_;
};
}  // namespace state_store_detail

class LocalDB {
 public:
  LocalDB();

  // The busy time-out of every connection this object opens (10 s). Tests
  // shorten it to exercise a locked database quickly.
  void set_busy_timeout(std::chrono::milliseconds timeout) { busy_timeout_ = timeout; }

  // Runs body on one connection inside BEGIN IMMEDIATE ... COMMIT. The
  // transaction is the process's: every operation of any LocalDB of this
  // process called from body joins it, nested calls included, and any failure
  // rolls all of it back and is raised again. A child process forked inside
  // body starts outside it, with connections of its own.
  void run_in_transaction(const std::function<void()>& body);

  // ---- Schema and version ------------------------------------------------
  // Creates what is missing and upgrades the file to the program's version in
  // one transaction; never drops a table or lowers the version; a file of a
  // newer version fails. Secret columns still in the clear are encrypted, so
  // an older file holding such rows needs a valid SECRET_KEY (without one the
  // step fails and the file stays as it was). Failure: "local database
  // version was not updated successfully - <cause>".
  void create_db_tables_and_update_db_version();
  std::optional<long long> get_current_db_version();
  void update_db_version(const Map& db_version);
  void set_db_version(const Map& version);

  // ---- Agent record --------------------------------------------------------
  std::optional<Map> get_current_agent();
  std::string get_working_dir();  // fails when there is no agent row
  bool is_user_no_prompt_option_set_on();
  // utils_path: the tool-path list [{"Key":..,"Value":..},...], stored as JSON text.
  void add_new_agent(const Map& agent_key, const Map& agent_id, const Map& agent_name,
                     const Map& account_name, const Map& is_active, const Map& utils_path,
                     const Map& no_prompt, const Map& major_version, const Map& minor_version,
                     const Map& patch_version, const Map& working_dir);
  void update_agent(const Map& agent_key, const Map& agent_id, const Map& agent_name,
                    const Map& account_name, const Map& is_active, const Map& utils_path,
                    const Map& working_dir);
  void update_agent_activity(const Map& agent_key, const Map& is_active);
  void update_agent_name(const Map& agent_key, const Map& computer_name);
  void update_agent_version(const Map& major_version, const Map& minor_version,
                            const Map& patch_version, const Map& agent_key);
  // agent_settings: {"utils_path": tool-path list, "no_prompt": bool}
  void update_agent_settings(const Map& agent_key, const Map& agent_settings);
  void update_agent_utils_path_and_prompt(const Map& agent_settings);
  // Jobs, destinations, connections, job credentials and links, in one transaction.
  void delete_all_client_records();

  // ---- Polling parameters --------------------------------------------------
  std::optional<Map> get_request_params();  // {RequestExpiration, RequestInterval}
  // Replaces the one row, or adds it, in one statement.
  void save_request_params(const Map& expiration, const Map& interval);
  void remove_request_params();

  // ---- Message-process registry --------------------------------------------
  // Claims message_id for process pid: true when this call recorded it,
  // false when some process had claimed it already (unique MessageId). The
  // process's start time goes with it (PidStartTime; null when pid names no
  // live process, or without record_start_time: a claim by a process that
  // does not do the message's work itself names nothing to kill until
  // update_process_pid names the process that does).
  bool add_process(const Map& message_id, const Map& pid, const Map& message_type, bool record_start_time = true);
  bool does_message_exists(const Map& message_id);
  // Hands the message's row to process pid (with its start time): the process
  // that does the message's work when it is not the one that claimed it.
  void update_process_pid(const Map& message_id, const Map& pid);
  // The recorded process id as text; none when no row or no usable Pid.
  std::optional<std::string> get_pid_by_message_id(const Map& message_id);
  void update_process_message_param(const Map& message_id, const Map& message_param,
                                    const Map& backup_object_id);
  // {Pid, MessageId, MessageType, MessageParam, BackupObjectId, PidStartTime}
  // of the first row whose MessageParam equals param and whose MessageType is
  // one of message_types (a restore id never finds a download's row); none
  // when no such row names a process. BackupObjectId may be null.
  std::optional<Map> get_message_process_id_by_param(const Map& param, const std::vector<long long>& message_types);
  // The same row for a message id, when its MessageType is one of message_types.
  std::optional<Map> get_message_process_by_message_id(const Map& message_id,
                                                       const std::vector<long long>& message_types);

  // ---- Connections and job credentials -------------------------------------
  long long add_connection(const Map& server_type, const Map& connection_type, const Map& host,
                           const Map& port, const Map& user, const Map& password,
                           const Map& use_ssh, const Map& ssh_host, const Map& ssh_port,
                           const Map& ssh_local_mapped_port, const Map& ssh_user,
                           const Map& ssh_password, const Map& connection_name,
                           const Map& credential_id);
  // One update per key of params (an object), in its order; names outside the
  // fourteen console columns are refused before any SQL is built.
  void update_connection_params(const Map& connection_id, const Map& params);
  void update_connection_param(const Map& connection_id, const std::string& param_name,
                               const Map& param_value);
  void delete_connection_by_id(const Map& connection_id);
  std::optional<Map> get_connection_by_id(const Map& connection_id);
  // none, "" or "all": every connection. Empty result: none, never an empty list.
  std::optional<std::vector<Map>> get_connections_by_server_type(const Map& server_type = nullptr);
  std::optional<Map> get_connection_by_server_type_and_connection_name(const Map& server_type,
                                                                       const Map& connection_name);
  std::optional<Map> get_connection_by_job_cred_id(const Map& job_cred_id);
  // {connection_id: "ConnectionId:<v>", ...}: the console's alias form.
  std::optional<Map> get_connection_by_id_with_alias_params(const Map& connection_id);
  void save_job_credential(const Map& job_cred_id, const Map& name, const Map& server_type);
  void delete_job_credential_by_id(const Map& job_credentials_id);
  void delete_connections();
  void delete_job_credentials();

  // ---- Jobs, triggers and schedules ----------------------------------------
  bool is_job_exist(const Map& job_id);
  // Inserts or updates the job's row in one statement (safe when processes
  // save the same job at once); JobInfo must be text or null.
  void add_job(const Map& message);
  std::optional<Map> get_job_by_id(const Map& job_id);
  // The id converted to a whole number first (none or not a number fails).
  std::optional<std::vector<Map>> get_jobs_by_credentials_id(const Map& job_cred_id);
  std::optional<std::vector<Map>> get_list_of_jobs();
  void delete_job(const Map& job_id);
  void delete_jobs();
  // Replaces the job's trigger of the same TriggerId; never adds a duplicate.
  void add_trigger(const Map& trigger);
  // Removes every trigger of a job (a job saved again replaces its triggers).
  void remove_job_triggers(const Map& job_id);
  std::vector<Map> get_triggers_by_job_id(const Map& job_id);
  bool is_job_schedule_exist(const Map& job_id, const Map& backup_type);
  // Inserts or updates the one row of the job and backup type.
  void save_job_schedule(const Map& start_date, const Map& interval, const Map& backup_type,
                         const Map& job_id, const Map& business_days, const Map& begin_at,
                         const Map& end_at);
  void update_job_start_date_schedule(const Map& start_date, const Map& job_id,
                                      const Map& backup_type);
  void remove_job_schedule(const Map& job_id);
  std::vector<Map> get_schedule_jobs();

  // ---- Destinations and job-destination links ------------------------------
  // Both insert or update in one statement; access_info must be text or null.
  void add_destination(const Map& destination_id, const Map& destination_name,
                       const Map& destination_type, const Map& destination_settings,
                       const Map& access_info);
  void add_job_destination(const Map& job_id, const Map& destination_id, const Map& configuration,
                           const Map& ordi);
  void update_destination_access_token_info(const Map& token_info, const Map& destination_id);
  std::optional<Map> get_destination_by_id(const Map& destination_id);
  std::vector<Map> get_job_destinations(const Map& job_id);
  std::vector<long long> get_destinations_id(const Map& job_id);
  std::optional<Map> get_job_destination_by_job_and_destination_id(const Map& job_id,
                                                                   const Map& destination_id);
  std::optional<Map> get_destination_access_token_info(const Map& destination_id);
  void delete_destination_by_id(const Map& destination_id);
  void delete_job_destination_by_destination_id(const Map& destination_id);
  // Drops one job's link to a destination; the destination row goes too once
  // no job links it any more. Other jobs' links stay.
  void delete_job_destination(const Map& job_id, const Map& destination_id);
  void remove_job_destination(const Map& job_id);
  void delete_job_destinations();
  void delete_destinations();

  // ---- Backups ---------------------------------------------------------------
  // params: [job id, backup-type name, message id or null]. Records this
  // process's id in Pid and its start time in PidStartTime. Result
  // {BackupLastRowId, BackupKey, BackupDateTime}.
  Map add_backup(const Map& params);
  void end_backup(const Map& backup_id, const Map& is_success);
  // The backup's outcome alone; its end time stays as it is.
  void set_backup_outcome(const Map& backup_id, const Map& is_success);
  void update_backup_end_time(const Map& backup_id);
  void update_backup_size(const Map& backup_id, const Map& backup_size);
  void update_backup_archive_size(const Map& backup_id, const Map& backup_archive_size);
  void update_backup_remote_id(const Map& backup_id, const Map& remote_id);
  void update_backup_remote_id_by_key(const Map& remote_id, const Map& key);
  void update_backup_as_sent(const Map& backup_id);
  void set_backup_as_sent(const Map& backup_key);
  std::optional<Map> get_backup_by_id(const Map& backup_id);
  std::optional<Map> get_backup_by_remote_id(const Map& backup_id);
  std::vector<Map> get_backups_by_job_id(const Map& job_id);
  std::vector<Map> get_lost_backups();  // [{Id, Pid, PidStartTime}] of backups without EndTime
  std::optional<Map> get_last_full_backup(const Map& job_id, const Map& db_name);
  std::optional<std::vector<Map>> get_last_incremental_backups(const Map& last_full_backup_id);
  void delete_backup_by_job_id(const Map& job_id);
  void delete_backup(const Map& backup_id);
  void delete_backup_local_file(const Map& backup_id);

  // ---- Backup log records ----------------------------------------------------
  long long add_backup_log(const Map& backup_id, const Map& action_type, const Map& severity,
                           const Map& uud);
  // All parameters or none. Result: [{ParamName, ParamValue(text)}] in params' order.
  std::vector<Map> add_backup_log_params(const Map& backup_log_id, const Map& params);
  void update_backup_log_remote_id(const Map& backup_log_key, const Map& remote_id);
  void update_backup_log_remote_id_by_key(const Map& remote_id, const Map& key);
  std::vector<Map> get_backup_logs(const Map& backup_id);
  std::vector<Map> get_backup_log_params(const Map& backup_log_id);
  bool are_there_unsent_logs_for_backup_with_id(const Map& backup_id);
  std::vector<Map> get_unsent_backup_logs();  // [{Id, RemoteId, Pid, PidStartTime}], each backup once
  void clean_backup_logs(const Map& backup_id);  // does nothing
  void delete_backup_log(const Map& backup_id);
  void delete_backup_log_param(const Map& backup_log_id);

  // ---- Backup objects, object files and object results ----------------------
  Map add_backup_object(const Map& params, const Map& destination_id, const Map& destination_path);
  void add_backup_object_file(const Map& backup_id, const Map& file_name);
  void add_backup_object_result(const Map& params);
  void update_backup_object_file(const Map& out_id, const Map& backup_object_key);
  void update_backup_object_remote_id_by_key(const Map& remote_id, const Map& key);
  void update_backup_object_result_remote_id_by_key(const Map& remote_id, const Map& key);
  std::vector<Map> get_backup_object_results(const Map& backup_id);
  std::vector<Map> get_backup_objects(const Map& backup_id);
  std::vector<Map> get_backup_object_files(const Map& backup_object_id);
  std::optional<Map> get_backup_object_file_by_out_id(const Map& backup_object_id);
  // The names of every file of the backup object that holds the file row
  // (OutId, file_name): the parts of a split object, in name order.
  std::vector<std::string> get_backup_object_file_names_by_out_id(const Map& out_id, const Map& file_name);
  bool is_backup_object_file_exist(const Map& backup_name);
  std::vector<Map> get_backup_object_by_backup_id(const Map& backup_id);
  void delete_backup_object(const Map& backup_id);
  void delete_backup_object_file(const Map& backup_object_id);
  void delete_backup_object_result(const Map& backup_id);

  LoggerPtr logger;

 private:
  friend class LocalDBProbe;  // tests reach the primitives through it

  // Gateway primitives. args: a JSON array of values bound in order, or null.
  void _execute(const std::string& query, const Map& args = nullptr);
  std::vector<Map> _fetchall(const std::string& query, const Map& args = nullptr);
  void _executescript(const std::string& query);
  std::unique_ptr<state_store_detail::Connection> _connect();
  // The connection a statement outside a transaction runs on: the kept one,
  // or a newly opened one that is then kept.
  state_store_detail::Connection& statement_connection();
  // Runs work on the statement connection; the connection is dropped after a
  // failure or when work left a transaction open.
  template <typename Work>
  auto on_statement_connection(Work&& work);
  // The row id the last _execute inserted (kept after its connection closed).
  long long last_row_id() const { return last_row_id_; }

  std::optional<Map> first_row(const std::string& query, const Map& args = nullptr);
  // The registry row whose `column` equals value, among the rows of the given
  // message types; none when there is none or it names no process.
  std::optional<Map> process_row(const char* column, long long value, const std::vector<long long>& message_types);
  // The schema step's conversion of secret columns written in the clear.
  void seal_clear_secrets();

  std::chrono::milliseconds busy_timeout_{10000};
  long long last_row_id_ = 0;
  // Test seam: sees every statement run on the connections this object opens.
  std::function<void(const std::string&)> statement_trace_;
  state_store_detail::KeptConnection kept_;
};

}  // namespace korvex
