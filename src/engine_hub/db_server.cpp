/*
 * Turns a connection's server type into a function that builds the matching engine, then runs
 * database operations on that engine. Control goes from an operation through
 * get_engine_hub_class_instance and get_db_class to the table of available classes, and back with
 * an engine that is destroyed when the operation returns. The connection member is read anew at
 * each call, so a change to it takes effect with the next operation. Engine failures end
 * differently: listings become empty, restore_backup returns the text, and backup lets the
 * exception through.
 */
#include "engine_hub/db_server.h"

#include <utility>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "servers/mysql_engine/mysql_engine.h"
#include "servers/mssql_engine/mssql_engine.h"
#include "servers/postgresql/postgresql.h"

namespace korvex {

namespace {

// Each instantiation is an ordinary function with the same signature, which lets different engine
// types share one table of plain function pointers.
template <class Engine>
std::unique_ptr<DbEngine> build(DbConnection connection) {
  return std::make_unique<Engine>(std::move(connection));
}

// The engine class of each SERVER_TYPES_CONSTS entry that has one, in the
// table's order: MYSQL, POSTGRESQL, MSSQL.
DbServer::EngineClass engine_class_of(const std::string& entry) {
  if (entry == "MYSQL") return &build<MySql>;
  if (entry == "POSTGRESQL") return &build<PostgreSql>;
  if (entry == "MSSQL") return &build<MsSqlServer>;
  // A null result makes the table builder leave the entry out instead of storing a pointer that
  // cannot be called.
  return nullptr;
}

}  // namespace

DbServer::DbServer() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

// The connection and scripts are taken over by value, but job_record is only a borrowed pointer:
// the map must outlive the script runs that write through it.
DbServer::DbServer(DbConnection connection, JobScripts scripts, Map* job_record)
    : connection(std::move(connection)), scripts(std::move(scripts)), job_record(job_record) {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

DbServer::EngineClassTable DbServer::get_available_server_classes() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("return a dict with all the available database server classes");
    EngineClassTable table;
    for (const char* entry : {"MYSQL", "POSTGRESQL", "MSSQL"}) {
      const EngineClass engine_class = engine_class_of(entry);
      // The name stored is the key of the entry's first member, so each of these entries must be a
      // non-empty object.
      if (engine_class) table.emplace_back(SERVER_TYPES_CONSTS[entry].begin().key(), engine_class);
    }
    return table;
  });
}

DbServer::EngineClass DbServer::get_db_class() {
  return handle_exceptions_of_class_method([&]() -> EngineClass {
    if (logger) logger->info("get available server classes");
    const EngineClassTable table = get_available_server_classes();
    if (logger) logger->info("return a database server class equal a server type");
    for (const auto& [name, engine_class] : table) {
      // The comparison is case-sensitive: "MySQL" does not find the "mysql" row.
      if (name == connection.server_type) return engine_class;
    }
    return nullptr;
  });
}

std::unique_ptr<DbEngine> DbServer::get_engine_hub_class_instance() {
  return handle_exceptions_of_class_method([&] {
    const EngineClass engine_class = get_db_class();
    if (logger) logger->info("get a database server class instance");
    // Checked before the call below, since calling a null function pointer is undefined.
    if (!engine_class) {
      throw Error("There is no db class for a server type " + connection.server_type + " to run a job");
    }
    // The builder takes its parameter by value, so the engine gets a copy and this object's
    // connection stays intact for later calls.
    std::unique_ptr<DbEngine> engine = engine_class(connection);
    if (logger) logger->info("return a database server class instance");
    return engine;
  });
}

// The engine is built outside the try: an unsupported server type raises, while a failure of the
// listing itself becomes a warning. Both public listings share this by passing a pointer to the
// engine method.
std::vector<std::string> DbServer::listing(std::vector<std::string> (DbEngine::*list)(), const char* done_line) {
  std::unique_ptr<DbEngine> engine = get_engine_hub_class_instance();
  std::vector<std::string> names;
  try {
    names = ((*engine).*list)();
  } catch (const std::exception& e) {
    if (logger) logger->warning(e.what());
  }
  // Also logged after a failed listing, so this line alone does not prove success.
  if (logger) logger->info(done_line);
  return names;
}

// An empty result may mean no databases or a failed listing; only the warning in the log tells
// them apart.
std::vector<std::string> DbServer::get_databases_names() {
  return handle_exceptions_of_class_method(
      [&] { return listing(&DbEngine::get_databases_names, "return databases names"); });
}

std::vector<std::string> DbServer::get_non_system_databases() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to get all non system databases server class instance");
    return listing(&DbEngine::get_non_system_databases, "return non system databases names");
  });
}

Map DbServer::test_db_connection() {
  if (logger) logger->info("try to get a database server class instance to test a connection");
  std::unique_ptr<DbEngine> engine = get_engine_hub_class_instance();
  const Map result = engine->test_db_connection();
  Map out;
  // The engine's keys "connection" and "connection_error" are renamed for callers. A missing key
  // raises here and is not reported as a failed connection.
  out["is_success"] = result.at("connection");
  out["error"] = result.at("connection_error");
  return out;
}

std::string DbServer::backup(const std::string& db_name, const std::string& path_to_backup) {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to get a database server class instance for a backup");
    std::unique_ptr<DbEngine> engine = get_engine_hub_class_instance();
    if (logger) logger->info("try to make a database server backup");
    return engine->backup_database(db_name, path_to_backup);
  });
}

std::optional<std::string> DbServer::restore_backup(const std::string& new_db_name,
                                                    const std::string& path_to_backup,
                                                    const std::string& old_db_name, long long object_type,
                                                    bool is_last_restore) {
  // The inner catch also covers the engine choice, so an unsupported server type comes back as
  // text and the outer handler sees no exception from the restore.
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    try {
      std::unique_ptr<DbEngine> engine = get_engine_hub_class_instance();
      // The argument order changes here: the engine wants the path first, then the new name, then
      // the old one. All three are strings, so a swap would still compile.
      return engine->restore(path_to_backup, new_db_name, old_db_name, object_type, is_last_restore);
    } catch (const std::exception& e) {
      if (logger) logger->error(e.what());
      return std::string(e.what());
    }
  });
}

}  // namespace korvex
