// JobSettings: what the load of a stored job reads (the start request, the
// Job, Agent and connection rows, the job description, the triggers), typed.
// The load fills it step by step; after the load it does not change, and a
// job run reads its settings here. Each load step also writes its part's map
// form into the job's map, which the job log, the web calls and the state
// store read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "definitions/definitions.h"
#include "definitions/values.h"
#include "engine_hub/job_scripts.h"
#include "servers/db_connection.h"

namespace korvex {

// The databases of the job's description; a value the description does not
// give is none.
struct DatabaseSettings {
  std::optional<bool> all_non_system;                // AllNonSystemDatabases
  std::optional<std::vector<std::string>> names;     // Databases: the last list
  std::optional<std::vector<std::string>> excluded;  // ED

  void write(Map& params) const;
};

// One folder to back up.
struct FolderBackup {
  std::string path;
  std::string name;
};

struct FolderSettings {
  // FolderBackups: the last Folders list; none without one.
  std::optional<std::vector<FolderBackup>> folders;
  // The extension masks; a mask without text is none.
  std::optional<std::vector<std::optional<std::string>>> include_masks;
  std::optional<std::vector<std::optional<std::string>>> exclude_masks;

  // The masks as the run compares them: a mask without text stays in its
  // list as "None", which matches no extension.
  static std::vector<std::string> compared(const std::optional<std::vector<std::optional<std::string>>>& masks);
  void write(Map& params) const;
};

// The archive step's settings; without a compression section, compression
// is off and the rest has its default. Names (level, priority, engine) are
// kept as written and checked where they are used.
struct CompressionSettings {
  bool enabled = false;                                 // IsCompressionEnabled
  std::string level = COMPRESSION_LEVEL_DEFAULT;        // CompressionLevel
  std::optional<std::string> method;                    // CompressionMethod
  std::string priority = COMPRESSION_PRIORITY_DEFAULT;  // CompressionPriority
  std::string engine = COMPRESSION_ENGINE_ZIP;          // CompressionEngine
  long long max_file_size = MAX_BACKUP_SIZE;            // CompressionMaxFileSize, bytes
  std::string command_line_options;                     // CompressionCommandLineOptions
  bool encryption_enabled = false;                      // IsEncryptionEnabled
  std::string password;                                 // CompressionPassword
  std::string encryption_method;                        // EncryptionMethod

  void write(Map& params) const;
};

struct EmailSettings {
  bool enabled = false;                 // EmailInfoEnabled
  std::string success_mail_address_to;  // SuccessMailAddressTo

  void write(Map& params) const;
};

// One restore trigger of the job.
struct JobTrigger {
  struct DatabasePair {
    std::string source;       // SourceDb
    std::string destination;  // DestinationDb
  };
  // The DestitnationId text; none when it is absent or empty.
  std::optional<std::string> destination_id;
  // The last pair of the Databases element; none without one.
  std::optional<DatabasePair> databases;
  std::vector<std::string> backup_types;
  // The trigger row's values, as the row holds them.
  Map trigger_id;
  Map job_id;
  Map trigger_type_id;
  // The root's attributes.
  std::string agent_id;
  std::string job_credentials_id;
  std::string wait_for_complete;

  // The entry of JobTriggers.
  Map map_form() const;
};

struct JobSettings {
  // ---- Start request and Job row (values a record or a web body shows are
  // kept as the request or the row held them).
  long long job_id = 0;
  Map job_name;
  Map message_id;          // null for a job no message started
  Map job_credentials_id;
  Map backup_type;         // the request's JobBackupType ("FULL", ...)
  Map is_console_mode;
  bool is_silent_mode = false;

  // ---- Agent row
  Map user_full_name;
  Map client_name;
  std::string client_version;
  Map agent_key;

  // ---- The connection bound to the job's credentials, with the job's
  // BackupType for the dumps; passwords in their stored form.
  DbConnection connection;

  // ---- Job description
  bool backup_one_and_send = false;            // LocalStorageMethod given
  std::string file_name_format = "DateAndTime";  // OutputFileNameFormat
  DatabaseSettings databases;
  FolderSettings folders;
  CompressionSettings compression;
  EmailSettings email;
  JobScripts scripts;

  // ---- Restore triggers, in the order of the job's trigger rows.
  std::vector<JobTrigger> triggers;
};

// The map form of a scripts section: the SQL and the commands of each group
// joined (null when there are none), and the commands one by one.
void write_scripts(const JobScripts& scripts, Map& params);

}  // namespace korvex
