// The job description's sections into the job's settings and their keys.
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

}  // namespace

void Job::set_job_info_settings(const JobDescription& job) {
  handle_exceptions_of_class_method([&] {
    info("try to set job info settings");
    info("update params");
    settings.backup_one_and_send = job.local_storage_method;
    settings.file_name_format = job.output_file_name_format.value_or("DateAndTime");
    params["BackupOneAndSend"] = settings.backup_one_and_send;
    params["FileNameFormat"] = settings.file_name_format;

    bool has_scripts = false;
    bool has_compression = false;
    bool has_email = false;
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
        has_email = true;
      } else if (const auto* scripts = std::get_if<ScriptsSection>(&section)) {
        set_job_scripts_settings(*scripts);
        has_scripts = true;
      }
    }
    if (!has_scripts) set_job_scripts_settings(ScriptsSection());
    // The archive step and the end report read these whatever the
    // description holds: compression off, no e-mail.
    if (!has_compression) {
      settings.compression = CompressionSettings();
      settings.compression.write(params);
    }
    if (!has_email) {
      settings.email = EmailSettings();
      settings.email.write(params);
    }
  });
}

bool Job::backs_up_all_non_system_databases() const { return settings.databases.all_non_system.value_or(false); }

void Job::set_database_settings(const DatabaseSection& backup_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set database settings");
    DatabaseSettings& databases = settings.databases;
    if (backup_info.all_non_system) databases.all_non_system = is_text_true(Map(*backup_info.all_non_system));
    if (!backup_info.lists.empty()) databases.names = backup_info.lists.back();
    if (backup_info.excluded) databases.excluded = *backup_info.excluded;
    databases.write(params);
    if (backs_up_all_non_system_databases()) {
      // The run lists the databases; loading opens no connection, it only
      // checks that the server type has an engine.
      DbServer server(settings.connection);
      if (!server.get_db_class()) server.get_engine_hub_class_instance();
    }
  });
}

void Job::expand_all_non_system_databases() {
  handle_exceptions_of_class_method([&] {
    info("try to list the non-system databases to back up");
    DbServer server(settings.connection);
    const std::vector<std::string> excluded = settings.databases.excluded.value_or(std::vector<std::string>());
    std::vector<std::string> databases;
    for (const std::string& name : server.get_non_system_databases()) {
      if (std::find(excluded.begin(), excluded.end(), name) == excluded.end()) databases.push_back(name);
    }
    run.backups = backup_names_of(databases);
    // The run's listing; the settings keep what the description said.
    params["Databases"] = Map(databases);
  });
}

void Job::set_folder_settings(const FolderSection& folder_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set folder settings");
    FolderSettings& folders = settings.folders;
    if (folder_info.include_masks) folders.include_masks = *folder_info.include_masks;
    if (folder_info.exclude_masks) folders.exclude_masks = *folder_info.exclude_masks;
    for (const std::vector<FolderEntry>& list : folder_info.folder_lists) {
      std::vector<FolderBackup> entries;
      for (const FolderEntry& folder : list) {
        entries.push_back(
            FolderBackup{required_attribute(folder.path, "Path"), required_attribute(folder.name, "Name")});
      }
      folders.folders = std::move(entries);
    }
    folders.write(params);
  });
}

void Job::set_compression_settings(const CompressionSection& compression_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set compression and encryption settings");
    CompressionSettings compression;
    compression.enabled =
        is_text_true(Map(required_attribute(compression_info.is_compression_enabled, "IsCompressionEnabled")));
    if (compression_info.compression_level) compression.level = *compression_info.compression_level;
    compression.method = compression_info.method;
    if (compression_info.priority) compression.priority = *compression_info.priority;
    if (compression_info.engine) compression.engine = *compression_info.engine;
    if (compression_info.max_file_size) {
      // Decimal megabytes.
      const long long megabytes = whole_number(*compression_info.max_file_size);
      if (megabytes > LLONG_MAX / 1000000 || megabytes < LLONG_MIN / 1000000) {
        throw Error("MaxFileSize is out of range: " + *compression_info.max_file_size);
      }
      compression.max_file_size = megabytes * 1000000;
    }
    compression.command_line_options = compression_info.command_line_options.value_or("");
    compression.encryption_enabled = is_text_true(Map(compression_info.is_encryption_enabled.value_or("False")));
    // The run requires the password whether or not it encrypts; a restore
    // reads it only from an encrypting section (JobDescription).
    compression.password = required_attribute(compression_info.password, "Password");
    compression.encryption_method = required_attribute(compression_info.encryption_method, "EncryptionMethod");
    settings.compression = std::move(compression);
    settings.compression.write(params);
  });
}

void Job::set_email_settings(const EmailSection& email_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set email settings");
    EmailSettings& email = settings.email;
    email.enabled = email_info.enabled ? is_text_true(Map(*email_info.enabled)) : false;
    for (const std::optional<std::string>& address : email_info.success_addresses) {
      email.success_mail_address_to = required_attribute(address, "AddressTo");
    }
    email.write(params);
  });
}

void Job::set_job_scripts_settings(const ScriptsSection& scripts_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set job scripts settings");
    JobScripts scripts;
    for (const ScriptGroup& group : scripts_info.groups) {
      for (const ScriptEntry& entry : group.entries) {
        if (!entry.has_type_element) throw Error("a script entry has no script type element");
        const bool is_sql = required_attribute(entry.script_type, "ScriptType") == "Sql";
        if (!entry.has_texts_element) throw Error("a script entry holds no script texts");
        // Every entry counts, in document order.
        std::vector<std::string>& texts =
            is_sql ? (group.before ? scripts.sql_before : scripts.sql_after)
                   : (group.before ? scripts.commands_before : scripts.commands_after);
        texts.insert(texts.end(), entry.texts.begin(), entry.texts.end());
      }
    }
    settings.scripts = std::move(scripts);
    write_scripts(settings.scripts, params);
  });
}

}  // namespace korvex
