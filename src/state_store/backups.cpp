// Backups with their log records, objects, object files and object results.
#include <unistd.h>

#include "definitions/definitions.h"
#include "state_store/internal.h"
#include "state_store/local_db.h"

namespace korvex {

using namespace state_store_detail;

namespace {

long long backup_type_code(const char* name) { return to_integer(BACKUP_TYPES[name]); }

}  // namespace

// ---- Backups -------------------------------------------------------------------

Map LocalDB::add_backup(const Map& params) {
  return handle_exceptions_of_class_method([&] {
    const std::string key = random_key();
    const std::string start = now_text();
    if (!params.is_array() || params.size() != 3)
      throw Error("a backup opens with exactly three values: job id, backup type and message id");
    // Pid with its start time tells the log collector and the update check
    // whether the job still runs (a reused id has another start time).
    _execute(
        "INSERT INTO Backup (JobId, BackupType, StartTime, BackupKey, BackupStatus, MessageId, Pid, PidStartTime) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        Map::array({params[0], params[1], start, key, 1, params[2], static_cast<long long>(::getpid()),
                    recorded_start_time(::getpid())}));
    Map result = Map::object();
    result["BackupLastRowId"] = last_row_id();
    result["BackupKey"] = key;
    result["BackupDateTime"] = start;
    return result;
  });
}

void LocalDB::end_backup(const Map& backup_id, const Map& is_success) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(backup_id);
    _execute("UPDATE Backup SET IsSuccess = ?, EndTime = ? WHERE Id = ?",
             Map::array({truth(is_success) ? 1 : 0, now_text(), id}));
  });
}

void LocalDB::set_backup_outcome(const Map& backup_id, const Map& is_success) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(backup_id);
    _execute("UPDATE Backup SET IsSuccess = ? WHERE Id = ?", Map::array({truth(is_success) ? 1 : 0, id}));
  });
}

void LocalDB::update_backup_end_time(const Map& backup_id) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(backup_id);
    _execute("UPDATE Backup SET EndTime = ? WHERE Id = ?", Map::array({now_text(), id}));
  });
}

void LocalDB::update_backup_size(const Map& backup_id, const Map& backup_size) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(backup_id);
    _execute("UPDATE Backup SET Size = ? WHERE Id = ?", Map::array({to_integer(backup_size), id}));
  });
}

void LocalDB::update_backup_archive_size(const Map& backup_id, const Map& backup_archive_size) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(backup_id);
    _execute("UPDATE Backup SET ArchiveSize = ? WHERE Id = ?", Map::array({to_integer(backup_archive_size), id}));
  });
}

void LocalDB::update_backup_remote_id(const Map& backup_id, const Map& remote_id) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(backup_id);
    _execute("UPDATE Backup SET RemoteId = ? WHERE Id = ?", Map::array({to_integer(remote_id), id}));
  });
}

void LocalDB::update_backup_remote_id_by_key(const Map& remote_id, const Map& key) {
  handle_exceptions_of_class_method([&] {
    _execute("UPDATE Backup SET RemoteId = ? WHERE BackupKey = ?", Map::array({to_integer(remote_id), to_text(key)}));
  });
}

void LocalDB::update_backup_as_sent(const Map& backup_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("UPDATE Backup SET IsSent = 1 WHERE Id = ?", Map::array({backup_id})); });
}

void LocalDB::set_backup_as_sent(const Map& backup_key) {
  handle_exceptions_of_class_method(
      [&] { _execute("UPDATE Backup SET IsSent = 1 WHERE BackupKey = ?", Map::array({backup_key})); });
}

std::optional<Map> LocalDB::get_backup_by_id(const Map& backup_id) {
  return handle_exceptions_of_class_method([&] {
    return first_row(
        "SELECT b.Id AS Id, b.JobId AS JobId, b.BackupType AS BackupType, b.IsSuccess AS IsSuccess, "
        "b.Size AS Size, b.ArchiveSize AS ArchiveSize, b.StartTime AS StartTime, b.EndTime AS EndTime, "
        "b.BackupStatus AS BackupStatus, b.BackupKey AS BackupKey, b.Mode AS Mode, "
        "j.JobCredentialsId AS JobCredentialsId, b.MessageId AS MessageId "
        "FROM Backup b LEFT JOIN Job j ON j.JobId = b.JobId WHERE b.Id = ?",
        Map::array({to_integer(backup_id)}));
  });
}

