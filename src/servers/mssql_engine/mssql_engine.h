// MsSqlServer: the engine for "mssql" servers, driven through sqlcmd (the
// installation setting SqlcmdPath). Every run is an argument vector
// "-S host,port -U user -d master -b -r0" plus its request: a statement that
// fails on the server ends the client with status 1 and its message on
// standard error. The password reaches sqlcmd only as SQLCMDPASSWORD in its
// own environment; a connection with UseSsh gets its own tunnel per run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/logger.h"
#include "servers/db_connection.h"
#include "servers/db_engine.h"

namespace korvex {

// The name as a T-SQL bracketed identifier: "[" name "]", each "]" doubled.
std::string mssql_identifier(const std::string& name);
// The text as a T-SQL string literal: in single quotes, each "'" doubled.
std::string mssql_literal(const std::string& text);
// Refuses a name or path for an engine-built statement when it holds CR, LF or
// NUL (sqlcmd reads its own commands at line starts): "a database name or path
// for sqlcmd must not contain a line break or NUL".
void check_mssql_word(const std::string& text);

class MsSqlServer : public DbEngine {
 public:
  // Keeps the connection; starts nothing.
  explicit MsSqlServer(DbConnection connection);

  // One sqlcmd run with `request` after the connection options, standard input
  // empty. Logs the request, a script (is_script) by its length only. Returns
  // standard output; fails with the client's error output, a decryption error
  // or the tunnel's error (then no client runs); the tunnel stops on every path.
  std::string make_server_request(const std::vector<std::string>& request = {}, bool is_script = false);

  // One name per line of "SET NOCOUNT ON; SELECT name FROM master.sys.databases"
  // under -h -1 -W. A failed run is logged ("failed to make mssql server
  // request - ...") and gives [].
  std::vector<std::string> get_databases_names() override;
  // Less "master", "model", "msdb", "tempdb" (exact text).
  std::vector<std::string> get_non_system_databases() override;
  // A run without a statement; logs "try to connect to mssql failed" (warning)
  // when it fails.
  Map test_db_connection() override;
  // SQL: one run of script + ";" (a failing statement raises its message).
  // Command: the user's own shell command line, no client, no password.
  std::string handle_scripts(const std::string& script, bool is_script) override;
  // BACKUP DATABASE or LOG by BackupType into path_to_backup + ".bak", ".dif"
  // or ".trn"; a file already at that path is removed first (the server would
  // append to it). Raises "failed to backup a mssql data - <message>"; no file
  // is left after a failure.
  std::string backup_database(const std::string& db_name, const std::string& path_to_backup) override;

  // Lists the backup's files (RESTORE FILELISTONLY, so a missing or foreign
  // file fails before anything is dropped), drops and creates new_db_name,
  // then restores with REPLACE, moving every listed file into the data folder
  // as <new>.mdf, <new>_<n>.ndf, <new>.ldf (<new>_<n>.ldf), with RECOVERY only
  // when is_last_restore. None on success, else the failure's text; never raises.
  std::optional<std::string> restore_full_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                                 const std::string& old_db_name, bool is_last_restore);
  // RESTORE DATABASE (differential) or RESTORE LOG with RECOVERY or
  // NORECOVERY; raise "failed to make a diff restore - ..." or "failed to make
  // a trans log restore - ..." with the server's message.
  void restore_differential_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                   bool is_last_restore);
  void restore_transaction_log_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                      bool is_last_restore);
  // 1: full restore; 2: differential; any other code: transaction log.
  std::optional<std::string> restore(const std::string& path_to_backup, const std::string& new_db_name,
                                     const std::string& old_db_name, long long object_type,
                                     bool is_last_restore) override;

  DbConnection connection;
  LoggerPtr logger;
};

}  // namespace korvex
