#include "servers/mssql_engine/mssql_engine.h"

#include <filesystem>
#include <sstream>
#include <utility>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/db_clients/mssql_settings.h"
#include "helper/process.h"

namespace korvex {

namespace {

// Column separator of parsed result sets: a control character no logical file
// name holds.
const std::string kFieldSeparator = "\x1f";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string statement_request_shown(const std::vector<std::string>& request, bool is_script) {
  std::string out;
  for (size_t i = 0; i < request.size(); ++i) {
    if (i) out += ' ';
    if (i > 0 && request[i - 1] == "-Q" && is_script)
      out += "<SQL script, " + std::to_string(request[i].size()) + " bytes>";
    else
      out += request[i];
  }
  return out;
}

// An engine-built statement: run with -x, so "$(" in names stays text.
std::vector<std::string> statement(const std::string& sql) { return {"-x", "-Q", sql}; }

}  // namespace

std::string mssql_identifier(const std::string& name) {
  std::string out = "[";
  for (char c : name) out += c == ']' ? std::string("]]") : std::string(1, c);
  return out + "]";
}

std::string mssql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void check_mssql_word(const std::string& text) {
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw Error("a database name or path for sqlcmd must not contain a line break or NUL");
}

MsSqlServer::MsSqlServer(DbConnection connection) : connection(std::move(connection)), logger(set_logger()) {}

std::string MsSqlServer::make_server_request(const std::vector<std::string>& request, bool is_script) {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to make a mssql server request");
    const std::optional<std::string> password = connection_password(connection);
    const std::unique_ptr<DbClientTarget> target = open_client_target(connection, connection.host.get());
    std::vector<std::string> argv = {sqlcmd_path(), "-S", target->host() + "," + target->port(),
                                     "-U", connection.user.get(), "-d", "master", "-b", "-r0"};
    argv.insert(argv.end(), request.begin(), request.end());
    if (logger) logger->info("a mssql request params " + statement_request_shown(request, is_script));
    CommandOptions options;
    options.env = password_env("SQLCMDPASSWORD", password);
    return run_command(argv, options);
  });
}

std::vector<std::string> MsSqlServer::get_databases_names() {
  return handle_exceptions_of_class_method([&] {
    try {
      std::vector<std::string> request = {"-h", "-1", "-W"};
      for (const std::string& w : statement("SET NOCOUNT ON; SELECT name FROM master.sys.databases;"))
        request.push_back(w);
      return lines_of(make_server_request(request));
    } catch (const std::exception& e) {
      if (logger) logger->error(std::string("failed to make mssql server request - ") + e.what());
      return std::vector<std::string>{};
    }
  });
}

std::vector<std::string> MsSqlServer::get_non_system_databases() {
  return handle_exceptions_of_class_method([&] {
    std::vector<std::string> names = get_databases_names();
    std::erase_if(names, [](const std::string& n) { return SYSTEM_DATABASES_MSSQL.contains(n); });
    return names;
  });
}

Map MsSqlServer::test_db_connection() {
  if (logger) logger->info("try to test mssql connection");
  try {
    make_server_request();
    return Map{{"connection", true}, {"connection_error", ""}};
  } catch (const std::exception& e) {
    if (logger) logger->warning("try to connect to mssql failed");
    return Map{{"connection", false}, {"connection_error", e.what()}};
  }
}

std::string MsSqlServer::handle_scripts(const std::string& script, bool is_script) {
  if (!is_script) {
    if (logger) logger->info("try to handle a command for mssql server");
    return run_linux_script(script);
  }
  if (logger) logger->info("try to handle a script for mssql server");
  return make_server_request({"-Q", script + ";"}, true);
}

std::string MsSqlServer::backup_database(const std::string& db_name, const std::string& path_to_backup) {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to make a mssql database backup");
    const std::string type = connection.backup_type.get();
    struct Row {
      const char* type;
      const char* line;
      const char* ext;
      const char* keywords;
      const char* with;
      bool semicolon;
    };
    static const Row rows[] = {
        {FULL_COPY_ONLY_BACKUP_CONST, "get a full backup with copy only", ".bak", "BACKUP DATABASE", "WITH COPY_ONLY", true},
        {DIFFERENTIAL_BACKUP_CONST, "get a differential backup", ".dif", "BACKUP DATABASE", "WITH DIFFERENTIAL", true},
        {TRANSACTION_LOG_BACKUP_CONST, "get a transaction log backup", ".trn", "BACKUP LOG", "", true},
        {TRANSACTION_LOG_COPY_ONLY_BACKUP_CONST, "get a transaction log with copy only backup", ".trn", "BACKUP LOG",
         "WITH COPY_ONLY", true},
        {"", "get a full backup", ".bak", "BACKUP DATABASE", "", false},
    };
    const Row* row = &rows[4];
    for (const Row& r : rows)
      if (type == r.type) {
        row = &r;
        break;
      }
    if (logger) logger->info(row->line);
    const std::string file = path_to_backup + row->ext;
    check_mssql_word(db_name);
    check_mssql_word(file);
    std::string sql = std::string(row->keywords) + " " + mssql_identifier(db_name) + " TO DISK = " + mssql_literal(file);
    if (*row->with) sql += std::string(" ") + row->with;
    if (row->semicolon) sql += ";";
    // Without INIT the server appends a new set to an existing file, and a
    // restore would then read the older first set.
    std::filesystem::remove(file);
    if (logger) logger->info("create a mssql backup");
    try {
      make_server_request(statement(sql));
    } catch (const std::exception& e) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      throw Error(std::string("failed to backup a mssql data - ") + e.what());
    }
    if (logger) logger->info("a success backup was created");
    return std::string(row->ext);
  });
}

