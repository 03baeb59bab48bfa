/*
 * Journals the steps of a backup job and delivers the journal to the remote service. Each step
 * method fills ActionType and LogParams in the caller's map and goes through record_step to
 * run_journal, which stores the record, then forwards and prints it as the map's flags ask. The
 * other path, push_unsent_logs_to_server, builds one XML document from stored rows, uploads it and
 * writes the reply's remote ids back. Between these phases the document_ and reply_ members carry
 * what was sent and what was answered, so the phases must run in that order on one object.
 */
#include "run_journal/run_journal.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cloud_calls/cloud_calls.h"
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/files.h"
#include "helper/oneshot.h"
#include "helper/received_xml.h"
#include "helper/utf8.h"
#include "helper/console.h"
#include "helper/log_template.h"
#include "helper/times.h"
#include "run_journal/backup_document.h"

namespace korvex {

namespace {

// Handed to the retry helper together with the method name in both remote calls below.
constexpr const char* kClient = "RemoteServerRequest";

// *size of* a job-parameter value: a byte count as short text.
std::string size_text(const Map& value) {
  // Text is refused rather than parsed, so a size stored as "1024" throws while the number 1024 is
  // formatted.
  if (!value.is_number() || value.is_boolean()) throw Error("a size is not a number: " + value.dump());
  return approximate_size(value.get<double>());
}

// The display name of a destination type code.
std::string destination_name(const Map& destination_type) {
  if (!destination_type.is_number_integer())
    throw Error("no destination name for the type " + destination_type.dump());
  // The name table is keyed by text, so the code 3 is looked up as "3".
  return DESTINATIONS_NAMES.text(std::to_string(destination_type.get<long long>()));
}

}  // namespace

// The logger may stay null, which is why info, debug and error each test it and drop the line
// instead of failing.
JobLog::JobLog() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void JobLog::info(const std::string& text) {
  if (logger) logger->info(text);
}
void JobLog::debug(const std::string& text) {
  if (logger) logger->debug(text);
}
void JobLog::error(const std::string& text) {
  if (logger) logger->error(text);
}

// ---- Record path -----------------------------------------------------------

Map& JobLog::run_journal(Map& record) {
  // Works on the caller's map and returns a reference to it. The member params keeps pointing at
  // that map after the call, so the map must outlive any later use of params.
  return handle_exceptions_of_class_method([&]() -> Map& {
    // Step methods reuse one map for many records, so a fresh key replaces the one of the previous
    // step; a kept key would make two stored records indistinguishable when a reply names them by
    // key.
    record["BackupLogKey"] = random_key();
    // Storing comes first because forwarding needs the BackupLogId and BackupLogParamRecords that
    // this call puts into the map.
    params = &add_log_info_to_state_store(record);
    Map& p = *params;
    // A backup without a BackupRemoteId has nothing to attach a forwarded record to, so its record
    // stays in the store, where a later document upload can pick it up. Printing below does not
    // depend on whether forwarding took place or succeeded.
    if (!truth(required(p, "IsSilentMode")) && p.contains("BackupRemoteId")) send_log_info_to_remote_server(p);
    if (truth(required(p, "IsConsoleMode"))) print_log_job_message(text_of(p.at("ActionType"), "ActionType"), p.at("LogParams"));
    return p;
  });
}

// Stores the record with its values and extends the same map with the resulting row id and value
// rows. BackupId, ActionType, Severity and LogParams must already be set, as well as the
// BackupLogKey that run_journal assigns.
Map& JobLog::add_log_info_to_state_store(Map& record) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    const Map& values = required(record, "LogParams");
    if (!values.is_object()) throw Error(std::string("LogParams is not a map: a ") + values.type_name());
    // A value may hold an address with a key in it (agentKey=, secretKey=):
    // it is stored, and so forwarded and uploaded, masked like a log line.
    Map stored = Map::object();
    for (const auto& [name, value] : values.items()) {
      // A nested list or map has no single text form for a value row, so it is refused before the
      // transaction starts and nothing of the record is stored.
      if (value.is_structured())
        throw Error("the log value " + name + " is neither text, number, boolean nor none");
      // Only text is run through the masking; numbers, booleans and null keep their type.
      stored[name] = value.is_string() ? Map(mask_secrets(value.get_ref<const std::string&>())) : value;
    }
    long long id = 0;
    std::vector<Map> records;
    // The record and its values are stored together or not at all.
    state_store.run_in_transaction([&] {
      // The id of the new log row links the value rows to it, so the two inserts cannot change
      // places.
      id = state_store.add_backup_log(required(record, "BackupId"), required(record, "ActionType"),
                                      required(record, "Severity"), required(record, "BackupLogKey"));
      records = state_store.add_backup_log_params(id, stored);
    });
    // The map is changed only after the transaction has returned, so it never names a row from a
    // callback that threw.
    record["BackupLogId"] = id;
    Map list = Map::array();
    for (Map& r : records) list.push_back(std::move(r));
    record["BackupLogParamRecords"] = std::move(list);
    return record;
  });
}

