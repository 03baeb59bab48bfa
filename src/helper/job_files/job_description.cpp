#include "helper/job_files/job_description.h"

#include "helper/dynamic_settings.h"
#include "helper/logger.h"
#include "helper/received_xml.h"

namespace korvex {

namespace {

std::vector<pugi::xml_node> child_elements(const pugi::xml_node& parent) {
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element) children.push_back(child);
  }
  return children;
}

std::optional<std::string> attribute_of(const pugi::xml_node& element, const char* name) {
  const pugi::xml_attribute attribute = element.attribute(name);
  if (!attribute) return std::nullopt;
  return std::string(attribute.value());
}

// The non-empty texts of the `name` children, in document order.
std::vector<std::string> names_of(const pugi::xml_node& list, std::string_view name) {
  std::vector<std::string> names;
  for (const pugi::xml_node& child : plain_children(list, name)) {
    std::string text = leading_text(child);
    if (!text.empty()) names.push_back(std::move(text));
  }
  return names;
}

// Every child's text, none for a child without text.
std::vector<std::optional<std::string>> masks_of(const pugi::xml_node& list) {
  std::vector<std::optional<std::string>> masks;
  for (const pugi::xml_node& child : child_elements(list)) {
    std::string text = leading_text(child);
    masks.push_back(text.empty() ? std::nullopt : std::optional<std::string>(std::move(text)));
  }
  return masks;
}

DatabaseSection database_section(const pugi::xml_node& element) {
  DatabaseSection section;
  for (const pugi::xml_node& child : child_elements(element)) {
    if (is_plain_element(child, "AllNonSystemDatabases")) {
      std::string text = leading_text(child);
      if (!text.empty()) section.all_non_system = std::move(text);
    } else if (is_plain_element(child, "Databases")) {
      section.lists.push_back(names_of(child, "Database"));
    } else if (is_plain_element(child, "ExcludeDatabases")) {
      section.excluded = names_of(child, "Database");
    }
  }
  return section;
}

FolderSection folder_section(const pugi::xml_node& element) {
  FolderSection section;
  for (const pugi::xml_node& child : child_elements(element)) {
    if (is_plain_element(child, "IncludeMasks")) {
      section.include_masks = masks_of(child);
    } else if (is_plain_element(child, "ExcludeMasks")) {
      section.exclude_masks = masks_of(child);
    } else if (is_plain_element(child, "Folders")) {
      std::vector<FolderEntry> folders;
      for (const pugi::xml_node& folder : child_elements(child)) {
        folders.push_back(FolderEntry{attribute_of(folder, "Path"), attribute_of(folder, "Name")});
      }
      section.folder_lists.push_back(std::move(folders));
    }
  }
  return section;
}

CompressionSection compression_section(const pugi::xml_node& element) {
  return CompressionSection{
      attribute_of(element, "IsCompressionEnabled"), attribute_of(element, "CompressionLevel"),
      attribute_of(element, "Method"),               attribute_of(element, "Priority"),
      attribute_of(element, "Engine"),               attribute_of(element, "MaxFileSize"),
      attribute_of(element, "CommandLineOptions"),   attribute_of(element, "IsEncryptionEnabled"),
      attribute_of(element, "Password"),             attribute_of(element, "EncryptionMethod"),
  };
}

EmailSection email_section(const pugi::xml_node& element) {
  EmailSection section;
  section.enabled = attribute_of(element, "Enabled");
  for (const pugi::xml_node& mail : plain_children(element, "SuccessMail")) {
    section.success_addresses.push_back(attribute_of(mail, "AddressTo"));
  }
  return section;
}

ScriptsSection scripts_section(const pugi::xml_node& element) {
  ScriptsSection section;
  for (const pugi::xml_node& group_element : child_elements(element)) {
    ScriptGroup group;
    group.before = is_plain_element(group_element, "ScriptsBefore");
    for (const pugi::xml_node& entry_element : child_elements(group_element)) {
      ScriptEntry entry;
      const std::vector<pugi::xml_node> kind = child_elements(entry_element);
      if (!kind.empty()) {
        entry.has_type_element = true;
        entry.script_type = attribute_of(kind.front(), "ScriptType");
        const std::vector<pugi::xml_node> holders = child_elements(kind.front());
        if (!holders.empty()) {
          entry.has_texts_element = true;
          for (const pugi::xml_node& script : child_elements(holders.front())) {
            std::string text = leading_text(script);
            if (!text.empty()) entry.texts.push_back(std::move(text));
          }
        }
      }
      group.entries.push_back(std::move(entry));
    }
    section.groups.push_back(std::move(group));
  }
  return section;
}

std::string description_text(const Map& job_info_param) {
  if (!job_info_param.is_string()) throw Error("job description is not a text: " + value_text(job_info_param));
  return job_info_param.get<std::string>();
}

}  // namespace

JobDescription read_job_description(std::string_view text) {
  const ReceivedXml document(text, "job description");
  const pugi::xml_node root = document.root();
  JobDescription description;
  description.job_type = attribute_of(root, "JobType");
  description.local_storage_method = static_cast<bool>(root.attribute("LocalStorageMethod"));
  description.output_file_name_format = attribute_of(root, "OutputFileNameFormat");
  for (const pugi::xml_node& child : child_elements(root)) {
    if (is_plain_element(child, "DatabaseBackupInfo")) {
      description.sections.emplace_back(database_section(child));
    } else if (is_plain_element(child, "FolderBackupInfo")) {
      description.sections.emplace_back(folder_section(child));
    } else if (is_plain_element(child, "CompressionInfo")) {
      description.sections.emplace_back(compression_section(child));
    } else if (is_plain_element(child, "EmailInfo")) {
      description.sections.emplace_back(email_section(child));
    } else if (is_plain_element(child, "JobScripts")) {
      description.sections.emplace_back(scripts_section(child));
    }
  }
  return description;
}

std::vector<std::string> JobDescription::listed_databases() const {
  std::vector<std::string> names;
  for (const DescriptionSection& section : sections) {
    if (const auto* databases = std::get_if<DatabaseSection>(&section)) {
      for (const std::vector<std::string>& list : databases->lists) names.insert(names.end(), list.begin(), list.end());
    }
  }
  return names;
}

std::string JobDescription::archive_password() const {
  const CompressionSection* last = nullptr;
  for (const DescriptionSection& section : sections) {
    if (const auto* compression = std::get_if<CompressionSection>(&section)) last = compression;
  }
  if (!last || !is_text_true(Map(last->is_encryption_enabled.value_or("False")))) return std::string();
  return last->password.value_or("");
}

std::vector<std::string> get_databases(const Map& job_info_param) {
  return handle_function_exceptions(
      [&] { return read_job_description(description_text(job_info_param)).listed_databases(); });
}

std::string get_archive_password(const Map& job_info_param) {
  return handle_function_exceptions(
      [&] { return read_job_description(description_text(job_info_param)).archive_password(); });
}

}  // namespace korvex
