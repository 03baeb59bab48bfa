// PhpMyAdmin: the mysql client for connections of type "phpmyadmin". It lists
// databases, tests a connection and runs scripts like an engine, but is no
// DbEngine and DbServer never builds it: it writes no dump and restores
// nothing, and says so by raising "not supported" errors.
#pragma once

#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/logger.h"
#include "servers/db_connection.h"
#include "servers/fetch_stored_file.h"
#include "state_store/local_db.h"

namespace korvex {

class PhpMyAdmin {
 public:
  // Keeps the connection; starts nothing.
  explicit PhpMyAdmin(DbConnection connection);

  // One run of `command` with "-h host -u user -P port" and then `request`:
  // Host "localhost" (blanks around it ignored) becomes 127.0.0.1. Logs the
  // command line (a script by its length) and the output. Fails with the
  // client's error output, a decryption error or the tunnel's error; the
  // tunnel stops on every path.
  std::string make_server_request(const std::string& command, const std::vector<std::string>& request = {},
                                  bool is_script = false);
  // The lines of "show databases;" but the "Database" header, in order.
  std::vector<std::string> get_databases_names();
  // Less "mysql", "information_schema", "performance_schema" (exact text).
  std::vector<std::string> get_non_system_databases();
  // {"connection": bool, "connection_error": text}; logs "try to connect to
  // mysql failed" (warning) when the run fails.
  Map test_db_connection();
  // SQL: one "mysql -e" run of script + ";". Command: the user's own shell
  // command line, no client, no password.
  std::string handle_scripts(const std::string& script, bool is_script);
  // Logs the backup line and raises "a backup through phpMyAdmin is not
  // supported"; writes nothing.
  std::string backup_database(const std::string& db_name, const std::string& path_to_backup);
  // Has `fetch` bring FileName + ".zip" (FileName must be a bare name) into
  // the working folder. Without it: logs "a full backup was not copied", prints
  // the red line naming db_name and returns. With it: deletes the archive and
  // the dump path (files only) and raises "a restore through phpMyAdmin is not
  // supported". `connection` is not read.
  void restore(const Map& last_full_backup, const std::string& db_name, const FetchStoredFile& fetch,
               const DbConnection* connection = nullptr);

  DbConnection connection;
  LoggerPtr logger;
  LocalDB state_store;
};

}  // namespace korvex
