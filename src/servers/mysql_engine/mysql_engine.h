// MySql: the engine for "mysql" servers. Every client run (mysql, mysqldump,
// mysqladmin) is an argument vector with "--no-defaults" first; the password
// reaches the client only as MYSQL_PWD in its own environment, and a
// connection with UseSsh gets its own SSH tunnel for each run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/logger.h"
#include "helper/process.h"
#include "servers/db_connection.h"
#include "servers/db_engine.h"
#include "servers/fetch_stored_file.h"
#include "state_store/local_db.h"

namespace korvex {

// Refuses a database name the clients could read as an option (leading "-"):
// "database name \"<name>\" starts with \"-\"".
void check_database_name(const std::string& name);

// The name as a MySQL quoted identifier: in backticks, inner backticks doubled.
std::string quote_identifier(const std::string& name);

class MySql : public DbEngine {
 public:
  // Keeps the connection; starts nothing.
  explicit MySql(DbConnection connection);

  // ---- Client run ----------------------------------------------------------
  // Runs `command` against the connection: "--no-defaults", host
  // ("localhost" becomes 127.0.0.1), user and port, then `request`; io may
  // redirect the client's standard input or output. Returns standard output.
  // Fails with the client's error output, a decryption error, or the tunnel's
  // error (then no client runs); the tunnel is stopped on every path.
  std::string make_server_request(const std::string& command, const std::vector<std::string>& request = {},
                                  const CommandOptions& io = {});

  // ---- DbEngine ------------------------------------------------------------
  // Names as the server lists them (mysql -N -B --raw), each line verbatim.
  std::vector<std::string> get_databases_names() override;
  // Less "mysql", "information_schema" and "performance_schema" (exact text).
  std::vector<std::string> get_non_system_databases() override;
  // Logs "try to connect to mysql failed" (warning) when the run fails.
  Map test_db_connection() override;
  // SQL: one "mysql -e" run of script + ";", no database selected. Command:
  // the text as one shell command line of the user's own, no connection.
  std::string handle_scripts(const std::string& script, bool is_script) override;
  // A full dump into path_to_backup + ".sql" whatever BackupType says.
  std::string backup_database(const std::string& db_name, const std::string& path_to_backup) override;
  // Chooses by backup_type; every type loads the dump as a full restore.
  std::optional<std::string> restore(const std::string& path_to_backup, const std::string& new_db_name,
                                     const std::string& old_db_name, long long backup_type,
                                     bool is_last_restore) override;

  // ---- Dump and restore ----------------------------------------------------
  // mysqldump --single-transaction --routines --events --databases into
  // path_to_database_backup, created 0600; a failed dump leaves no file. A
  // name starting with "-" is refused.
  void create_full_backup(const std::string& db_name, const std::string& path_to_database_backup);
  // Checks the dump (present, readable, not empty) and refuses a system
  // database as target before dropping new_db_name; then creates it with the
  // dump's character set and loads the dump in one streaming pass (under a
  // new name without the dump's CREATE DATABASE and USE `old`; lines). None
  // on success, else the failure's text; never raises.
  std::optional<std::string> restore_full_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                                 const std::string& old_db_name);
  // The engine's dumps are always full: both load the file as a full restore.
  std::optional<std::string> restore_dif_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                                const std::string& old_db_name);
  std::optional<std::string> restore_log_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                                const std::string& old_db_name);

  // ---- Binary-log operations -----------------------------------------------
  // Collects the closed binary-log files (entries {path, name}), then makes the
  // server start a new one.
  std::vector<Map> create_diff_backup();
  // mysqladmin flush-logs.
  void create_new_bin_log();
  // The regular files of the connection's binary-log folder named "bin-log*", not
  // "*index", not yet recorded as a backup object file; listing order.
  std::vector<Map> get_local_incremental_backups();
  // Replays the chain recorded after last_full_backup's Id into db_name: for
  // each row in turn, `fetch` brings FileName + ".zip" (FileName a bare name)
  // into the working folder, where it is unzipped and piped from mysqlbinlog
  // (db_name's events only) into mysql, connected as make_server_request
  // connects (connection's Host, Port, User, UseSsh). A missing archive, a
  // failed unzip or either program's failure raises; the two files of a
  // replayed row are deleted. The first form decrypts the connection's
  // Password, the second takes the clear password given.
  void get_incremental_backups_to_restore(const Map& last_full_backup, const FetchStoredFile& fetch,
                                          const DbConnection& connection, const std::string& db_name);
  void restore_incremental_backups(const Map& last_full_backup, const FetchStoredFile& fetch,
                                   const DbConnection& connection, const std::string& password,
                                   const std::string& db_name);

  DbConnection connection;
  LocalDB state_store;
  LoggerPtr logger;

 private:
  void replay_chain(const Map& last_full_backup, const FetchStoredFile& fetch, const DbConnection& connection,
                    const std::optional<std::string>& password, const std::string& db_name, bool first_form);
};

}  // namespace korvex
