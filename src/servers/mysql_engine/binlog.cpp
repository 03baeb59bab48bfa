#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "definitions/error.h"
#include "helper/cipher.h"
#include "helper/files.h"
#include "servers/mysql_engine/client.h"
#include "servers/mysql_engine/mysql_engine.h"

namespace korvex {

namespace {

// Deletes a downloaded or unpacked file; never a folder.
void delete_plain_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw Error(path + " is a folder, not a file");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw Error("cannot delete " + path + ": " + std::strerror(errno));
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<Map> MySql::create_diff_backup() {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to create a mysql server diff backup");
    // Listed before the flush: the file being written while listing is
    // collected, and the flush closes it.
    std::vector<Map> files = get_local_incremental_backups();
    create_new_bin_log();
    if (logger) logger->info("return backup names");
    return files;
  });
}

void MySql::create_new_bin_log() {
  handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to create a new bin log");
    make_server_request("mysqladmin", {"flush-logs"});
    if (logger) logger->info("a success backup was created");
  });
}

std::vector<Map> MySql::get_local_incremental_backups() {
  return handle_exceptions_of_class_method([&] {
    const std::string folder = connection.path_to_incremental_backups.get();
    if (logger) logger->info("loop through files placed in a folder for incremental backups");
    std::vector<Map> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!is_regular_file((std::filesystem::path(folder) / name).string())) continue;
      if (name.size() < 7 || name.compare(0, 7, "bin-log") != 0) continue;
      if (name.size() >= 5 && name.compare(name.size() - 5, 5, "index") == 0) continue;
      if (state_store.is_backup_object_file_exist(Map(name))) continue;
      if (logger) logger->info("a file was found");
      files.push_back(Map{{"path", folder}, {"name", name}});
    }
    if (logger) logger->info("return a file names list");
    return files;
  });
}

void MySql::get_incremental_backups_to_restore(const Map& last_full_backup, const FetchStoredFile& fetch,
                                               const DbConnection& connection, const std::string& db_name) {
  handle_exceptions_of_class_method([&] {
    // Decrypted whatever is stored: a connection without a password fails here.
    const std::optional<std::string>& stored = connection.password.get();
    const std::string password = decrypt_password(stored ? Map(*stored) : Map());
    replay_chain(last_full_backup, fetch, connection, password, db_name, true);
  });
}

void MySql::restore_incremental_backups(const Map& last_full_backup, const FetchStoredFile& fetch,
                                        const DbConnection& connection, const std::string& password,
                                        const std::string& db_name) {
  handle_exceptions_of_class_method(
      [&] { replay_chain(last_full_backup, fetch, connection, password, db_name, false); });
}

void MySql::replay_chain(const Map& last_full_backup, const FetchStoredFile& fetch, const DbConnection& connection,
                         const std::optional<std::string>& password, const std::string& db_name,
                         bool first_form) {
  const std::optional<std::vector<Map>> chain = state_store.get_last_incremental_backups(last_full_backup.at("Id"));
  if (first_form && logger) logger->info("check if there are incremental backups");
  if (!chain) return;
  if (logger) logger->info(first_form ? "loop through incremental backups" : "there are incremental backups");
  for (const Map& row : *chain) {
    if (logger) logger->info("try to get an incremental backup from a destination");
    const std::string file_name = text_of(row.at("FileName"), "FileName");
    check_bare_name(file_name);
    const std::string working_dir = state_store.get_working_dir();
    const std::string local = working_dir + file_name;
    fetch(file_name + ".zip", working_dir);
    if (!is_regular_file(local + ".zip")) {
      if (logger) logger->info("an incremental backup was not copied");
      throw Error("an incremental backup was not copied: " + file_name + ".zip");
    }
    if (logger) logger->info(first_form ? "unzip incremental backups" : "try to unzip an incremental backup");
    run_command({"unzip", "-o", "-qq", local + ".zip", "-d", working_dir});
    if (!is_regular_file(local)) throw Error("the archive " + file_name + ".zip does not hold " + file_name);

    if (logger) logger->info("try to restore an incremental backup");
    check_database_name(db_name);
    // The mysql side connects exactly as every other client run does.
    const mysql_client::ClientTarget target(connection, password);
    std::vector<std::string> client{"mysql"};
    client.insert(client.end(), target.options().begin(), target.options().end());
    client.push_back("--database=" + db_name);
    CommandOptions client_options;
    client_options.env = target.env();
    // Only the target database's events: the server's log holds every
    // database's changes, which must not be applied again.
    const PipelineResult result =
        run_pipeline({"mysqlbinlog", "--no-defaults", "--database=" + db_name, local}, client, {}, client_options);
    if (result.first.exit_code != 0) throw Error(result.first.err);
    if (result.second.exit_code != 0) throw Error(result.second.err);

    if (logger) logger->info(first_form ? "try to delete temp files" : "try to remove temp files");
    delete_plain_file(local);
    delete_plain_file(local + ".zip");
  }
}

}  // namespace korvex
