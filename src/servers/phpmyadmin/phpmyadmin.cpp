#include "servers/phpmyadmin/phpmyadmin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "definitions/values.h"
#include "helper/process.h"
#include "helper/console.h"
#include "helper/files.h"

namespace korvex {

namespace {

std::string shown_command(const std::vector<std::string>& argv, bool is_script) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    if (is_script && i > 0 && argv[i - 1] == "-e")
      out += "<SQL script, " + std::to_string(argv[i].size()) + " bytes>";
    else
      out += argv[i];
  }
  return out;
}

const std::vector<std::string> kListing = {"-e", "show databases;"};

// Removes a regular file or link; a folder of that name is left alone.
void remove_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace

PhpMyAdmin::PhpMyAdmin(DbConnection connection) : connection(std::move(connection)), logger(set_logger()) {}

std::string PhpMyAdmin::make_server_request(const std::string& command, const std::vector<std::string>& request,
                                            bool is_script) {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to make a mysql server request");
    const std::optional<std::string> password = connection_password(connection);
    const std::string& host = connection.host.get();
    const std::unique_ptr<DbClientTarget> target =
        open_client_target(connection, trimmed(host) == "localhost" ? "127.0.0.1" : host);
    std::vector<std::string> argv = {command, "-h", target->host(), "-u", connection.user.get(), "-P", target->port()};
    argv.insert(argv.end(), request.begin(), request.end());
    if (logger) logger->info("a mysql request params " + shown_command(argv, is_script));
    CommandOptions options;
    options.env = password_env("MYSQL_PWD", password);
    std::string output = run_command(argv, options);
    if (logger) logger->info("get a mysql server request result " + output);
    return output;
  });
}

std::vector<std::string> PhpMyAdmin::get_databases_names() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to get databases names");
    std::vector<std::string> names;
    std::istringstream lines(make_server_request("mysql", kListing));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line != "Database") names.push_back(line);
    return names;
  });
}

std::vector<std::string> PhpMyAdmin::get_non_system_databases() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to get non system databases");
    std::vector<std::string> names = get_databases_names();
    std::erase_if(names, [](const std::string& n) { return SYSTEM_DATABASES_MYSQL.contains(n); });
    return names;
  });
}

Map PhpMyAdmin::test_db_connection() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to test mysql connection");
    try {
      make_server_request("mysql", kListing);
      return Map{{"connection", true}, {"connection_error", ""}};
    } catch (const std::exception& e) {
      if (logger) logger->warning("try to connect to mysql failed");
      return Map{{"connection", false}, {"connection_error", e.what()}};
    }
  });
}

std::string PhpMyAdmin::handle_scripts(const std::string& script, bool is_script) {
  return handle_exceptions_of_class_method([&] {
    if (!is_script) {
      if (logger) logger->info("try to handle a command for mysql server");
      return run_linux_script(script);
    }
    if (logger) logger->info("try to handle a script for mysql server");
    return make_server_request("mysql", {"-e", script + ";"}, true);
  });
}

std::string PhpMyAdmin::backup_database(const std::string& db_name, const std::string& path_to_backup) {
  return handle_exceptions_of_class_method([&]() -> std::string {
    (void)db_name;
    (void)path_to_backup;
    if (logger)
      logger->info("try to create a mysql server database backup - of " + connection.backup_type.get() + " type");
    throw Error("a backup through phpMyAdmin is not supported");
  });
}

void PhpMyAdmin::restore(const Map& last_full_backup, const std::string& db_name, const FetchStoredFile& fetch,
                         const DbConnection* connection) {
  (void)connection;
  handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to get a file from a destination");
    const std::string working_dir = state_store.get_working_dir();
    const std::string file_name = text_of(last_full_backup.at("FileName"), "FileName");
    check_bare_name(file_name);
    fetch(file_name + ZIP_EXT, working_dir);
    const std::string dump = working_dir + file_name;
    const std::string archive = dump + ZIP_EXT;
    struct stat st {};
    if (::lstat(archive.c_str(), &st) != 0) {
      if (logger) logger->info("a full backup was not copied");
      print_color_text("There is no a full backup to start a restoration \"" + db_name + "\" database.",
                       CONSOLE_COLORS["RED"]);
      return;
    }
    if (logger) logger->info("try to unzip a full backup");
    if (logger) logger->info("try to delete temp backup files");
    remove_file(dump);
    remove_file(archive);
    throw Error("a restore through phpMyAdmin is not supported");
  });
}

}  // namespace korvex
