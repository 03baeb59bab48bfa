// PostgreSql: the engine for "postgresql" servers, driven through psql,
// pg_dump, createdb and dropdb (on the search path). Every run is an argument
// vector; a database name reaches a client only as dbname='...' of a
// connection string or after "--", never where it could be read as an option
// or another connection setting. The password reaches the client only as
// PGPASSWORD in its own environment; a connection with UseSsh gets its own
// tunnel per run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/logger.h"
#include "helper/process.h"
#include "servers/db_connection.h"
#include "servers/db_engine.h"

namespace korvex {

// "dbname='<name>'" with "\" and "'" escaped by "\", as libpq reads it.
std::string postgresql_dbname(const std::string& name);

class PostgreSql : public DbEngine {
 public:
  // Keeps the connection; starts nothing.
  explicit PostgreSql(DbConnection connection);

  // One run of `command` with "-h host -U user -p port" and then `request`;
  // io may redirect standard output (standard input is empty unless io says
  // otherwise). Logs the command line, a script (is_script) by its length.
  // Returns standard output; fails with the client's error output, a
  // decryption error or the tunnel's error; the tunnel stops on every path.
  std::string make_server_request(const std::string& command, const std::vector<std::string>& request = {},
                                  const CommandOptions& io = {}, bool is_script = false);

  // Every database, templates included, read on the maintenance database
  // "postgres". Raises "getting databases names has failed - <cause>".
  std::vector<std::string> get_databases_names() override;
  // The databases that are not templates, less SYSTEM_DATABASES_POSTGRESQL.
  std::vector<std::string> get_non_system_databases() override;
  // psql on "postgres" without a statement.
  Map test_db_connection() override;
  // SQL: psql -v ON_ERROR_STOP=1 -c script, in the user's default database.
  // Command: the user's own shell command line, no client, no password.
  std::string handle_scripts(const std::string& script, bool is_script) override;
  // pg_dump of db_name into path_to_backup + ".sql" (0600); whatever
  // BackupType says, a full dump. No file is left after a failure.
  std::string backup_database(const std::string& db_name, const std::string& path_to_backup) override;

  // 1: full restore; any other code loads the file as a full restore too
  // (this engine's dumps are always full).
  std::optional<std::string> restore(const std::string& path_to_backup, const std::string& new_db_name,
                                     const std::string& old_db_name, long long backup_type,
                                     bool is_last_restore) override;
  // Checks the dump (present, readable, not empty), then dropdb --if-exists,
  // createdb and psql -v ON_ERROR_STOP=1 -f, each run with its own tunnel.
  // None on success, else the failure's text; never raises.
  std::optional<std::string> restore_full_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                                 const std::string& old_db_name);
  std::optional<std::string> restore_dif_backup(const std::string& path_to_backup, const std::string& new_db_name);
  std::optional<std::string> restore_log_backup(const std::string& path_to_backup, const std::string& new_db_name);

  DbConnection connection;
  LoggerPtr logger;
};

}  // namespace korvex
