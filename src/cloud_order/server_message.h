// ServerMessage: how the agent takes its orders from Korvex Cloud. One poll
// step asks the web service whether messages wait, fetches them and hands the
// batch to a child process; the batch takes each message up once (a claim in
// the MessageProcess registry), runs its handler and answers it.
//
// Processes, not threads: a batch leads its own process group, handles the
// messages of the synchronous types one after another and starts every other
// message in a child process that leads a process group of its own. A batch
// waits for its message processes before it ends; the poll step never waits
// for a batch but reaps the ones that have ended.
//
// Operations marked "wrapped" log an ordinary failure at error level and
// raise it again as a plain Error with the same text.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "cloud_calls/cloud_calls.h"
#include "cloud_order/received_destinations.h"
#include "definitions/values.h"
#include "destinations/destination_driver.h"
#include "helper/logger.h"
#include "helper/process.h"
#include "state_store/local_db.h"

namespace pugi {
class xml_node;
}

namespace korvex {

// The answer of a handler: {IsSuccess true, Message "", Error null}.
Map success_reply();
// {IsSuccess false, Message text, Error text}.
Map failure_reply(const std::string& text);

// One backup of a restore chain, as get_backups yields it.
struct RestoreEntry {
  Map connection;                        // the Connection row of JobCredentialsId
  DestinationPtr destination_instance;   // addresses `folder` at the destination
  std::string file_name;                 // the object's first stored file
  std::vector<std::string> file_names;   // every stored file: file_name, then further parts
  std::string folder;                    // the destination folder of the files
  std::string object_name;               // the database the backup was taken from
  long long object_type = 0;             // BACKUP_TYPES: full 1, differential 2, log 3
  std::string working_dir;               // the agent's working folder, ending with "/"
};

class ServerMessage {
 public:
  // Wrapped. Builds its own LocalDB (no connection held) and web client and
  // takes the process's logger (null while the log file does not exist).
  ServerMessage();

  // A message handler: takes the message's parameter map.
  using Handler = void (ServerMessage::*)(const Map& message);

  // ---- Poll step -----------------------------------------------------------
  // Wrapped. One poll: no active agent clears the stored polling parameters;
  // a quick check that does not succeed logs "a request is not success" and
  // clears them; waiting messages are fetched and started as a batch process;
  // RequestParameters of the quick check are stored and confirmed. Fails on a
  // one-shot call that raises, a successful quick check without Data or
  // HasMessages, a database error, or a failure to start the batch.
  void pin_remote_server();
  // Wrapped. The fetch reply (GetSimple) for the stored agent's key; `params`
  // is not used. Fails when there is no agent row.
  Map get_messages_from_remote_server(const Map& params = nullptr);
  // Wrapped. Stores now + CheckDuration ms as local "%Y-%m-%d %H:%M:%S" (the
  // fraction dropped) with CheckInterval as received, then confirms the six
  // values through the one-shot call; the confirmation's reply is not read.
  // Fails, storing nothing, on a missing member or a CheckDuration that is not
  // a whole number or leaves the calendar.
  void handle_request_params(const Map& params, const Map& current_agent, const Map& remote_server_data);

  // ---- Batch ---------------------------------------------------------------
  // Wrapped; the body of a batch process. Sorts Data.Messages of the fetch
  // reply by CreatedDateUtc as received (stable) and handles each message:
  // one whose MessageType is received as the integer of a synchronous type
  // here, every other one in a child process. A message lacking MessageId,
  // MessageType or CreatedDateUtc, holding one that cannot be read
  // (JsonReading), or whose sort key is of another kind than most of the
  // batch's, is logged and set aside alone. Fails on a reply without
  // Data.Messages or a failure to start a child.
  void handle_cloud_orders(const Map& messages);
  // Not wrapped; never raises an ordinary failure. Handles one message once:
  // only the process whose claim of the MessageId succeeds goes on, looks the
  // handler up and calls it with the parameter map (MessageId, the members of
  // the Data object, MessageType and CreatedDateUtc from the message where
  // Data lacks them). A type without a handler, or with a fraction (1.5), is
  // answered with its own Data. A message holding a value that cannot be read
  // is answered as failed, naming that.
  // A failure is logged by its text alone; a claimed message that no answer
  // has reached yet gets one failure answer, unless its type is never answered.
  void handle_message(const Map& message);