// Forwards one stored record. A refusal or an exception during the call is counted in CountErrors
// and logged, not raised, so a lost connection does not stop the backup job; a missing or unusable
// field fails earlier, outside that try block.
void JobLog::send_log_info_to_remote_server(Map& record) {
  handle_exceptions_of_class_method([&] {
    // Everything is read and converted before anything is sent. Texts go as
    // UTF-8 (odd bytes, say of a file name, as U+FFFD), as in the document:
    // JSON cannot carry other bytes.
    auto text = [](const Map& value) { return utf8_repaired(value_text(value)); };
    Map entry = Map::object();
    entry["ActionType"] = text(required(record, "ActionType"));
    entry["CreatedTime"] = web_time_stamp(get_time_in_milliseconds());
    entry["Severity"] = whole_number(required(record, "Severity"));
    entry["BackupLogKey"] = text(required(record, "BackupLogKey"));
    Map values = Map::array();
    // Reads the rows add_log_info_to_state_store left in the map, not LogParams, so the masked
    // values are what gets sent.
    for (const Map& pair : required(record, "BackupLogParamRecords")) {
      Map v = Map::object();
      v["ParamName"] = text(pair.at("ParamName"));
      v["ParamValue"] = text(pair.at("ParamValue"));
      values.push_back(std::move(v));
    }
    entry["BackupLogParamRecords"] = std::move(values);
    Map body = Map::object();
    body["BackupId"] = whole_number(required(record, "BackupRemoteId"));
    // The call takes a list of records, so even this single entry is wrapped in one.
    body["BackupLogRecords"] = Map::array({std::move(entry)});

    auto count_failure = [&](const std::string& why) {
      error("sending logs to a remote server has failed - " + why);
      // Counts in the map run_journal last worked on, or in the given record when run_journal has
      // not set params yet.
      Map& counted = params ? *params : record;
      long long errors = 0;
      // A missing or non-numeric count starts at 0, so the first failure stores 1 and a count of 2
      // becomes 3.
      if (counted.contains("CountErrors") && counted.at("CountErrors").is_number()) {
        errors = whole_number(counted.at("CountErrors"));
      }
      counted["CountErrors"] = errors + 1;
    };
    try {
      // The arguments travel as one list in the order the remote method expects: agent key first,
      // then the body.
      Map argument = Map::array({required(record, "AgentKey"), body});
      Map reply = run_function_with_number_attempts_and_timeout(kClient, &RemoteServerRequest::append_log_records,
                                                                "append_log_records", argument);
      if (truth(reply.at("IsSuccess"))) {
        // The log row is marked with the remote id of its backup, not with an id of its own. A
        // failure of this store update is also caught below and counted as a failed sending,
        // although the service has accepted the record.
        state_store.update_backup_log_remote_id(required(record, "BackupLogId"), required(record, "BackupRemoteId"));
      } else {
        count_failure(value_text(reply.at("ErrorMessage")));
      }
    } catch (const std::exception& e) {
      count_failure(e.what());
    }
  });
}

// The wording is chosen by the configured locale and the action type, with the values filled in by
// get_log_action.
void JobLog::print_log_job_message(const std::string& action_type, const Map& values) {
  handle_exceptions_of_class_method(
      [&] { print_color_text(get_log_action(CONFIG.text("Locale"), action_type, values)); });
}

// ---- Backup document -------------------------------------------------------

