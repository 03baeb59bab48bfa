#include "servers/postgresql/postgresql.h"

#include <filesystem>
#include <utility>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/job_files/backup_file.h"

namespace korvex {

namespace {

const std::string kMaintenanceDb = "postgres";

// The argument vector as a log line; a script shows only its length.
std::string shown_command(const std::vector<std::string>& argv, bool is_script) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    if (is_script && i > 0 && argv[i - 1] == "-c") {
      out += "<SQL script, " + std::to_string(argv[i].size()) + " bytes>";
    } else if (argv[i].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:@%+,") ==
                   std::string::npos &&
               !argv[i].empty()) {
      out += argv[i];
    } else {
      out += "'";
      for (char c : argv[i]) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      out += "'";
    }
  }
  return out;
}

std::vector<std::string> records_of(const std::string& output) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; start < output.size(); start = end + 1) {
    end = output.find('\0', start);
    if (end == std::string::npos) end = output.size();
    std::string record = output.substr(start, end - start);
    if (!record.empty() && record != "\n") out.push_back(record);
  }
  return out;
}

}  // namespace

std::string postgresql_dbname(const std::string& name) {
  std::string out = "dbname='";
  for (char c : name) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

PostgreSql::PostgreSql(DbConnection connection) : connection(std::move(connection)), logger(set_logger()) {}

std::string PostgreSql::make_server_request(const std::string& command, const std::vector<std::string>& request,
                                            const CommandOptions& io, bool is_script) {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to make a postgresql server request");
    const std::optional<std::string> password = connection_password(connection);
    const std::unique_ptr<DbClientTarget> target = open_client_target(connection, connection.host.get());
    std::vector<std::string> argv = {command, "-h", target->host(), "-U", connection.user.get(), "-p", target->port()};
    argv.insert(argv.end(), request.begin(), request.end());
    if (logger) logger->info("a postgresql request params " + shown_command(argv, is_script));
    CommandOptions options = io;
    for (const auto& [k, v] : password_env("PGPASSWORD", password)) options.env[k] = v;
    return run_command(argv, options);
  });
}

std::vector<std::string> PostgreSql::get_databases_names() {
  return handle_exceptions_of_class_method([&] {
    try {
      // NUL-separated records, so a name holding a line break stays one name.
      return records_of(make_server_request(
          "psql", {"-X", "-t", "-A", "-0", "-d", postgresql_dbname(kMaintenanceDb), "-c",
                   "SELECT datname FROM pg_database"}));
    } catch (const std::exception& e) {
      throw Error(std::string("getting databases names has failed - ") + e.what());
    }
  });
}

std::vector<std::string> PostgreSql::get_non_system_databases() {
  return handle_exceptions_of_class_method([&] {
    std::vector<std::string> names;
    try {
      names = records_of(make_server_request(
          "psql", {"-X", "-t", "-A", "-0", "-d", postgresql_dbname(kMaintenanceDb), "-c",
                   "SELECT datname FROM pg_database WHERE NOT datistemplate"}));
    } catch (const std::exception& e) {
      throw Error(std::string("getting databases names has failed - ") + e.what());
    }
    std::erase_if(names, [](const std::string& n) { return SYSTEM_DATABASES_POSTGRESQL.contains(n); });
    return names;
  });
}

Map PostgreSql::test_db_connection() {
  try {
    make_server_request("psql", {"-X", "-d", postgresql_dbname(kMaintenanceDb)});
    return Map{{"connection", true}, {"connection_error", ""}};
  } catch (const std::exception& e) {
    return Map{{"connection", false}, {"connection_error", e.what()}};
  }
}

std::string PostgreSql::handle_scripts(const std::string& script, bool is_script) {
  return handle_exceptions_of_class_method([&] {
    if (!is_script) return run_linux_script(script);
    return make_server_request("psql", {"-X", "-v", "ON_ERROR_STOP=1", "-c", script}, {}, true);
  });
}

std::string PostgreSql::backup_database(const std::string& db_name, const std::string& path_to_backup) {
  return handle_exceptions_of_class_method([&] {
    if (logger)
      logger->info("try to create a postgresql database backup - of " + connection.backup_type.get() + " type");
    const std::string file = path_to_backup + ".sql";
    CommandOptions io;
    io.stdout_file = file;
    // The dump lives only inside the job's run: read once by the archiver, then removed.
    io.stdout_life = FileLife::Transient;
    try {
      make_server_request("pg_dump", {"-d", postgresql_dbname(db_name)}, io);
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      throw;
    }
    if (logger) logger->info("a success postgresql backup was created");
    return std::string(".sql");
  });
}

std::optional<std::string> PostgreSql::restore(const std::string& path_to_backup, const std::string& new_db_name,
                                               const std::string& old_db_name, long long backup_type,
                                               bool is_last_restore) {
  (void)is_last_restore;  // a dump names no database and needs no chain
  if (backup_type == BACKUP_TYPES["FULL"].get<long long>())
    return restore_full_backup(path_to_backup, new_db_name, old_db_name);
  if (backup_type == BACKUP_TYPES["DIFFERENTIAL"].get<long long>())
    return restore_dif_backup(path_to_backup, new_db_name);
  return restore_log_backup(path_to_backup, new_db_name);
}

std::optional<std::string> PostgreSql::restore_full_backup(const std::string& path_to_backup,
                                                           const std::string& new_db_name,
                                                           const std::string& old_db_name) {
  (void)old_db_name;
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    try {
      if (logger) logger->info("try to restore a postgresql database");
      check_backup_file(path_to_backup);
      if (logger) logger->info("try to delete a postgresql database " + new_db_name + " if exists");
      make_server_request("dropdb", {"--if-exists", "--", new_db_name});
      if (logger) logger->info("try to create a new empty postgresql database " + new_db_name);
      make_server_request("createdb", {"--", new_db_name});
      if (logger) logger->info("try to restore a full backup");
      make_server_request("psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", postgresql_dbname(new_db_name), "-f",
                                   path_to_backup});
      if (logger) logger->info("a success restore");
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
}

std::optional<std::string> PostgreSql::restore_dif_backup(const std::string& path_to_backup,
                                                          const std::string& new_db_name) {
  return restore_full_backup(path_to_backup, new_db_name, new_db_name);
}

std::optional<std::string> PostgreSql::restore_log_backup(const std::string& path_to_backup,
                                                          const std::string& new_db_name) {
  return restore_full_backup(path_to_backup, new_db_name, new_db_name);
}

}  // namespace korvex
