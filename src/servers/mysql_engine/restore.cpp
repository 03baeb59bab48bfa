#include <fstream>
#include <regex>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/job_files/backup_file.h"
#include "servers/mysql_engine/mysql_engine.h"

namespace korvex {

namespace {

void check_target(const std::string& name) {
  check_database_name(name);
  if (SYSTEM_DATABASES_MYSQL.contains(name) || name == "sys")
    throw Error("restoring into the system database \"" + name + "\" is refused");
}

// The character-set clause of the dump's CREATE DATABASE line (mysqldump
// writes it near the top), so a recreated database keeps its character set
// and collation; "" when the dump has none. Only plain charset and collation
// words are taken over.
std::string dump_charset_clause(const std::string& path) {
  static const std::regex clause(R"(DEFAULT CHARACTER SET ([A-Za-z0-9_]+)( COLLATE ([A-Za-z0-9_]+))?)");
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (size_t scanned = 0; scanned < (1u << 20) && std::getline(in, line); scanned += line.size() + 1) {
    if (!line.starts_with("CREATE DATABASE")) continue;
    std::smatch m;
    if (!std::regex_search(line, m, clause)) return "";
    std::string out = " DEFAULT CHARACTER SET " + m[1].str();
    if (m[3].matched) out += " COLLATE " + m[3].str();
    return out;
  }
  return "";
}

}  // namespace

std::optional<std::string> MySql::restore(const std::string& path_to_backup, const std::string& new_db_name,
                                          const std::string& old_db_name, long long backup_type,
                                          bool /*is_last_restore*/) {
  if (logger) logger->info("try to restore a mysql database");
  if (backup_type == BACKUP_TYPES[FULL_BACKUP_CONST].get<long long>())
    return restore_full_backup(path_to_backup, new_db_name, old_db_name);
  if (backup_type == BACKUP_TYPES[DIFFERENTIAL_BACKUP_CONST].get<long long>())
    return restore_dif_backup(path_to_backup, new_db_name, old_db_name);
  return restore_log_backup(path_to_backup, new_db_name, old_db_name);
}

std::optional<std::string> MySql::restore_full_backup(const std::string& path_to_backup,
                                                      const std::string& new_db_name,
                                                      const std::string& old_db_name) {
  try {
    check_backup_file(path_to_backup);
    check_target(new_db_name);
    const std::string charset = dump_charset_clause(path_to_backup);

    if (logger) logger->info("try to delete a mysql database " + new_db_name + " if exists");
    make_server_request("mysql", {"-e", "drop database if exists " + quote_identifier(new_db_name) + ";"});
    if (logger) logger->info("try to create a new empty mysql database " + new_db_name);
    make_server_request("mysql", {"-e", "create database " + quote_identifier(new_db_name) + charset + ";"});

    // One pass over the dump, never edited: the client reads it with the
    // target selected; under a new name the dump's own CREATE DATABASE and
    // USE of the old name are left out on the way.
    CommandOptions io;
    io.stdin_file = path_to_backup;
    if (new_db_name != old_db_name) {
      if (logger) logger->info("try to change a 'CREATE DATABASE' statement");
      if (logger) logger->info("try to change a 'USE statement'");
      const std::string use_old = "USE " + quote_identifier(old_db_name) + ";";
      io.stdin_line_filter = [use_old](std::string_view line) {
        return !line.starts_with("CREATE DATABASE") && !line.starts_with(use_old);
      };
    }
    make_server_request("mysql", {"--database=" + new_db_name}, io);
    if (logger) logger->info("a success restore");
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> MySql::restore_dif_backup(const std::string& path_to_backup,
                                                     const std::string& new_db_name,
                                                     const std::string& old_db_name) {
  return restore_full_backup(path_to_backup, new_db_name, old_db_name);
}

std::optional<std::string> MySql::restore_log_backup(const std::string& path_to_backup,
                                                     const std::string& new_db_name,
                                                     const std::string& old_db_name) {
  return restore_full_backup(path_to_backup, new_db_name, old_db_name);
}

}  // namespace korvex