  // ---- Dispatch and replies ------------------------------------------------
  // Wrapped. The handler of a message type code, or nullptr (logged at info
  // level) for a code without one.
  Handler get_message_handler_by_message_type(long long message_type);
  // Wrapped. Answers a message through SendMessage when the agent row exists
  // and is active (else logs and sends nothing): MessageId as an integer,
  // MessageType and CreatedDateUtc of `message`, and MessageData, the
  // encoder's default text of `data` (of message's Data when `data` is null),
  // "" for the empty text. The send's reply is not read. Fails on a missing
  // member, a MessageId or MessageType that is not a whole number, or data
  // that cannot be encoded.
  void mark_message_as_read(const Map& message, const Map& data = nullptr);

  // ---- Handlers ------------------------------------------------------------
  // Each takes the parameter map. save_job and test_destination are not
  // wrapped; every other handler is.
  void save_job(const Map& message);
  void delete_job(const Map& message);
  void run_job(const Map& message);
  void cancel_job(const Map& message);
  void save_destination(const Map& message);
  void test_destination(const Map& message);
  void check_temp_folder(const Map& message);
  void save_job_credential(const Map& message);
  void upgrade_app(const Map& message);
  void update_user_profile(const Map& message);
  void download_backup(const Map& message);
  void cancel_download(const Map& message);
  void download_folder_backup(const Map& message);
  void restore_backup(const Map& message);
  void cancel_restore_backup(const Map& message);
  void cancel_process(const Map& message);
  // Cancellations (cancel_messages.cpp). cancel_restore_backup reads the
  // RESTORE_BACKUP row whose MessageParam is the RestoreId, answers success,
  // and with an agent row kills the row's process group (identity checked),
  // removes the restore's private folder and, when the row has an object,
  // sends EndRestore CANCELED. cancel_download answers first, then does the
  // same with the DOWNLOAD_BACKUP or DOWNLOAD_FOLDER_BACKUP row of the
  // DownloadId and sends EndDownload FAILED. cancel_job answers, checks both
  // backup rows (BackupId and the inner Data's BackupId), sends CancelMessage
  // and, when accepted, kills the RUN_JOB process of the inner MessageId and
  // ends its job as failed. cancel_process only answers. A missing key, an id
  // that is no whole number or a Data that is no JSON object fails the step.
  void activate_logging(const Map& message);
  void deactivate_logging(const Map& message);
  void upload_logs(const Map& message);
  void update_agent_configuration(const Map& message);

  // ---- Restore (restore_messages.cpp) ----------------------------------------
  // restore_backup: the agent check; the list of get_backups sorted by
  // ObjectType (stable); the answer (success when the list holds entries,
  // else "failed to restore a backup - not enough data for a restore");
  // BeginRestore; then per file, in a private 0700 folder of the working
  // folder named by the RestoreId: the MessageProcess row, the fetch of every
  // stored file, the extraction and the database restore, each step traced.
  // A file that cannot be restored ends the restore with EndRestore FAILED;
  // every restore that got a RestoreId ends with exactly one EndRestore.

  // Never raises. The restore chain of the message's BackupObjectId from
  // GetBackupsForRestoreEx, one entry per backup in the reply's order, or the
  // empty list when any backup of it cannot be made an entry (a chain is
  // restored whole or not at all): no connection for JobCredentialsId, ids
  // that are not whole numbers, settings that cannot be built, a failed
  // reply, a Data that is not a list, a missing key or empty list, a
  // FileName that is not a bare name with a non-empty part before its first
  // ".", an ObjectType outside 1-3, a destination type without a class.
  std::vector<RestoreEntry> get_backups(const Map& message, const Map& agent);
  // Wrapped. Whether working_dir + file_name is a regular file (not a link).
  bool check_if_backup_was_downloaded(const std::string& file_name, const std::string& working_dir);
  // Wrapped; never raises an ordinary failure. Extracts the fetched archives
  // working_dir + each of file_names (the parts of a split object in order,
  // joined into one dump) into working_dir + the part of file_names[0] before
  // its first ".", removed first, with the message's ArchivesPassword on 7z's
  // standard input. None on success, else the failure's text.
  std::optional<std::string> uncompress_backup(const Map& message, const std::vector<std::string>& file_names,
                                               const std::string& working_dir);