std::optional<Map> LocalDB::get_backup_by_remote_id(const Map& backup_id) {
  return handle_exceptions_of_class_method([&] {
    return first_row("SELECT * FROM Backup WHERE RemoteId = ?", Map::array({to_integer(backup_id)}));
  });
}

std::vector<Map> LocalDB::get_backups_by_job_id(const Map& job_id) {
  return handle_exceptions_of_class_method(
      [&] { return _fetchall("SELECT * FROM Backup WHERE JobId = ?", Map::array({to_integer(job_id)})); });
}

std::vector<Map> LocalDB::get_lost_backups() {
  return handle_exceptions_of_class_method(
      [&] { return _fetchall("SELECT Id, Pid, PidStartTime FROM Backup WHERE EndTime IS NULL"); });
}

std::optional<Map> LocalDB::get_last_full_backup(const Map& job_id, const Map& db_name) {
  return handle_exceptions_of_class_method([&] {
    return first_row(
        "SELECT bf.FileName AS FileName, bo.Id AS Id FROM Job j "
        "INNER JOIN Backup b ON b.JobId = j.JobId INNER JOIN BackupObject bo ON bo.BackupId = b.Id "
        "INNER JOIN BackupObjectFile bf ON bo.Id = bf.BackupObjectId "
        "WHERE j.JobId = ? AND bo.ObjectType = ? AND bo.ObjectName = ? ORDER BY bf.Id DESC LIMIT 1",
        Map::array({job_id, backup_type_code(FULL_BACKUP_CONST), db_name}));
  });
}

std::optional<std::vector<Map>> LocalDB::get_last_incremental_backups(const Map& last_full_backup_id) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::vector<Map>> {
    auto rows = _fetchall(
        "SELECT bf.FileName AS FileName FROM BackupObject bo "
        "INNER JOIN BackupObjectFile bf ON bf.BackupObjectId = bo.Id "
        "WHERE bo.ObjectType = ? AND bo.Id >= ? ORDER BY bo.Id ASC",
        Map::array({backup_type_code(DIFFERENTIAL_BACKUP_CONST), last_full_backup_id}));
    if (rows.empty()) return std::nullopt;
    return rows;
  });
}

void LocalDB::delete_backup_by_job_id(const Map& job_id) {
  handle_exceptions_of_class_method([&] {
    for (const Map& backup : get_backups_by_job_id(job_id)) clean_backup_logs(backup["Id"]);
  });
}

void LocalDB::delete_backup(const Map& backup_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM Backup WHERE Id = ? AND RemoteId IS NOT NULL", Map::array({backup_id})); });
}

void LocalDB::delete_backup_local_file(const Map& backup_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM BackupLocalFile WHERE BackupId = ?", Map::array({backup_id})); });
}

// ---- Backup log records -----------------------------------------------------------

