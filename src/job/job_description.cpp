// The job description's sections into job-parameter keys.
#include <algorithm>
#include <climits>

#include "definitions/definitions.h"
#include "engine_hub/db_server.h"
#include "helper/dynamic_settings.h"
#include "job/job.h"

namespace korvex {

namespace {

// The value of an attribute the element must carry; a missing one fails with
// its name in single quotes.
std::string required_attribute(const std::optional<std::string>& attribute, const char* name) {
  if (!attribute) throw Error(std::string("'") + name + "'");
  return *attribute;
}

// An optional attribute's value, or `fallback`.
Map attribute_or(const std::optional<std::string>& attribute, Map fallback) {
  return attribute ? Map(*attribute) : std::move(fallback);
}

Map joined(const std::vector<std::string>& texts) {
  if (texts.empty()) return nullptr;
  std::string text;
  for (const std::string& t : texts) text += (text.empty() ? "" : ";") + t;
  return text;
}

Map list_of(const std::vector<std::string>& texts) {
  Map list = Map::array();
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

Map masks_of(const std::vector<std::optional<std::string>>& masks) {
  Map list = Map::array();
  for (const std::optional<std::string>& mask : masks) list.push_back(mask ? Map(*mask) : Map());
  return list;
}

}  // namespace

void Job::set_job_info_settings(const JobDescription& job) {
  handle_exceptions_of_class_method([&] {
    info("try to set job info settings");
    info("update params");
    params["BackupOneAndSend"] = job.local_storage_method;
    params["FileNameFormat"] = attribute_or(job.output_file_name_format, "DateAndTime");

    bool has_scripts = false;
    bool has_compression = false;
    for (const DescriptionSection& section : job.sections) {
      if (const auto* databases = std::get_if<DatabaseSection>(&section)) {
        set_database_settings(*databases);
      } else if (const auto* folders = std::get_if<FolderSection>(&section)) {
        set_folder_settings(*folders);
      } else if (const auto* compression = std::get_if<CompressionSection>(&section)) {
        set_compression_settings(*compression);
        has_compression = true;
      } else if (const auto* email = std::get_if<EmailSection>(&section)) {
        set_email_settings(*email);
      } else if (const auto* scripts = std::get_if<ScriptsSection>(&section)) {
        set_job_scripts_settings(*scripts);
        has_scripts = true;
      }
    }
    if (!has_scripts) set_job_scripts_settings(ScriptsSection());
    // The archive step and the end report read these keys whatever the
    // description holds: compression off, no e-mail.
    if (!has_compression) {
      params["IsCompressionEnabled"] = false;
      params["CompressionLevel"] = COMPRESSION_LEVEL_DEFAULT;
      params["CompressionMethod"] = nullptr;
      params["CompressionPriority"] = COMPRESSION_PRIORITY_DEFAULT;
      params["CompressionEngine"] = COMPRESSION_ENGINE_ZIP;
      params["CompressionMaxFileSize"] = MAX_BACKUP_SIZE;
      params["CompressionCommandLineOptions"] = "";
      params["IsEncryptionEnabled"] = false;
      params["CompressionPassword"] = "";
      params["EncryptionMethod"] = "";
    }
    if (!params.contains("EmailInfoEnabled")) params["EmailInfoEnabled"] = false;
    if (!params.contains("SuccessMailAddressTo")) params["SuccessMailAddressTo"] = "";
  });
}

bool Job::backs_up_all_non_system_databases() const {
  return params.contains("AllNonSystemDatabases") && truth(params.at("AllNonSystemDatabases"));
}

void Job::set_database_settings(const DatabaseSection& backup_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set database settings");
    if (backup_info.all_non_system) params["AllNonSystemDatabases"] = is_text_true(Map(*backup_info.all_non_system));
    if (!backup_info.lists.empty()) params["Databases"] = backup_info.lists.back();
    if (backup_info.excluded) params["ED"] = *backup_info.excluded;
    if (backs_up_all_non_system_databases()) {
      // The run lists the databases; loading opens no connection, it only
      // checks that the server type has an engine.
      DbServer server(params);
      if (!server.get_db_class()) server.get_engine_hub_class_instance();
    }
  });
}

void Job::expand_all_non_system_databases() {
  handle_exceptions_of_class_method([&] {
    info("try to list the non-system databases to back up");
    DbServer server(params);
    const Map excluded = params.value("ED", Map::array());
    Map databases = Map::array();
    for (const std::string& name : server.get_non_system_databases()) {
      if (std::find(excluded.begin(), excluded.end(), Map(name)) == excluded.end()) databases.push_back(name);
    }
    run.backups = backup_names_of(databases);
    params["Databases"] = std::move(databases);
  });
}