  // ---- Destinations, shared with save_job -----------------------------------
  // Wrapped. Reads the map's Destinations (DestinationId, DestinationType,
  // AccessInfo required; ids and types whole numbers; AccessInfo well-formed
  // XML) and asks the web service for the token information of each Google
  // Drive, OneDrive or OneDrive for Business entry without a token. Writes
  // nothing: call it before a transaction opens. A token request that fails is
  // logged and leaves that entry without token information. Fails naming the
  // missing key or the bad entry, or when a token is due and no agent exists.
  ReceivedDestinations read_destinations(const Map& message);
  // Wrapped. Stores the destinations with their token information (in the
  // stored-password form) and drops the job's links to the destinations the
  // list no longer names. Joins the caller's transaction; no network.
  void store_destinations(const ReceivedDestinations& destinations, const Map& job_id);
  // Wrapped. Drops job_id's link to each destination linked to it whose id the
  // list (whole numbers, or text holding one) lacks; a destination no other
  // job links goes too.
  void delete_absent_destinations(const Map& destinations_from_server, const Map& job_id);
  // Wrapped. Inserts or updates the job's link to each entry's DestinationId
  // with its Configuration (null when absent) and Ord (0 when absent). Fails
  // on a missing DestinationId or an id or Ord that is not a whole number.
  void save_job_destination(const Map& job_destinations, const Map& job_id);

  // ---- Jobs and schedules (job_messages.cpp, job_schedule.cpp) --------------
  // save_job: triggers, schedule rows, job row, destinations and links in one
  // transaction (the destinations' access texts read and their tokens fetched
  // before it opens), each step when its key is present; answers success, or
  // failure with the first error's text and nothing written.
  // delete_job: the job row, its schedule rows and links (JobId), and the
  // credentials row (JobCredentialsId), each when given and not null; answers.
  // run_job: runs the job in a child process that leads its own process group
  // and names itself in the message's registry row; the batch waits for it.
  // The job answers once after loading its settings; a job that fails to start
  // before that is answered with the failure's text.
  // Wrapped. Replaces the job's triggers when the map has JobTriggers, then
  // its schedule rows, then writes the job row. Fails with "missing key: <k>"
  // when a column of the job row is missing, before anything is written.
  void add_job(const Map& message);
  // Wrapped. IsScheduled false (by truth value): removes the job's schedule
  // rows. Otherwise reads ScheduleInfo and replaces the job's rows with one
  // per enabled kind. Fails, writing nothing, on a schedule that cannot be read.
  void handle_job_schedule(const Map& message);
  // Wrapped. {schedules [{type, interval}], begin_at, end_at, business_days,
  // start_at (ms)} of the schedule's root element. Fails on a missing StartAt
  // or one not in "%m/%d/%Y %H:%M:%S", a BusinessDay without DayOfWeek, a
  // window Interval without BeginAt or EndAt, and an enabled kind whose
  // Interval is not a whole number of minutes above 0 (the text names the kind).
  Map parse_job_schedule_settings(const pugi::xml_node& schedule_settings);
  // Wrapped. The first of start_at + k * interval minutes (k >= 0) strictly
  // after the current second. Fails for an interval of 0 or less.
  long long get_job_schedule_start_date(const Map& start_at, const Map& interval);

  LocalDB state_store;
  RemoteServerRequest remote_request;
  LoggerPtr logger;

 private:
  // The agent row's IsActive equals 1 (true counts as 1).
  static bool is_active_agent(const Map& agent);
  void info(const std::string& text, std::source_location loc = std::source_location::current());
  void warning(const std::string& text, std::source_location loc = std::source_location::current());
  void error(const std::string& text, std::source_location loc = std::source_location::current());
  // The body of download_folder_backup (whole_object false: the one stored
  // file) and download_backup (true: every part of a split object, joined).
  void download_stored_backup(const Map& message, bool whole_object);
  // Kills the process group that a registry row names, only while its leader
  // is the recorded agent process, and waits a moment for the group to end;
  // false (after a warning) when nothing was killed.
  bool stop_message_process(const Map& row);
  // Removes the private folders "<name>.XXXXXX" that killed work left in the
  // working folder; a failure is a warning.
  void remove_killed_work_folder(const std::string& name);
  // Reaps the batch processes that have ended.
  void reap_batches();

  std::vector<ChildProcess> batches_;  // started by this object, not yet reaped
  long long replies_sent_ = 0;         // SendMessage calls made by this process's copy
};

}  // namespace korvex
