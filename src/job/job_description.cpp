// The job description reader: the JobInfo XML text into job-parameter keys.
#include <algorithm>
#include <climits>

#include "definitions/definitions.h"
#include "engine_hub/db_server.h"
#include "helper/dynamic_settings.h"
#include "helper/received_xml.h"
#include "job/job.h"

namespace korvex {

namespace {

// The value of an attribute the element must carry; a missing one fails with
// its name in single quotes.
std::string required_attribute(const pugi::xml_node& element, const char* name) {
  pugi::xml_attribute attribute = element.attribute(name);
  if (!attribute) throw Error(std::string("'") + name + "'");
  return attribute.value();
}

// An optional attribute's value, or `fallback`.
Map attribute_or(const pugi::xml_node& element, const char* name, Map fallback) {
  pugi::xml_attribute attribute = element.attribute(name);
  return attribute ? Map(attribute.value()) : std::move(fallback);
}

std::vector<pugi::xml_node> child_elements(const pugi::xml_node& parent) {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element) children.push_back(child);
  }
  return children;
}

// The non-empty texts of the `name` children, in document order.
Map names_of(const pugi::xml_node& list, std::string_view name) {
  Map names = Map::array();
  for (const pugi::xml_node& child : plain_children(list, name)) {
    std::string text = leading_text(child);
    if (!text.empty()) names.push_back(std::move(text));
  }
  return names;
}

// Every child's text, none for a child without text.
Map masks_of(const pugi::xml_node& list) {
  Map masks = Map::array();
  for (const pugi::xml_node& child : child_elements(list)) {
    std::string text = leading_text(child);
    masks.push_back(text.empty() ? Map() : Map(std::move(text)));
  }
  return masks;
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

}  // namespace

void Job::set_job_info_settings(const Map& job) {
  handle_exceptions_of_class_method([&] {
    info("try to set job info settings");
    ReceivedXml document(text_of(job, "JobInfo"), "job description");
    const pugi::xml_node root = document.root();
    info("update params");
    params["BackupOneAndSend"] = static_cast<bool>(root.attribute("LocalStorageMethod"));
    params["FileNameFormat"] = attribute_or(root, "OutputFileNameFormat", "DateAndTime");

    bool has_scripts = false;
    bool has_compression = false;
    for (const pugi::xml_node& section : child_elements(root)) {
      if (is_plain_element(section, "DatabaseBackupInfo")) {
        set_database_settings(section);
      } else if (is_plain_element(section, "FolderBackupInfo")) {
        set_folder_settings(section);
      } else if (is_plain_element(section, "CompressionInfo")) {
        set_compression_settings(section);
        has_compression = true;
      } else if (is_plain_element(section, "EmailInfo")) {
        set_email_settings(section);
      } else if (is_plain_element(section, "JobScripts")) {
        set_job_scripts_settings(section);
        has_scripts = true;
      }
    }
    if (!has_scripts) set_job_scripts_settings(pugi::xml_node());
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

void Job::set_database_settings(const pugi::xml_node& backup_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set database settings");
    for (const pugi::xml_node& child : child_elements(backup_info)) {
      if (is_plain_element(child, "AllNonSystemDatabases")) {
        std::string text = leading_text(child);
        if (!text.empty()) params["AllNonSystemDatabases"] = is_text_true(Map(text));
      } else if (is_plain_element(child, "Databases")) {
        params["Databases"] = names_of(child, "Database");
      } else if (is_plain_element(child, "ExcludeDatabases")) {
        params["ED"] = names_of(child, "Database");
      }
    }
    if (params.contains("AllNonSystemDatabases") && truth(params.at("AllNonSystemDatabases"))) {
      const Map excluded = params.value("ED", Map::array());
      DbServer server(params);
      Map databases = Map::array();
      for (const std::string& name : server.get_non_system_databases()) {
        if (std::find(excluded.begin(), excluded.end(), Map(name)) == excluded.end()) databases.push_back(name);
      }
      params["Databases"] = std::move(databases);
    }
  });
}

void Job::set_folder_settings(const pugi::xml_node& folder_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set folder settings");
    for (const pugi::xml_node& child : child_elements(folder_info)) {
      if (is_plain_element(child, "IncludeMasks")) {
        params["FolderBackupsIncludeMasks"] = masks_of(child);
      } else if (is_plain_element(child, "ExcludeMasks")) {
        params["FolderBackupsExcludeMasks"] = masks_of(child);
      } else if (is_plain_element(child, "Folders")) {
        Map folders = Map::array();
        for (const pugi::xml_node& folder : child_elements(child)) {
          Map entry = Map::object();
          entry["path"] = required_attribute(folder, "Path");
          entry["name"] = required_attribute(folder, "Name");
          folders.push_back(std::move(entry));
        }
        params["FolderBackups"] = std::move(folders);
      }
    }
  });
}