long long LocalDB::add_backup_log(const Map& backup_id, const Map& action_type, const Map& severity,
                                  const Map& uud) {
  return handle_exceptions_of_class_method([&] {
    _execute(
        "INSERT INTO BackupLog (BackupId, ActionType, CreatedDate, Severity, IsForced, BackupLogKey) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        Map::array({backup_id, action_type, now_text(), severity, 0, to_text(uud)}));
    return last_row_id();
  });
}

std::vector<Map> LocalDB::add_backup_log_params(const Map& backup_log_id, const Map& params) {
  return handle_exceptions_of_class_method([&] {
    if (!params.is_object()) throw Error("log parameters must be a map of names to values");
    std::vector<Map> pairs;
    run_in_transaction([&] {
      for (auto it = params.begin(); it != params.end(); ++it) {
        _execute("INSERT INTO BackupLogParam (BackupLogId, ParamName, ParamValue) VALUES (?, ?, ?)",
                 Map::array({backup_log_id, it.key(), it.value()}));
        Map pair = Map::object();
        pair["ParamName"] = it.key();
        pair["ParamValue"] = to_text(it.value());
        pairs.push_back(std::move(pair));
      }
    });
    return pairs;
  });
}

void LocalDB::update_backup_log_remote_id(const Map& backup_log_key, const Map& remote_id) {
  handle_exceptions_of_class_method([&] {
    _execute("UPDATE BackupLog SET RemoteId = ?, IsForced = 1 WHERE Id = ?",
             Map::array({to_integer(remote_id), backup_log_key}));
  });
}

void LocalDB::update_backup_log_remote_id_by_key(const Map& remote_id, const Map& key) {
  handle_exceptions_of_class_method([&] {
    _execute("UPDATE BackupLog SET RemoteId = ?, IsForced = 1 WHERE BackupLogKey = ?",
             Map::array({to_integer(remote_id), to_text(key)}));
  });
}

std::vector<Map> LocalDB::get_backup_logs(const Map& backup_id) {
  return handle_exceptions_of_class_method([&] {
    return _fetchall(
        "SELECT Id, RemoteId, BackupId, ActionType, CreatedDate, Severity, BackupLogKey, IsForced, Filled "
        "FROM BackupLog WHERE BackupId = ? ORDER BY Id ASC",
        Map::array({to_integer(backup_id)}));
  });
}

std::vector<Map> LocalDB::get_backup_log_params(const Map& backup_log_id) {
  return handle_exceptions_of_class_method([&] {
    return _fetchall(
        "SELECT Id, BackupLogId, ParamName, ParamValue FROM BackupLogParam WHERE BackupLogId = ? ORDER BY Id ASC",
        Map::array({to_integer(backup_log_id)}));
  });
}

bool LocalDB::are_there_unsent_logs_for_backup_with_id(const Map& backup_id) {
  return handle_exceptions_of_class_method([&] {
    return !_fetchall("SELECT Id FROM BackupLog WHERE IsForced = 0 AND BackupId = ? LIMIT 1",
                      Map::array({to_integer(backup_id)}))
                .empty();
  });
}

std::vector<Map> LocalDB::get_unsent_backup_logs() {
  return handle_exceptions_of_class_method([&] {
    // Three indexed look-ups instead of one scan of every backup ever made:
    // still open, not marked sent ('FALSE' is what old SQLite releases stored
    // for the default), or holding an unacknowledged record.
    return _fetchall(
        "SELECT Id, RemoteId, Pid, PidStartTime FROM Backup WHERE EndTime IS NULL "
        "UNION SELECT Id, RemoteId, Pid, PidStartTime FROM Backup WHERE IsSent IN (0, 'FALSE') "
        "UNION SELECT b.Id, b.RemoteId, b.Pid, b.PidStartTime FROM BackupLog bl "
        "INNER JOIN Backup b ON b.Id = bl.BackupId WHERE bl.IsForced = 0");
  });
}

void LocalDB::clean_backup_logs(const Map& /*backup_id*/) {
  handle_exceptions_of_class_method([] {});
}

void LocalDB::delete_backup_log(const Map& backup_id) {
  handle_exceptions_of_class_method([&] {
    const char* acknowledged = "BackupId = ? AND RemoteId IS NOT NULL AND RemoteId != ''";
    auto rows = _fetchall(std::string("SELECT Id FROM BackupLog WHERE ") + acknowledged, Map::array({backup_id}));
    if (rows.empty()) return;
    _execute(std::string("DELETE FROM BackupLog WHERE ") + acknowledged, Map::array({backup_id}));
    for (const Map& row : rows) delete_backup_log_param(to_integer(row["Id"]));
  });
}

void LocalDB::delete_backup_log_param(const Map& backup_log_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM BackupLogParam WHERE BackupLogId = ?", Map::array({backup_log_id})); });
}

// ---- Backup objects, object files and object results ---------------------------

Map LocalDB::add_backup_object(const Map& params, const Map& destination_id, const Map& destination_path) {
  return handle_exceptions_of_class_method([&] {
    const std::string key = random_key();
    const std::string name = to_text(required(params, "ObjectName"));
    const std::string hash = sha256_hex(name);
    const std::string when = now_text();
    const Map remote_id = params.contains("BackupRemoteId") ? Map(to_integer(params["BackupRemoteId"])) : Map(nullptr);
    const long long backup_id = to_integer(required(params, "BackupId"));
    const long long destination = to_integer(destination_id);
    const Map object_type = BACKUP_TYPES[text_of(required(params, "BackupType"), "BackupType")];
    const bool success = to_integer(required(params, "CountErrors")) == 0;
    const long long size = params.contains("Size") ? to_integer(params["Size"]) : 0;
    const long long archive_size = params.contains("ArchiveSize") ? to_integer(params["ArchiveSize"]) : 0;
    _execute(
        "INSERT INTO BackupObject (RemoteId, BackupId, DestinationId, ObjectType, ObjectName, ObjectNameHash, "
        "BackupDate, IsSuccess, Folder, Size, ArchiveSize, BackupObjectKey) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        Map::array({remote_id, backup_id, destination, object_type, name, hash, when, success, destination_path, size,
                    archive_size, key}));
    Map result = Map::object();
    result["BackupObjectId"] = last_row_id();
    result["BackupObjectKey"] = key;
    return result;
  });
}

