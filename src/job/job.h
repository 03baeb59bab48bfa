// Job: the base of every job type. It loads one stored job into its settings
// (and their map form into its job-parameter map), names the backup files,
// opens and closes the local backup record, reports the job's begin and end
// to Korvex Cloud and counts errors.
//
// Every operation runs under the failure wrapper: an ordinary failure is
// logged at error level and raised again as a plain Error with its text.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud_calls/cloud_calls.h"
#include "definitions/values.h"
#include "destinations/destination_driver.h"
#include "helper/job_files/job_description.h"
#include "helper/logger.h"
#include "job/job_run.h"
#include "job/job_settings.h"
#include "run_journal/run_journal.h"
#include "state_store/local_db.h"

namespace korvex {

// One destination of a job: its id, its settings and its driver.
struct DestinationSlot {
  Map destination_id;
  DestinationParams settings;
  DestinationPtr driver;
};

// A stored job as its starter read it: the Job row and its description,
// read once.
struct StoredJob {
  Map row;
  JobDescription description;
};

// What starts a job. `params` holds JobId, JobBackupType, MessageId and
// IsConsoleMode. A job started by a RUN_JOB message also carries the message
// it answers and the call-back that answers it (called with the message and a
// MessageReply map); CallBack is empty otherwise.
struct JobStartRequest {
  using Answer = std::function<void(const Map& message, const Map& reply)>;
  Map params = Map::object();
  Answer CallBack;
  Map Message;
};

class Job {
 public:
  Job();
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // ---- Load ------------------------------------------------------------------
  // Loads the stored job named by the request into `settings`, each step
  // writing its keys into `params` too: general, agent, connection, job
  // description, destinations, triggers, and last the backup record, each
  // step only after the earlier ones succeeded. Each step writes all its keys
  // or none, so a failed load opens no Backup row. The job row
  // and its description are `stored_job` when the starter handed them over,
  // else read here. Opens no connection to the database server.
  void set_job_settings(const JobStartRequest& params);
  // Severity, IsConsoleMode, IsSilentMode, JobId, JobName, CountErrors,
  // MessageId, JobCredentialsId, BackupType. `job` is the Job row (none when
  // there is no stored job, which fails). A missing request key fails.
  void set_general_job_settings(const JobStartRequest& job_params, const std::optional<Map>& job);
  // UserFullName, ClientName, ClientVersion, AgentKey from the agent row;
  // fails when the computer is not registered.
  void set_agent_settings();
  // The connection bound to the credentials id, with the job's BackupType
  // (passwords in their stored form), and its eleven keys; fails with "There
  // is no a connection with such JobCredentialsId - <id>" when there is none.
  void set_connection_settings(const Map& job_credentials_id);

  // ---- Job description -------------------------------------------------------
  // Takes the job description: root keys, then each recognised section in
  // document order; without a JobScripts section the script keys are none, and
  // without CompressionInfo or EmailInfo their defaults are written. Fails
  // with the attribute's name in single quotes for a missing required
  // attribute (the reader already refused malformed XML).
  void set_job_info_settings(const JobDescription& job);
  // A job that backs up every non-system database keeps AllNonSystemDatabases
  // and ED for the run, which lists the databases; here only the engine's
  // choice is checked ("There is no db class for a server type <value> to run
  // a job"), with no connection.
  void set_database_settings(const DatabaseSection& backup_info);
  void set_folder_settings(const FolderSection& folder_info);
  void set_compression_settings(const CompressionSection& compression_info);
  void set_email_settings(const EmailSection& email_info);
  void set_job_scripts_settings(const ScriptsSection& scripts_info);
  // Whether the job backs up every non-system database of its server.
  bool backs_up_all_non_system_databases() const;
  // Lists the server's non-system databases, less the excluded ones (whole
  // names, case included), into Databases and their entries into Backups.
  // A listing that fails gives none, with the facade's warning.
  void expand_all_non_system_databases();