std::string JobLog::get_backup_logs_as_xml_string(const Map& backup_id) {
  // Besides returning the text, this notes each log row in document_logs_, which
  // acknowledge_document needs after the upload.
  return handle_exceptions_of_class_method([&] {
    info("get backup logs as a xml string");
    std::string text;
    info("get an utc offset");
    const std::string offset = get_utc_offset();
    info("get backup logs and loop them");
    std::vector<DocumentLog> logs;
    for (const Map& log : state_store.get_backup_logs(backup_id)) {
      Map values = Map::array();
      // log_record takes its parameters as one list value, so the fetched rows are moved into a
      // Map array.
      for (Map& v : state_store.get_backup_log_params(log.at("Id"))) values.push_back(std::move(v));
      text += log_record(log, values, offset);
      // The third field tells acknowledge_document to leave the row alone; it is taken from
      // IsForced, with null standing in when the column is absent.
      logs.push_back({whole_number(log.at("Id")), value_text(log.value("BackupLogKey", Map())),
                      truth(log.value("IsForced", Map()))});
    }
    // Replaced only when every row has been rendered, so an exception midway leaves no half-filled
    // list.
    document_logs_ = std::move(logs);
    info("return a backup log string");
    return text;
  });
}

std::string JobLog::get_backup_objects_as_xml_string(const Map& backup_id) {
  return handle_exceptions_of_class_method([&] {
    info("get backup objects as a xml string");
    std::string text;
    const std::string offset = get_utc_offset();
    info("get backup objects and loop them");
    for (const Map& object : state_store.get_backup_objects(backup_id)) {
      Map files = Map::array();
      // File rows hang on the local Id of their object, so they are queried per object and nested
      // in its record.
      for (Map& f : state_store.get_backup_object_files(object.at("Id"))) files.push_back(std::move(f));
      text += object_record(object, files, offset);
    }
    return text;
  });
}

std::string JobLog::get_backup_object_result_as_xml_string(const Map& backup_id) {
  return handle_exceptions_of_class_method([&] {
    info("get backup object result as a xml string");
    std::string text;
    const std::string offset = get_utc_offset();
    info("get backup object results and loop them");
    // Results have no child rows, so each one is rendered directly; no rows give an empty string.
    for (const Map& result : state_store.get_backup_object_results(backup_id))
      text += object_result_record(result, offset);
    return text;
  });
}

std::string JobLog::get_backup_as_xml_string(const Map& backup, const std::string& backup_object_result_str,
                                             const std::string& backup_object_str,
                                             const std::string& backup_log_str) {
  return handle_exceptions_of_class_method([&] {
    info("define a backup as a xml and return it");
    // The current time is used only for a backup without an end of its own.
    return backup_document(backup, backup_object_result_str, backup_object_str, backup_log_str,
                           local_time_text(std::time(nullptr)));
  });
}

// Builds the whole document for one backup, or gives nullopt when the store has no such backup. On
// success document_backup_ and document_logs_ describe exactly what the returned text holds.
std::optional<std::string> JobLog::get_unsent_backup_log_records(const Map& backup_id) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    info("try to get unsent backup logs");
    // Cleared first, so that a failed build or a missing backup cannot leave an earlier document
    // to be acknowledged by mistake.
    document_backup_.reset();
    document_logs_.clear();
    std::string logs = get_backup_logs_as_xml_string(backup_id);
    std::string objects = get_backup_objects_as_xml_string(backup_id);
    std::string results = get_backup_object_result_as_xml_string(backup_id);
    std::optional<Map> backup = state_store.get_backup_by_id(backup_id);
    if (!backup) return std::nullopt;
    std::string document = get_backup_as_xml_string(*backup, results, objects, logs);
    // Set last, once the text exists: acknowledge_document does nothing while this is empty, even
    // if document_logs_ is already filled.
    document_backup_ = std::move(backup);
    return document;
  });
}

// ---- Upload and reply ------------------------------------------------------