void LocalDB::add_backup_object_file(const Map& backup_id, const Map& file_name) {
  handle_exceptions_of_class_method([&] {
    _execute("INSERT INTO BackupObjectFile (BackupObjectId, FileName, Exist) VALUES (?, ?, ?)",
             Map::array({to_integer(backup_id), file_name, 1}));
  });
}

void LocalDB::add_backup_object_result(const Map& params) {
  handle_exceptions_of_class_method([&] {
    const long long remote_id = to_integer(required(params, "BackupRemoteId"));
    const long long backup_id = to_integer(required(params, "BackupId"));
    Map values = Map::array({remote_id, backup_id});
    for (const char* key : {"ObjectType", "ObjectName", "BackupAt", "IsSuccess", "Status", "BackupObjectResultKey",
                            "FullObjectName"})
      values.push_back(required(params, key));
    _execute(
        "INSERT INTO BackupObjectResult (RemoteId, BackupId, ObjectType, ObjectName, BackupAt, IsSuccess, "
        "ObjectStatus, BackupObjectResultKey, FullObjectName) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
  });
}

void LocalDB::update_backup_object_file(const Map& out_id, const Map& backup_object_key) {
  handle_exceptions_of_class_method([&] {
    _execute(
        "UPDATE BackupObjectFile SET OutId = ? WHERE BackupObjectId IN "
        "(SELECT Id FROM BackupObject WHERE BackupObjectKey = ?)",
        Map::array({out_id, backup_object_key}));
  });
}

void LocalDB::update_backup_object_remote_id_by_key(const Map& remote_id, const Map& key) {
  handle_exceptions_of_class_method([&] {
    _execute("UPDATE BackupObject SET RemoteId = ? WHERE BackupObjectKey = ?",
             Map::array({to_integer(remote_id), to_text(key)}));
  });
}

void LocalDB::update_backup_object_result_remote_id_by_key(const Map& remote_id, const Map& key) {
  handle_exceptions_of_class_method([&] {
    _execute("UPDATE BackupObjectResult SET RemoteId = ? WHERE BackupObjectResultKey = ?",
             Map::array({to_integer(remote_id), to_text(key)}));
  });
}

std::vector<Map> LocalDB::get_backup_object_results(const Map& backup_id) {
  return handle_exceptions_of_class_method([&] {
    return _fetchall(
        "SELECT Id, RemoteId, BackupId, ObjectType, ObjectName, BackupAt, IsSuccess, ObjectStatus, "
        "BackupObjectResultKey, FullObjectName FROM BackupObjectResult WHERE BackupId = ? ORDER BY Id ASC",
        Map::array({to_integer(backup_id)}));
  });
}

std::vector<Map> LocalDB::get_backup_objects(const Map& backup_id) {
  return handle_exceptions_of_class_method([&] {
    return _fetchall(
        "SELECT Id, RemoteId, BackupId, DestinationId, ObjectType, ObjectName, ObjectNameHash, BackupDate, "
        "IsSuccess, Folder, Size, ArchiveSize, BackupObjectKey FROM BackupObject WHERE BackupId = ? ORDER BY Id ASC",
        Map::array({to_integer(backup_id)}));
  });
}

std::vector<Map> LocalDB::get_backup_object_files(const Map& backup_object_id) {
  return handle_exceptions_of_class_method([&] {
    return _fetchall(
        "SELECT Id, BackupObjectId, FileName, Exist, OutId FROM BackupObjectFile WHERE BackupObjectId = ? "
        "ORDER BY Id ASC",
        Map::array({to_integer(backup_object_id)}));
  });
}

std::optional<Map> LocalDB::get_backup_object_file_by_out_id(const Map& backup_object_id) {
  return handle_exceptions_of_class_method([&] {
    return open_secrets(first_row(
        "SELECT bo.DestinationId AS DestinationId, bo.ObjectType AS ObjectType, bo.ObjectName AS ObjectName, "
        "bo.IsSuccess AS IsSuccess, bo.Folder AS Folder, bl.FileName AS FileName, bl.Exist AS Exist, "
        "j.JobInfo AS JobInfo, d.DestinationId AS DestinationId, d.DestinationType AS DestinationType, "
        "d.AccessInfo AS AccessInfo, d.DestinationSettings AS DestinationSettings, b.Size AS Size, "
        "b.ArchiveSize AS ArchiveSize, d.DestinationName AS DestinationName, d.AccessTokenInfo AS AccessTokenInfo "
        "FROM BackupObjectFile bl INNER JOIN BackupObject bo ON bo.Id = bl.BackupObjectId "
        "INNER JOIN Backup b ON b.Id = bo.BackupId INNER JOIN Destination d ON bo.DestinationId = d.DestinationId "
        "INNER JOIN Job j ON b.JobId = j.JobId WHERE bl.OutId = ?",
        Map::array({to_integer(backup_object_id)})));
  });
}

bool LocalDB::is_backup_object_file_exist(const Map& backup_name) {
  return handle_exceptions_of_class_method([&] {
    return !_fetchall("SELECT Id FROM BackupObjectFile WHERE FileName = ?", Map::array({backup_name})).empty();
  });
}

std::vector<Map> LocalDB::get_backup_object_by_backup_id(const Map& backup_id) {
  return handle_exceptions_of_class_method(
      [&] { return _fetchall("SELECT * FROM BackupObject WHERE BackupId = ?", Map::array({backup_id})); });
}

void LocalDB::delete_backup_object(const Map& backup_id) {
  handle_exceptions_of_class_method([&] {
    const char* acknowledged = "BackupId = ? AND RemoteId IS NOT NULL AND RemoteId != ''";
    auto rows = _fetchall(std::string("SELECT Id FROM BackupObject WHERE ") + acknowledged, Map::array({backup_id}));
    if (rows.empty()) return;
    _execute(std::string("DELETE FROM BackupObject WHERE ") + acknowledged, Map::array({backup_id}));
    for (const Map& row : rows) delete_backup_object_file(to_integer(row["Id"]));
  });
}

void LocalDB::delete_backup_object_file(const Map& backup_object_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM BackupObjectFile WHERE BackupObjectId = ?", Map::array({backup_object_id})); });
}

void LocalDB::delete_backup_object_result(const Map& backup_id) {
  handle_exceptions_of_class_method([&] {
    _execute("DELETE FROM BackupObjectResult WHERE BackupId = ? AND RemoteId IS NOT NULL AND RemoteId != ''",
             Map::array({backup_id}));
  });
}

}  // namespace korvex