void Job::set_folder_settings(const FolderSection& folder_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set folder settings");
    if (folder_info.include_masks) params["FolderBackupsIncludeMasks"] = masks_of(*folder_info.include_masks);
    if (folder_info.exclude_masks) params["FolderBackupsExcludeMasks"] = masks_of(*folder_info.exclude_masks);
    for (const std::vector<FolderEntry>& list : folder_info.folder_lists) {
      Map folders = Map::array();
      for (const FolderEntry& folder : list) {
        Map entry = Map::object();
        entry["path"] = required_attribute(folder.path, "Path");
        entry["name"] = required_attribute(folder.name, "Name");
        folders.push_back(std::move(entry));
      }
      params["FolderBackups"] = std::move(folders);
    }
  });
}

void Job::set_compression_settings(const CompressionSection& settings) {
  handle_exceptions_of_class_method([&] {
    info("try to set compression and encryption settings");
    Map values = Map::object();
    values["IsCompressionEnabled"] = is_text_true(Map(required_attribute(settings.is_compression_enabled,
                                                                         "IsCompressionEnabled")));
    values["CompressionLevel"] = attribute_or(settings.compression_level, COMPRESSION_LEVEL_DEFAULT);
    values["CompressionMethod"] = attribute_or(settings.method, nullptr);
    values["CompressionPriority"] = attribute_or(settings.priority, COMPRESSION_PRIORITY_DEFAULT);
    values["CompressionEngine"] = attribute_or(settings.engine, COMPRESSION_ENGINE_ZIP);
    long long max_file_size = MAX_BACKUP_SIZE;
    if (settings.max_file_size) {
      // Decimal megabytes.
      const long long megabytes = whole_number(*settings.max_file_size);
      if (megabytes > LLONG_MAX / 1000000 || megabytes < LLONG_MIN / 1000000) {
        throw Error("MaxFileSize is out of range: " + *settings.max_file_size);
      }
      max_file_size = megabytes * 1000000;
    }
    values["CompressionMaxFileSize"] = max_file_size;
    values["CompressionCommandLineOptions"] = attribute_or(settings.command_line_options, "");
    values["IsEncryptionEnabled"] = is_text_true(attribute_or(settings.is_encryption_enabled, "False"));
    // The run requires the password whether or not it encrypts; a restore
    // reads it only from an encrypting section (JobDescription).
    values["CompressionPassword"] = required_attribute(settings.password, "Password");
    values["EncryptionMethod"] = required_attribute(settings.encryption_method, "EncryptionMethod");
    for (auto it = values.begin(); it != values.end(); ++it) params[it.key()] = std::move(it.value());
  });
}

void Job::set_email_settings(const EmailSection& email_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set email settings");
    params["EmailInfoEnabled"] = email_info.enabled ? is_text_true(Map(*email_info.enabled)) : false;
    for (const std::optional<std::string>& address : email_info.success_addresses) {
      params["SuccessMailAddressTo"] = required_attribute(address, "AddressTo");
    }
  });
}

void Job::set_job_scripts_settings(const ScriptsSection& scripts_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set job scripts settings");
    std::vector<std::string> sql_before, sql_after, commands_before, commands_after;
    for (const ScriptGroup& group : scripts_info.groups) {
      for (const ScriptEntry& entry : group.entries) {
        if (!entry.has_type_element) throw Error("a script entry has no script type element");
        const bool is_sql = required_attribute(entry.script_type, "ScriptType") == "Sql";
        if (!entry.has_texts_element) throw Error("a script entry holds no script texts");
        // Every entry counts, in document order.
        std::vector<std::string>& texts =
            is_sql ? (group.before ? sql_before : sql_after) : (group.before ? commands_before : commands_after);
        texts.insert(texts.end(), entry.texts.begin(), entry.texts.end());
      }
    }
    params["JobScriptsBeforeBackup"] = joined(sql_before);
    params["JobScriptsAfterBackup"] = joined(sql_after);
    params["JobCommandsBeforeBackup"] = joined(commands_before);
    params["JobCommandsAfterBackup"] = joined(commands_after);
    // Each command on its own, so that one command line runs at a time.
    params["JobCommandsBeforeBackupList"] = list_of(commands_before);
    params["JobCommandsAfterBackupList"] = list_of(commands_after);
  });
}

}  // namespace korvex
