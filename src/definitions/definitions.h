// Shared definitions: the configuration table, the code tables and constants,
// and the message-template tables. Built once per process, never written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "definitions/error.h"
#include "definitions/values.h"

namespace korvex {

// Read-only access to one constant table. The data is built on first use; a
// missing key fails with an Error naming the table and the key.
class ConstTable {
 public:
  using Builder = const Map& (*)();
  constexpr ConstTable(const char* name, Builder build) : name_(name), build_(build) {}

  // Entry of a map by key; for a map keyed by integer codes, by the code.
  const Map& operator[](std::string_view key) const;
  const Map& operator[](long long code) const;
  // The entry as text (fails when the entry is not text).
  std::string text(std::string_view key) const;
  // Text of a two-level table (locale, then key); a missing locale or key fails
  // with an Error naming the table and what was missing.
  std::string text(std::string_view key, std::string_view inner) const;
  // A map's key, or a list's member.
  bool contains(std::string_view key) const;
  bool contains(long long code) const;
  const Map& all() const { return build_(); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  Builder build_;
};

// ---- Configuration --------------------------------------------------------

// The application root, "/opt/korvex/" unless KORVEX_ROOT names another
// folder (tests, containers); always ends with "/".
const std::string& APP_ROOT_DIR();

// The 18 keys of the agent's configuration. SECRET_KEY and WebApiPath come from
// the installation's settings file; SECRET_KEY may be empty or invalid here:
// secret_key() is the checked way to read it.
extern const ConstTable CONFIG;

// Path of the installation's settings file: KORVEX_CONF, else /etc/korvex/korvex.conf.
std::string installation_settings_path();
// A key of the installation's settings file (read once per process), if set.
std::optional<std::string> installation_setting(const std::string& key);
// True for exactly 16 printable ASCII characters (blanks only inside: the
// settings file drops them around a value).
bool is_valid_secret_key(std::string_view key);
// The cipher key; fails with a clear Error when it is missing or malformed.
std::string secret_key();

// ---- Code tables and constants ---------------------------------------------

extern const ConstTable MESSAGE_TYPES_CONSTS;
inline constexpr int PIN_INTERVAL = 45;
extern const ConstTable SYNCHRONOUS_MESSAGE_TYPES;
extern const ConstTable DESTINATIONS_CONSTS;
extern const ConstTable DESTINATIONS_WITH_DYNAMIC_ACCESS_TOKEN;
extern const ConstTable DESTINATIONS_NAMES;
extern const ConstTable REQUEST_PATH_CONSTS;
extern const ConstTable SEVERITY_PARAMS;
extern const ConstTable BACKUP_TYPES;
inline constexpr const char* FULL_BACKUP_CONST = "FULL";
inline constexpr const char* DIFFERENTIAL_BACKUP_CONST = "DIFFERENTIAL";
inline constexpr const char* TRANSACTION_LOG_BACKUP_CONST = "TRANSACTION_LOG";
inline constexpr const char* FULL_COPY_ONLY_BACKUP_CONST = "FULL_COPY_ONLY_BACKUP";
inline constexpr const char* TRANSACTION_LOG_COPY_ONLY_BACKUP_CONST =
    "TRANSACTION_LOG_COPY_ONLY_BACKUP_CONST";
inline constexpr const char* DIFF_BACKUP_SUFFIX = "diff";
inline constexpr const char* TRANS_LOG_BACKUP_SUFFIX = "log";
inline constexpr const char* CONNECTION_TYPE_TCP = "tcp";
inline constexpr const char* CONNECTION_TYPE_PHPMYADMIN = "phpmyadmin";
inline constexpr long long MAX_BACKUP_SIZE = 5000000000LL;
extern const ConstTable RUN_SCRIPT_TYPES;
extern const ConstTable JOB_TYPES;
extern const ConstTable SERVER_TYPES_CONSTS;
extern const ConstTable AVAILABLE_SERVER_TYPES;
extern const ConstTable LOG_TYPES;
inline constexpr const char* COMPRESSION_ENGINE_7Z = "E7Zip";
inline constexpr const char* COMPRESSION_ENGINE_ZIP = "EInternal";
inline constexpr const char* COMPRESSION_LEVEL_DEFAULT = "Normal";
inline constexpr const char* COMPRESSION_PRIORITY_DEFAULT = "Normal";
inline constexpr const char* E7Zip_EXT = ".7z";
inline constexpr const char* ZIP_EXT = ".zip";
extern const ConstTable UPDATE_APP_SOURCES;
extern const ConstTable COMPRESSION_LEVELS;
extern const ConstTable COMPRESSION_PRIORITIES;
extern const ConstTable SYSTEM_DATABASES_MYSQL;
extern const ConstTable SYSTEM_DATABASES_POSTGRESQL;
extern const ConstTable SYSTEM_DATABASES_MSSQL;
extern const ConstTable CONSOLE_COLORS;
extern const ConstTable RESTORE_STATUSES;
extern const ConstTable DOWNLOAD_STATUSES;
extern const ConstTable DEFAULT_SQL_PORTS;
extern const ConstTable FTP_PROTOCOLS;

// ---- Message templates -----------------------------------------------------

// Locale -> action key -> template with named placeholders "%(name)s".
extern const ConstTable LOG_ACTIONS;
// Locale -> message key -> text with positional "%s" placeholders.
extern const ConstTable CONSOLE_MESSAGES;

}  // namespace korvex
