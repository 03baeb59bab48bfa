// DbServer: the one way the rest of the agent reaches a database server. Each
// operation picks the engine class by the connection's exact ServerType,
// builds a fresh engine on the connection as it is then, and forwards the
// call. Every operation but test_db_connection logs a failure at error level
// and raises it again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "definitions/values.h"
#include "destinations/destination_driver.h"
#include "engine_hub/job_scripts.h"
#include "helper/logger.h"
#include "servers/db_connection.h"
#include "servers/db_engine.h"

namespace korvex {

class DbServer {
 public:
  // An engine class: builds an engine on a connection.
  using EngineClass = std::unique_ptr<DbEngine> (*)(DbConnection connection);
  using EngineClassTable = std::vector<std::pair<std::string, EngineClass>>;

  // Without a connection every operation fails in the engine choice.
  DbServer();
  // A job's server: its connection, its scripts, and the job's map that the
  // records around a script run are written through (none: a script run
  // fails before it starts).
  explicit DbServer(DbConnection connection, JobScripts scripts = {}, Map* job_record = nullptr);

  // A new engine for ServerType; fails with "There is no db class for a
  // server type <value> to run a job" ("None" when there is none).
  std::unique_ptr<DbEngine> get_engine_hub_class_instance();
  // "mysql", "postgresql", "mssql" with their classes, built anew each call.
  EngineClassTable get_available_server_classes();
  // The class for the exact ServerType text, or nullptr.
  EngineClass get_db_class();

  // The engine's listing; [] with a warning carrying the failure's text when
  // the engine's listing fails. A ServerType without class raises.
  std::vector<std::string> get_databases_names();
  std::vector<std::string> get_non_system_databases();
  // {"is_success": bool, "error": text}; raises only for the engine choice.
  Map test_db_connection();

  // The job's SQL scripts (as one script), then its shell commands one by
  // one, of one group, each framed by a start and an end job-log record; the
  // first failure is raised and the rest of the group does not run. The
  // engine is built first in any case.
  void run_scripts_before_backup();
  void run_scripts_after_backup();
  // The engine's dump; its extension (".sql", ".bak", ...) unchanged.
  std::string backup(const std::string& db_name, const std::string& path_to_backup);
  // Runs one text through db_instance with its two records (ActionType and
  // LogParams set in the map). A shell command text is split at ";" and each
  // part runs as its own command line, in order, stopping at the first
  // failure. Raises the failure's text after recording it.
  void handle_scripts(DbEngine& db_instance, const std::string& script, const std::string& script_type,
                      bool is_script = true);
  // The same for shell commands given one by one: each runs as its own
  // command line, in order, stopping at the first failure.
  void handle_commands(DbEngine& db_instance, const std::vector<std::string>& commands,
                       const std::string& script_type);
  // None on success, else the failure's text (also logged); never raises.
  std::optional<std::string> restore_backup(const std::string& new_db_name, const std::string& path_to_backup,
                                            const std::string& old_db_name, long long object_type,
                                            bool is_last_restore);

  // The console restore of a job (the console's params: job_id, ServerType,
  // which counts where the job's connection row names none): for each
  // database of the job's description with a full backup, fetches that
  // backup's files from the first of the job's destinations holding all of
  // them into a private 0700 folder under the working folder, unpacks them
  // (7z; split parts joined in order; the job's archive password on 7z's
  // standard input) and restores the dump under the database's own name
  // through the engine of the job's connection row. Prints a green line per
  // restored database and a red one per failed database, then goes on; the
  // folder goes on every path. Raises for a missing job or connection and for
  // failures of the local database, the engine choice or the destinations.
  void restore_from_console(const Map& params);

  DbConnection connection;
  JobScripts scripts;
  Map* job_record = nullptr;  // the job's map for the script records, or none
  LoggerPtr logger;

 private:
  // The engine's listing; [] and a warning when it fails.
  std::vector<std::string> listing(std::vector<std::string> (DbEngine::*list)(), const char* done_line);
  // Runs the texts in order between the two records of one run.
  void run_recorded(DbEngine& db_instance, const std::vector<std::string>& texts, const std::string& script_type,
                    bool is_script);
  // One database of restore_from_console; raises its failure.
  void restore_database_from_console(DbEngine& engine, const std::string& db_name, const Map& last_full_backup,
                                     std::vector<DestinationPtr>& destinations,
                                     const std::string& working_dir, const std::string& archive_password);
  void run_group(const std::vector<std::string>& sql, const std::vector<std::string>& commands,
                 const char* script_type, const char* scripts_line, const char* commands_line);
};

}  // namespace korvex