void JobLog::update_backup_remote_id(const Map& data) {
  handle_exceptions_of_class_method([&] {
    // The answers to an earlier upload are dropped before the new reply is looked at, so
    // acknowledge_document never mixes two replies.
    reply_backup_id_.reset();
    reply_backup_key_.reset();
    reply_log_keys_.clear();
    // An accepted upload may come back without data. The reply_ fields then stay empty and
    // acknowledge_document looks for the remote id in the store.
    if (data.is_null() || (data.is_string() && data.get<std::string>().empty())) return;
    const std::string text = text_of(data, "the upload reply");
    info("get a xml object from a string");
    const ReceivedXml xml(text, "backup reply");
    // A pugixml node is only a handle into its document, so xml has to stay alive for as long as
    // root and its children are used.
    const pugi::xml_node root = xml.root();

    // Collected in a local list and handed to reply_log_keys_ after the transaction, so an
    // exception in it leaves the member empty.
    std::vector<std::string> named_logs;
    // Every update of one reply lands together or not at all.
    state_store.run_in_transaction([&] {
      info("update a backup remote id by a key");
      // Rows are matched by the keys the document carried, since the service does not know their
      // local ids. A reply lacking either attribute fails before any update.
      std::string backup_remote_id = xml.required_attribute(root, "BackupId");
      std::string backup_key = xml.required_attribute(root, "BackupKey");
      state_store.update_backup_remote_id_by_key(backup_remote_id, backup_key);
      info("set a backup as sent");
      state_store.set_backup_as_sent(backup_key);
      for (pugi::xml_node container : root.children()) {
        // Skips text and comments between elements; elements with other names than the three below
        // are ignored too.
        if (container.type() != pugi::node_element) continue;
        if (is_plain_element(container, "BackupObjectResultResponses")) {
          for (pugi::xml_node item : container.children()) {
            if (item.type() != pugi::node_element) continue;
            info("update a backup object result remote id by a key");
            std::string id = xml.required_attribute(item, "BackupObjectResultId");
            state_store.update_backup_object_result_remote_id_by_key(id, xml.required_attribute(item, "BackupObjectResultKey"));
          }
        } else if (is_plain_element(container, "BackupObjectResponses")) {
          for (pugi::xml_node item : container.children()) {
            if (item.type() != pugi::node_element) continue;
            debug("update a backup object remote id by a key");
            std::string id = xml.required_attribute(item, "BackupObjectId");
            std::string key = xml.required_attribute(item, "BackupObjectKey");
            state_store.update_backup_object_remote_id_by_key(id, key);
            // The files of the object are updated with the same id and key, as the reply has no
            // entries for single files.
            state_store.update_backup_object_file(id, key);
          }
        } else if (is_plain_element(container, "BackupLogResponses")) {
          for (pugi::xml_node item : container.children()) {
            if (item.type() != pugi::node_element) continue;
            debug("update a backup log remote id by a key");
            std::string id = xml.required_attribute(item, "BackupLogId");
            std::string key = xml.required_attribute(item, "BackupLogKey");
            state_store.update_backup_log_remote_id_by_key(id, key);
            named_logs.push_back(key);
          }
        }
      }
      reply_backup_id_ = backup_remote_id;
      reply_backup_key_ = backup_key;
    });
    reply_log_keys_ = std::move(named_logs);
  });
}

// After an accepted upload the service holds every record of the document.
// Records the reply does not name are acknowledged with the backup's remote
// id, like a record forwarded on its own, and the backup is marked sent, so
// the collector of undelivered logs does not upload the same backup forever.
void JobLog::acknowledge_document() {
  if (!document_backup_) return;
  const Map& backup = *document_backup_;
  const std::string key = value_text(backup.at("BackupKey"));
  std::optional<Map> remote_id;
  // The id in the reply counts only when its key names the uploaded backup; an empty
  // reply_backup_key_ compares unequal to any key.
  if (reply_backup_id_ && reply_backup_key_ == key) {
    remote_id = *reply_backup_id_;
  } else {
    // The row in document_backup_ was read before the upload, so the store is asked again for a
    // remote id that this backup may have by now.
    for (const Map& row : state_store.get_backups_by_job_id(backup.at("JobId"))) {
      if (row.value("Id", Map()) == backup.at("Id") && !row.value("RemoteId", Map()).is_null())
        remote_id = row.at("RemoteId");
    }
  }
  state_store.set_backup_as_sent(key);
  // Example: of the logs a, b and c, where a was already acknowledged and the reply names b, only
  // c is updated here.
  for (const DocumentLog& log : document_logs_) {
    if (log.acknowledged) continue;
    if (std::find(reply_log_keys_.begin(), reply_log_keys_.end(), log.key) != reply_log_keys_.end()) continue;
    // Without an id the record cannot be marked, so it is logged and left as it is; the backup
    // itself has already been set as sent above.
    if (!remote_id) {
      error("a log record of an accepted backup has no remote id to be acknowledged with - " + log.key);
      continue;
    }
    state_store.update_backup_log_remote_id(log.id, *remote_id);
  }
}

