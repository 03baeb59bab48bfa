#include "servers/mysql_engine/mysql_engine.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "servers/mysql_engine/client.h"

namespace korvex {

void check_database_name(const std::string& name) {
  if (!name.empty() && name[0] == '-') throw Error("database name \"" + name + "\" starts with \"-\"");
}

std::string quote_identifier(const std::string& name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

MySql::MySql(DbConnection connection) : connection(std::move(connection)) {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

std::string MySql::make_server_request(const std::string& command, const std::vector<std::string>& request,
                                       const CommandOptions& io) {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to make a mysql server request");
    const mysql_client::ClientTarget target(connection);
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), target.options().begin(), target.options().end());
    argv.insert(argv.end(), request.begin(), request.end());
    if (logger) logger->info("a mysql request params " + mysql_client::shown_command(argv));
    CommandOptions options = io;
    for (const auto& [name, value] : target.env()) options.env[name] = value;
    CommandResult result = run_command_result(argv, options);
    if (result.exit_code != 0) throw Error(mysql_client::without_statement_echo(result.err));
    std::string output = std::move(result.out);
    if (logger) logger->info("get a mysql server request result " + mysql_client::shown_output(output));
    return output;
  });
}

std::vector<std::string> MySql::get_databases_names() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to get databases names");
    const std::string output = make_server_request("mysql", {"-N", "-B", "--raw", "-e", "show databases;"});
    // Each line is one name as the server holds it: no header, no escaping.
    std::vector<std::string> names;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      if (end > start) names.push_back(output.substr(start, end - start));
      start = end + 1;
    }
    return names;
  });
}

std::vector<std::string> MySql::get_non_system_databases() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to get non system databases");
    std::vector<std::string> names = get_databases_names();
    std::erase_if(names, [](const std::string& name) { return SYSTEM_DATABASES_MYSQL.contains(name); });
    return names;
  });
}

Map MySql::test_db_connection() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to test mysql connection");
    Map result;
    try {
      make_server_request("mysql", {"-N", "-B", "--raw", "-e", "show databases;"});
      result["connection"] = true;
      result["connection_error"] = "";
    } catch (const std::exception& e) {
      if (logger) logger->warning("try to connect to mysql failed");
      result["connection"] = false;
      result["connection_error"] = e.what();
    }
    return result;
  });
}

std::string MySql::handle_scripts(const std::string& script, bool is_script) {
  return handle_exceptions_of_class_method([&] {
    if (is_script) {
      if (logger) logger->info("try to handle a script for mysql server");
      return make_server_request("mysql", {"-e", script + ";"});
    }
    if (logger) logger->info("try to handle a command for mysql server");
    return run_linux_script(script);
  });
}

std::string MySql::backup_database(const std::string& db_name, const std::string& path_to_backup) {
  return handle_exceptions_of_class_method([&] {
    if (logger)
      logger->info("try to create a mysql server database backup - of " +
                   (connection.backup_type.has_value() ? connection.backup_type.get() : std::string("None")) +
                   " type");
    create_full_backup(db_name, path_to_backup + ".sql");
    return std::string(".sql");
  });
}

void MySql::create_full_backup(const std::string& db_name, const std::string& path_to_database_backup) {
  handle_exceptions_of_class_method([&] {
    if (logger) logger->info("create a mysql server full backup");
    check_database_name(db_name);
    CommandOptions io;
    io.stdout_file = path_to_database_backup;
    // The dump lives only inside the job's run: read once by the archiver, then removed.
    io.stdout_life = FileLife::Transient;
    try {
      // A consistent InnoDB snapshot without locking; routines and events are
      // part of the database.
      make_server_request("mysqldump",
                          {"--single-transaction", "--routines", "--events", "--databases", db_name}, io);
    } catch (...) {
      ::unlink(path_to_database_backup.c_str());
      throw;
    }
    if (logger) logger->info("a success backup was created");
  });
}

}  // namespace korvex