void Job::set_compression_settings(const pugi::xml_node& settings) {
  handle_exceptions_of_class_method([&] {
    info("try to set compression and encryption settings");
    Map values = Map::object();
    values["IsCompressionEnabled"] = is_text_true(Map(required_attribute(settings, "IsCompressionEnabled")));
    values["CompressionLevel"] = attribute_or(settings, "CompressionLevel", COMPRESSION_LEVEL_DEFAULT);
    values["CompressionMethod"] = attribute_or(settings, "Method", nullptr);
    values["CompressionPriority"] = attribute_or(settings, "Priority", COMPRESSION_PRIORITY_DEFAULT);
    values["CompressionEngine"] = attribute_or(settings, "Engine", COMPRESSION_ENGINE_ZIP);
    long long max_file_size = MAX_BACKUP_SIZE;
    if (pugi::xml_attribute size = settings.attribute("MaxFileSize")) {
      // Decimal megabytes.
      const long long megabytes = whole_number(std::string(size.value()));
      if (megabytes > LLONG_MAX / 1000000 || megabytes < LLONG_MIN / 1000000) {
        throw Error(std::string("MaxFileSize is out of range: ") + size.value());
      }
      max_file_size = megabytes * 1000000;
    }
    values["CompressionMaxFileSize"] = max_file_size;
    values["CompressionCommandLineOptions"] = attribute_or(settings, "CommandLineOptions", "");
    values["IsEncryptionEnabled"] = is_text_true(attribute_or(settings, "IsEncryptionEnabled", "False"));
    values["CompressionPassword"] = required_attribute(settings, "Password");
    values["EncryptionMethod"] = required_attribute(settings, "EncryptionMethod");
    for (auto it = values.begin(); it != values.end(); ++it) params[it.key()] = std::move(it.value());
  });
}

void Job::set_email_settings(const pugi::xml_node& email_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set email settings");
    pugi::xml_attribute enabled = email_info.attribute("Enabled");
    params["EmailInfoEnabled"] = enabled ? is_text_true(Map(enabled.value())) : false;
    for (const pugi::xml_node& mail : plain_children(email_info, "SuccessMail")) {
      params["SuccessMailAddressTo"] = required_attribute(mail, "AddressTo");
    }
  });
}

void Job::set_job_scripts_settings(const pugi::xml_node& scripts_info) {
  handle_exceptions_of_class_method([&] {
    info("try to set job scripts settings");
    std::vector<std::string> sql_before, sql_after, commands_before, commands_after;
    for (const pugi::xml_node& group : child_elements(scripts_info)) {
      const bool before = is_plain_element(group, "ScriptsBefore");
      for (const pugi::xml_node& entry : child_elements(group)) {
        const std::vector<pugi::xml_node> kind = child_elements(entry);
        if (kind.empty()) throw Error("a script entry has no script type element");
        const bool is_sql = required_attribute(kind.front(), "ScriptType") == "Sql";
        const std::vector<pugi::xml_node> holders = child_elements(kind.front());
        if (holders.empty()) throw Error("a script entry holds no script texts");
        // Every entry counts, in document order.
        std::vector<std::string>& texts =
            is_sql ? (before ? sql_before : sql_after) : (before ? commands_before : commands_after);
        for (const pugi::xml_node& script : child_elements(holders.front())) {
          std::string text = leading_text(script);
          if (!text.empty()) texts.push_back(std::move(text));
        }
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