// Returns true only for an accepted upload; false covers both an unknown backup and a refusal by
// the service. Exceptions pass to the caller, as there is no wrapper around the body.
bool JobLog::push_unsent_logs_to_server(const Map& backup_id, const std::string& agent_key) {
  info("try to push unsent logs to a remote server");
  std::optional<std::string> document = get_unsent_backup_log_records(backup_id);
  if (!document) return false;
  info("send bulk logs to a remote server");
  Map argument = Map::array({agent_key, *document});
  Map reply = run_function_with_number_attempts_and_timeout(kClient, &RemoteServerRequest::upload_job_backup_x,
                                                            "upload_job_backup_x", argument);
  bool accepted = truth(reply.at("IsSuccess"));
  if (accepted) {
    info("try to update a backup remote id");
    // The conditional yields a temporary Map in either case, and binding it to a const reference
    // keeps it alive to the end of the block.
    const Map& data = reply.contains("Data") ? reply.at("Data") : Map();
    // Reply updates and acknowledgements belong together, so both run in one outer transaction.
    // update_backup_remote_id opens its own inside it, which relies on run_in_transaction
    // accepting nested calls. It must run first, because it fills the reply_ fields
    // acknowledge_document reads.
    state_store.run_in_transaction([&] {
      update_backup_remote_id(data);
      acknowledge_document();
    });
  } else {
    error("a try to send a backup log failed: " + value_text(reply.value("ErrorMessage", Map())));
  }
  return accepted;
}

// ---- Step records ----------------------------------------------------------

Map& JobLog::record_step(Map& record, Map log_params) {
  // Replaces the values of the previous step, so nothing from an earlier record leaks into this
  // one.
  record["LogParams"] = std::move(log_params);
  return run_journal(record);
}

// Shows the pattern of the step methods: set the action type, collect the values in a separate
// map, then hand both to record_step. A missing key throws before anything is stored, though
// ActionType has already changed by then.
Map& JobLog::start_backup_log(Map& p) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    info("start a backup log");
    p["ActionType"] = "Job_Start5";
    Map v = Map::object();
    v["BackupType"] = required(p, "BackupType");
    v["JobName"] = required(p, "JobName");
    v["ClientName"] = required(p, "ClientName");
    v["ClientVersion"] = required(p, "ClientVersion");
    v["UserFullName"] = required(p, "UserFullName");
    return record_step(p, std::move(v));
  });
}

Map& JobLog::working_folders_log(Map& p) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_JobWorkingFolders4";
    Map v = Map::object();
    v["BackupFolder"] = required(p, "TempFolder");
    // Free space has to be a byte count; a text such as "10 GB" makes size_text throw.
    v["BackupDriveFreeSpace"] = size_text(required(p, "FreeFolderSpace"));
    v["TempFolder"] = required(p, "TempFolder");
    v["TempDriveFreeSpace"] = size_text(required(p, "FreeFolderSpace"));
    return record_step(p, std::move(v));
  });
}

// The names come from the caller but the size comes from the map, so Size must already belong to
// this backup when the step is recorded.
Map& JobLog::backup_complete_log(Map& p, const Map& db_name, const Map& backup_name) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_BackupDatabaseComplete3";
    Map v = Map::object();
    v["Database"] = db_name;
    v["Backup"] = backup_name;
    v["Size"] = size_text(required(p, "Size"));
    return record_step(p, std::move(v));
  });
}

Map& JobLog::compress_backup_log(Map& p, const Map& file_name) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_CompressDatabaseBackup3";
    Map v = Map::object();
    v["Backup"] = file_name;
    // Both methods are required here, unlike in compress_folder_backup_log, which falls back to a
    // default archiver.
    v["ArchiveEngine"] = required(p, "CompressionMethod");
    v["ArchiveEncryption"] = required(p, "EncryptionMethod");
    return record_step(p, std::move(v));
  });
}

Map& JobLog::compress_backup_complete_log(Map& p, const Map& db_name) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_CompressDatabaseBackupCompleted2";
    Map v = Map::object();
    v["Database"] = db_name;
    // Volumes carries the archive size as text, not a number of volumes.
    v["Volumes"] = size_text(required(p, "ArchiveSize"));
    return record_step(p, std::move(v));
  });
}