std::optional<std::string> MsSqlServer::restore_full_backup(const std::string& path_to_backup,
                                                            const std::string& new_db_name,
                                                            const std::string& old_db_name, bool is_last_restore) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    (void)old_db_name;  // the backup's own file list names its logical files
    try {
      if (logger) logger->info("try to restore a mssql database from a full backup");
      check_mssql_word(path_to_backup);
      check_mssql_word(new_db_name);
      // The file list first: a missing, unreadable or foreign file fails here,
      // before the target database is dropped.
      std::vector<std::string> listing = {"-h", "-1", "-W", "-s", kFieldSeparator};
      for (const std::string& w : statement("SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK = " +
                                            mssql_literal(path_to_backup) + ";"))
        listing.push_back(w);
      std::string files;
      try {
        files = make_server_request(listing);
      } catch (const std::exception& e) {
        throw Error(std::string("failed to restore a mssql data - ") + e.what());
      }
      const std::string data_dir = CONFIG.text("MSSQL_DEFAULT_PATH");
      std::vector<std::string> moves;
      int data_files = 0, log_files = 0;
      for (const std::string& line : lines_of(files)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t sep; (sep = line.find(kFieldSeparator, start)) != std::string::npos; start = sep + 1)
          fields.push_back(line.substr(start, sep - start));
        fields.push_back(line.substr(start));
        if (fields.size() < 3) throw Error("failed to restore a mssql data - unexpected file list line: " + line);
        const std::string& logical = fields[0];
        check_mssql_word(logical);
        std::string target;
        if (fields[2] == "L")
          target = new_db_name + (log_files++ ? "_" + std::to_string(log_files) : "") + ".ldf";
        else
          target = new_db_name + (data_files++ ? "_" + std::to_string(data_files) + ".ndf" : ".mdf");
        moves.push_back("MOVE " + mssql_literal(logical) + " TO " + mssql_literal(data_dir + target));
      }

      if (logger) logger->info("try to drop a database - " + new_db_name);
      try {
        make_server_request(statement("DROP DATABASE IF EXISTS " + mssql_identifier(new_db_name) + ";"));
      } catch (const std::exception& e) {
        throw Error(std::string("failed to drop database - ") + e.what());
      }
      if (logger) logger->info("try to create a new database - " + new_db_name);
      try {
        make_server_request(statement("CREATE DATABASE " + mssql_identifier(new_db_name) + ";"));
      } catch (const std::exception& e) {
        throw Error("failed to create a new database " + new_db_name + " - " + e.what());
      }
      if (logger) logger->info("try to restore a mssql database");
      std::string sql = "RESTORE DATABASE " + mssql_identifier(new_db_name) + " FROM DISK = " +
                        mssql_literal(path_to_backup) + "\nWITH ";
      for (const std::string& move : moves) sql += move + ",\n";
      sql += std::string("REPLACE, ") + (is_last_restore ? "RECOVERY" : "NORECOVERY") + ";";
      std::string output;
      try {
        output = make_server_request(statement(sql));
      } catch (const std::exception& e) {
        throw Error(std::string("failed to restore a mssql data - ") + e.what());
      }
      if (logger) logger->info("mssql full backup restore result - " + output);
      return std::nullopt;
    } catch (const std::exception& e) {
      if (logger) logger->info("failed to restore a mssql database");
      return std::string(e.what());
    }
  });
}

namespace {

void chain_restore(MsSqlServer& engine, const char* keywords, const char* start_line, const char* error_text,
                   const char* done_line, const std::string& path_to_backup, const std::string& new_db_name,
                   bool is_last_restore) {
  handle_exceptions_of_class_method([&] {
    if (engine.logger) engine.logger->info(start_line);
    check_mssql_word(path_to_backup);
    check_mssql_word(new_db_name);
    const std::string sql = std::string(keywords) + " " + mssql_identifier(new_db_name) + " FROM DISK = " +
                            mssql_literal(path_to_backup) + " WITH " + (is_last_restore ? "RECOVERY" : "NORECOVERY") +
                            ";";
    try {
      engine.make_server_request(statement(sql));
    } catch (const std::exception& e) {
      throw Error(std::string(error_text) + e.what());
    }
    if (engine.logger) engine.logger->info(done_line);
  });
}

}  // namespace

void MsSqlServer::restore_differential_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                              bool is_last_restore) {
  chain_restore(*this, "RESTORE DATABASE", "try to restore mssql database from a diff backup",
                "failed to make a diff restore - ", "a restore of a differential backup is finished", path_to_backup,
                new_db_name, is_last_restore);
}

void MsSqlServer::restore_transaction_log_backup(const std::string& path_to_backup, const std::string& new_db_name,
                                                 bool is_last_restore) {
  chain_restore(*this, "RESTORE LOG", "try to restore mssql database from a trans backup",
                "failed to make a trans log restore - ", "a restore of transaction log backup is finished",
                path_to_backup, new_db_name, is_last_restore);
}

std::optional<std::string> MsSqlServer::restore(const std::string& path_to_backup, const std::string& new_db_name,
                                                const std::string& old_db_name, long long object_type,
                                                bool is_last_restore) {
  if (logger) logger->info("try to restore mssql database");
  if (object_type == BACKUP_TYPES["FULL"].get<long long>())
    return restore_full_backup(path_to_backup, new_db_name, old_db_name, is_last_restore);
  if (object_type == BACKUP_TYPES["DIFFERENTIAL"].get<long long>()) {
    restore_differential_backup(path_to_backup, new_db_name, is_last_restore);
    return std::nullopt;
  }
  restore_transaction_log_backup(path_to_backup, new_db_name, is_last_restore);
  return std::nullopt;
}

}  // namespace korvex