  // ---- Backup record and names -----------------------------------------------
  // The backup file name of a database: the name, the time stamp of
  // FileNameFormat at `clock`'s local time, and "diff" or "log" for
  // differential and transaction-log backups. Fails for a database name that
  // is not a bare file name.
  std::string get_backup_file_name(const std::string& db_name, const std::string& backup_type);
  // Opens the Backup row and takes its id and key, the Backups and
  // PathToBackup into the run together. Backups holds one entry per database
  // of Databases (none yet for a job that backs up every non-system database).
  void set_backup_settings();
  // The Backups entries of `databases`, each with its backup name; a
  // database whose name cannot be a file name gets an entry without one that
  // carries the refusal.
  std::vector<BackupEntry> backup_names_of(const std::vector<std::string>& databases);

  // ---- Destinations and triggers ---------------------------------------------
  // Builds every destination of the job into `destinations`, in the order
  // of the job's destination rows; all or none.
  void set_destination_settings();
  // Reads the job's trigger rows into `settings.triggers` (and JobTriggers);
  // fails at the first trigger that is malformed or lacks a required
  // attribute, keeping the ones before it.
  void set_job_triggers(const Map& job_id);

  // ---- Begin, errors, end ------------------------------------------------------
  // Reports the job's begin through the one-shot call and keeps the service's
  // backup id as BackupRemoteId (map and Backup row). Fails with the reply's
  // ErrorMessage when refused, with "a data was not returned from a remote
  // server <reply>" when the reply names no backup id.
  void trace_begin_job(const JobStartRequest& job_params);
  // Counts one job error and writes its Job_RunError1 record (Severity 4).
  void catch_job_error(const std::string& error);
  void catch_job_error(const std::exception& error);
  // Hands the backup record over (the whole document when silent or when a
  // record is undelivered, else the row marked sent), reports the end and,
  // once the service accepted it, closes the Backup row. `params`, when given,
  // replaces the job's map first and the run is read from it. A map without
  // Status reports 1 when no error was counted, else 3. A failed upload is
  // logged and counted; a refused end report is logged and leaves the row
  // open. Fails when the end report cannot be built or made. A refused or
  // failed end report leaves the row
  // open with the backup's own outcome (no error counted) and a stored
  // Job_RunError1 record naming the missing report, so that the collector
  // delivers the record as it stands.
  void end_job(const std::optional<Map>& params = std::nullopt);
  // Runs in end_job once the backup record was handed over and before the
  // end report is built; a job type's last steps go here.
  virtual void before_end_report() {}
  // The end report failed: the outcome and the note that end_job leaves.
  void note_unreported_end(bool is_success, const std::string& reason);

  // ---- Job frame -------------------------------------------------------------
  // Loads the job, then `check` (which may refuse it by raising), and answers
  // the request's message through its call-back once, on every way out: after
  // a failed load with IsSuccess false and the failure's text as Message and
  // Error. True when the job loaded. An interruption is answered and goes on.
  bool load_and_answer(const JobStartRequest& request, const std::function<void()>& check = {});
  // Runs `body`, counting its failure as a job error, then end_job in every
  // case, also while an interruption passes, which then goes on.
  void run_then_end(const std::function<void()>& body);

  // ---- The run and its map form ---------------------------------------------
  // The job's map form: the run's values written into `params`, which holds
  // the job's settings; what the job log, the job-trace calls, the backup
  // rows and the script records are handed.
  Map& job_params();
  // Calls `operation` with the map form and takes back into the run what it
  // counted there (a record it could not forward), also when it fails.
  template <class Operation>
  decltype(auto) hand_over(Operation&& operation) {
    struct TakeBack {
      Job& job;
      ~TakeBack() { job.run.take_back(job.params); }
    } take_back{*this};
    return std::forward<Operation>(operation)(job_params());
  }

  // What this run produced and counts.
  JobRun run;
  LocalDB state_store;
  JobLog run_journal;
  RemoteServerRequest remote_request;
  Map params = Map::object();
  // What the load read; a run reads its settings here, not in `params`.
  JobSettings settings;
  std::vector<DestinationSlot> destinations;
  // The job row and its description as the starter read them, if it did.
  std::optional<StoredJob> stored_job;
  LoggerPtr logger;
  // The clock backup names are stamped with (seconds since the epoch).
  std::function<std::time_t()> clock = [] { return std::time(nullptr); };

 protected:
  void info(const std::string& text);
  void warning(const std::string& text);
  void error(const std::string& text);
};

}  // namespace korvex