Map& JobLog::open_destination_connection_log(Map& p, const Map& destination_path, const Map& destination_type) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Dst_OpenConnection2";
    Map v = Map::object();
    // The type code is turned into its display name before storing, so an unusable type throws and
    // no record is written.
    v["Destination"] = destination_name(destination_type);
    v["Configuration"] = destination_path;
    return record_step(p, std::move(v));
  });
}

// The job map comes second here, while the other step methods take it first. All four parameters
// are Map references, so swapped arguments can still compile.
Map& JobLog::send_files_to_destination_log(const Map& compressed_backup_name, Map& p, const Map& destination_path,
                                           const Map& destination_type) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Dst_SendFilesToDestination3";
    Map v = Map::object();
    v["ObjectName"] = compressed_backup_name;
    v["Destination"] = destination_name(destination_type);
    v["Configuration"] = destination_path;
    return record_step(p, std::move(v));
  });
}

// Both values are stored just as the caller passes them, so they must be plain values: a list or
// map is refused when the record is stored. Each call adds a new record and does not update the
// previous one.
Map& JobLog::progress_send_files_to_destination_log(Map& p, const Map& progress_upload,
                                                    const Map& uploaded_file_speed) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Dst_SendFilesToDestinationProgress";
    Map v = Map::object();
    v["ProgressUpload"] = progress_upload;
    v["Speed"] = uploaded_file_speed;
    return record_step(p, std::move(v));
  });
}

Map& JobLog::close_connection_destination_log(Map& p, const Map& destination_path, const Map& destination_type) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Dst_CloseConnection2";
    Map v = Map::object();
    // Uses the same name lookup as the opening step, so both records show the destination alike.
    v["Destination"] = destination_name(destination_type);
    v["Configuration"] = destination_path;
    return record_step(p, std::move(v));
  });
}

Map& JobLog::cleanup_run_journal(Map& p) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Cln_CleanupJob1";
    Map v = Map::object();
    v["JobName"] = required(p, "JobName");
    return record_step(p, std::move(v));
  });
}

// Records only which job failed; the error text itself goes into a separate record through
// send_error_log.
Map& JobLog::job_finished_with_error_log(Map& p) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_FinishedWithErrors1";
    Map v = Map::object();
    v["JobName"] = required(p, "JobName");
    return record_step(p, std::move(v));
  });
}

Map& JobLog::send_error_log(Map& p, const std::string& error_text) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_RunError1";
    Map v = Map::object();
    // Error texts can quote addresses with keys in them; they are masked on the way into the store
    // like other text values.
    v["Error"] = error_text;
    return record_step(p, std::move(v));
  });
}

Map& JobLog::folder_backup_log(Map& p, const Map& folder) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_BackupFolder2";
    Map v = Map::object();
    v["Folder"] = folder;
    v["Path"] = required(p, "PathToBackup");
    return record_step(p, std::move(v));
  });
}

// Names the archiver the job itself chose (its compression method), "Zip"
// when it chose none: a folder archive is not always a zip.
Map& JobLog::compress_folder_backup_log(Map& p) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_CompressFolderBackup2";
    Map v = Map::object();
    const Map method = p.is_object() && p.contains("CompressionMethod") ? p.at("CompressionMethod") : Map();
    // A CompressionMethod that is missing, null, not text or empty gives "Zip"; any other text is
    // recorded unchanged.
    v["ArchiveEngine"] = method.is_string() && !method.get<std::string>().empty() ? method : Map("Zip");
    v["Path"] = required(p, "PathToBackup");
    return record_step(p, std::move(v));
  });
}

// Takes the same values as start_backup_log except BackupType, so the map of an upkeep task does
// not need that key.
Map& JobLog::start_upkeep_task_log(Map& p) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    p["ActionType"] = "Job_MaintenanceStart4";
    Map v = Map::object();
    v["JobName"] = required(p, "JobName");
    v["ClientName"] = required(p, "ClientName");
    v["ClientVersion"] = required(p, "ClientVersion");
    v["UserFullName"] = required(p, "UserFullName");
    return record_step(p, std::move(v));
  });
}

}  // namespace korvex
