#include "job/job_run.h"

#include "definitions/definitions.h"

namespace korvex {

namespace {

// {"BackupName": name or null, "DatabaseName": ..., "Error": only when refused}
Map entry_params(const BackupEntry& entry) {
  Map map = Map::object();
  map["BackupName"] = entry.backup_name ? Map(*entry.backup_name) : Map();
  map["DatabaseName"] = entry.database;
  if (entry.error) map["Error"] = *entry.error;
  return map;
}

template <class T>
void put(Map& params, const char* key, const std::optional<T>& value) {
  if (value) params[key] = *value;
}

}  // namespace

long long severity_code(Severity severity) {
  switch (severity) {
    case Severity::Warning:
      return whole_number(SEVERITY_PARAMS["Warning"]);
    case Severity::Error:
      return whole_number(SEVERITY_PARAMS["Error"]);
    case Severity::Info:
      break;
  }
  return whole_number(SEVERITY_PARAMS["Info"]);
}

void JobRun::write_params(Map& params) const {
  params["Severity"] = severity_code(severity);
  params["CountErrors"] = count_errors;
  put(params, "BackupId", backup_id);
  put(params, "BackupKey", backup_key);
  if (backups) {
    Map list = Map::array();
    for (const BackupEntry& entry : *backups) list.push_back(entry_params(entry));
    params["Backups"] = std::move(list);
  }
  put(params, "PathToBackup", path_to_backup);
  put(params, "BackupRemoteId", backup_remote_id);
  if (folder_space) {
    params["FreeFolderSpace"] = folder_space->free_folder_space;
    params["TempFolder"] = folder_space->temp_folder;
  }
  put(params, "Size", size);
  put(params, "ArchiveSize", archive_size);
  put(params, "ObjectType", object.object_type);
  put(params, "ObjectName", object.object_name);
  put(params, "BackupAt", object.backup_at);
  put(params, "IsSuccess", is_success);
  put(params, "FullObjectName", object.full_object_name);
  put(params, "Status", status);
  put(params, "BackupObjectResultKey", object.result_key);
  if (object.file_names) params["ObjectFileNames"] = Map(*object.file_names);
  put(params, "BackupObjectId", object.backup_object_id);
  put(params, "BackupObjectKey", object.backup_object_key);
  put(params, "OutId", object.out_id);
}

JobRun JobRun::from_params(const Map& params) {
  JobRun run;
  run.count_errors = whole_number(required(params, "CountErrors"));
  auto number = [&](const char* key) -> std::optional<long long> {
    if (!params.contains(key)) return std::nullopt;
    return whole_number(params.at(key));
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!params.contains(key)) return std::nullopt;
    return text_of(params.at(key), key);
  };
  run.status = number("Status");
  run.backup_id = number("BackupId");
  run.backup_key = text("BackupKey");
  run.path_to_backup = text("PathToBackup");
  if (params.contains("BackupRemoteId")) run.backup_remote_id = params.at("BackupRemoteId");
  run.size = number("Size");
  run.archive_size = number("ArchiveSize");
  return run;
}

void JobRun::take_back(const Map& params) {
  if (!params.is_object()) return;
  const auto counted = params.find("CountErrors");
  if (counted != params.end() && counted->is_number_integer()) count_errors = counted->get<long long>();
}

}  // namespace korvex
