// The job description, the XML text a job carries in JobInfo, and its one
// reader. The reader keeps what the text says, as written: sections in
// document order, attributes as optional texts, so that each user applies its
// own rules (the job load requires attributes that a restore never needs).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "definitions/values.h"

namespace korvex {

// <DatabaseBackupInfo>: the databases of the job.
struct DatabaseSection {
  // The last non-empty AllNonSystemDatabases text; none when there is none.
  std::optional<std::string> all_non_system;
  // The non-empty Database texts of each Databases element, in document order.
  std::vector<std::vector<std::string>> lists;
  // The names of the last ExcludeDatabases element.
  std::optional<std::vector<std::string>> excluded;
};

// One child of <Folders>.
struct FolderEntry {
  std::optional<std::string> path;
  std::optional<std::string> name;
};

// <FolderBackupInfo>: the folders to archive and their file masks. A later
// mask list replaces an earlier one.
struct FolderSection {
  // Every child's text; none for a child without text.
  std::optional<std::vector<std::optional<std::string>>> include_masks;
  std::optional<std::vector<std::optional<std::string>>> exclude_masks;
  // The children of each Folders element, in document order.
  std::vector<std::vector<FolderEntry>> folder_lists;
};

// <CompressionInfo>: its attributes.
struct CompressionSection {
  std::optional<std::string> is_compression_enabled;
  std::optional<std::string> compression_level;
  std::optional<std::string> method;
  std::optional<std::string> priority;
  std::optional<std::string> engine;
  std::optional<std::string> max_file_size;
  std::optional<std::string> command_line_options;
  std::optional<std::string> is_encryption_enabled;
  std::optional<std::string> password;
  std::optional<std::string> encryption_method;
};

// <EmailInfo>.
struct EmailSection {
  std::optional<std::string> enabled;
  // The AddressTo of each SuccessMail child, in document order.
  std::vector<std::optional<std::string>> success_addresses;
};

// One entry of a script group: its first child carries ScriptType, that
// child's first child holds the texts.
struct ScriptEntry {
  bool has_type_element = false;
  std::optional<std::string> script_type;
  bool has_texts_element = false;
  // The non-empty texts, in document order.
  std::vector<std::string> texts;
};

// <JobScripts>: each child is a group; "ScriptsBefore" runs before each dump,
// any other group after it.
struct ScriptGroup {
  bool before = false;
  std::vector<ScriptEntry> entries;
};
struct ScriptsSection {
  std::vector<ScriptGroup> groups;
};

using DescriptionSection = std::variant<DatabaseSection, FolderSection, CompressionSection, EmailSection, ScriptsSection>;

struct JobDescription {
  // The root's JobType ("Backup", "Maintenance"), none without one.
  std::optional<std::string> job_type;
  // Whether the root has a LocalStorageMethod attribute (its value is not read).
  bool local_storage_method = false;
  std::optional<std::string> output_file_name_format;
  // The recognised children of the root, in document order.
  std::vector<DescriptionSection> sections;

  // Every Database name of every Databases list of every database section,
  // in document order, repeats kept.
  std::vector<std::string> listed_databases() const;
  // The Password of the last compression section when its
  // IsEncryptionEnabled is true, else "" (also when it has no Password).
  std::string archive_password() const;
};

// Reads a job description text through the one reader of received XML
// (helper/received_xml.h); fails only with that reader's texts, which name
// the "job description". Missing attributes and odd shapes are kept as
// found, never refused here.
JobDescription read_job_description(std::string_view text);

// The database names that a job description lists (listed_databases). A value
// that is not text fails with "job description is not a text: <value>".
std::vector<std::string> get_databases(const Map& job_info_param);

// The archive password of a job description (archive_password). Fails like
// get_databases.
std::string get_archive_password(const Map& job_info_param);

}  // namespace korvex
