// DbEngine: the operations every database engine (MySql, PostgreSql,
// MsSqlServer) offers under the same names. The facade DbServer reaches an
// engine only through this interface. Header only, so engines and the facade
// share it without linking each other.
//
// An engine class is built from a connection value (explicit
// Engine(DbConnection), servers/db_connection.h), the only thing it reads;
// building it opens no connection. Each lives in its module's folder:
// servers/<module>/<module>.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"

namespace korvex {

class DbEngine {
 public:
  virtual ~DbEngine() = default;

  // Names of all databases on the server, in the order the client lists them.
  // Raises the client's failure (MsSqlServer logs it and returns []).
  virtual std::vector<std::string> get_databases_names() = 0;

  // get_databases_names less the engine's system databases, order kept.
  virtual std::vector<std::string> get_non_system_databases() = 0;

  // {"connection": bool, "connection_error": text, "" on success}. A failed
  // connection is reported here, never raised.
  virtual Map test_db_connection() = 0;

  // Runs `script` as SQL through the engine's client when is_script is true,
  // else as the user's own shell command line; returns standard output. A
  // non-zero exit raises an Error carrying the program's error output.
  virtual std::string handle_scripts(const std::string& script, bool is_script) = 0;

  // Dumps db_name into path_to_backup followed by the returned extension
  // (".sql", or ".bak"/".dif"/".trn" for MS SQL Server). Raises on failure.
  virtual std::string backup_database(const std::string& db_name, const std::string& path_to_backup) = 0;

  // Restores the dump at path_to_backup into new_db_name (old_db_name: the
  // database it was taken from; backup_type: a BACKUP_TYPES code;
  // is_last_restore: the last file of a chain). None on success, else the
  // failure's text; may also raise an Error, which DbServer turns into text.
  virtual std::optional<std::string> restore(const std::string& path_to_backup, const std::string& new_db_name,
                                             const std::string& old_db_name, long long backup_type,
                                             bool is_last_restore) = 0;

 protected:
  DbEngine() = default;
  DbEngine(const DbEngine&) = default;
  DbEngine& operator=(const DbEngine&) = default;
};

}  // namespace korvex
