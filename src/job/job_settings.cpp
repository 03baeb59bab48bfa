// The map form of the job's settings.
#include "job/job_settings.h"

namespace korvex {

namespace {

Map masks_of(const std::vector<std::optional<std::string>>& masks) {
  Map list = Map::array();
  for (const std::optional<std::string>& mask : masks) list.push_back(mask ? Map(*mask) : Map());
  return list;
}

Map joined_or_null(const std::vector<std::string>& texts) {
  return texts.empty() ? Map() : Map(joined_scripts(texts));
}

}  // namespace

void DatabaseSettings::write(Map& params) const {
  if (all_non_system) params["AllNonSystemDatabases"] = *all_non_system;
  if (names) params["Databases"] = Map(*names);
  if (excluded) params["ED"] = Map(*excluded);
}

std::vector<std::string> FolderSettings::compared(
    const std::optional<std::vector<std::optional<std::string>>>& masks) {
  std::vector<std::string> list;
  if (masks) {
    for (const std::optional<std::string>& mask : *masks) list.push_back(mask ? *mask : value_text(Map()));
  }
  return list;
}

void FolderSettings::write(Map& params) const {
  if (include_masks) params["FolderBackupsIncludeMasks"] = masks_of(*include_masks);
  if (exclude_masks) params["FolderBackupsExcludeMasks"] = masks_of(*exclude_masks);
  if (folders) {
    Map list = Map::array();
    for (const FolderBackup& folder : *folders) list.push_back(Map{{"path", folder.path}, {"name", folder.name}});
    params["FolderBackups"] = std::move(list);
  }
}

void CompressionSettings::write(Map& params) const {
  params["IsCompressionEnabled"] = enabled;
  params["CompressionLevel"] = level;
  params["CompressionMethod"] = method ? Map(*method) : Map();
  params["CompressionPriority"] = priority;
  params["CompressionEngine"] = engine;
  params["CompressionMaxFileSize"] = max_file_size;
  params["CompressionCommandLineOptions"] = command_line_options;
  params["IsEncryptionEnabled"] = encryption_enabled;
  params["CompressionPassword"] = password;
  params["EncryptionMethod"] = encryption_method;
}

void EmailSettings::write(Map& params) const {
  params["EmailInfoEnabled"] = enabled;
  params["SuccessMailAddressTo"] = success_mail_address_to;
}

void write_scripts(const JobScripts& scripts, Map& params) {
  params["JobScriptsBeforeBackup"] = joined_or_null(scripts.sql_before);
  params["JobScriptsAfterBackup"] = joined_or_null(scripts.sql_after);
  params["JobCommandsBeforeBackup"] = joined_or_null(scripts.commands_before);
  params["JobCommandsAfterBackup"] = joined_or_null(scripts.commands_after);
  params["JobCommandsBeforeBackupList"] = Map(scripts.commands_before);
  params["JobCommandsAfterBackupList"] = Map(scripts.commands_after);
}

Map JobTrigger::map_form() const {
  Map trigger = Map::object();
  trigger["DestinationId"] = destination_id ? Map(*destination_id) : Map();
  trigger["Databases"] = databases ? Map{{"SourceDb", databases->source}, {"DestinationDb", databases->destination}}
                                   : Map::array();
  Map types = Map::array();
  for (const std::string& type : backup_types) types.push_back(Map{{"BackupType", type}});
  trigger["BackupTypes"] = std::move(types);
  trigger["TriggerId"] = trigger_id;
  trigger["JobId"] = job_id;
  trigger["TriggerTypeId"] = trigger_type_id;
  trigger["AgentId"] = agent_id;
  trigger["JobCredentialsId"] = job_credentials_id;
  trigger["WaitForComplete"] = wait_for_complete;
  return trigger;
}

}  // namespace korvex
