// The dump step: free space, the MS SQL Server account's access, the dump
// and the sizes of the dump and its archives.
#include <filesystem>
#include <system_error>

#include "definitions/definitions.h"
#include "dump_task/dump_task.h"
#include "engine_hub/db_server.h"
#include "helper/files.h"
#include "helper/mssql_settings.h"
#include "helper/process.h"

namespace korvex {

long long BackupJob::file_size_of(const std::string& path) {
  std::error_code failed;
  const auto size = std::filesystem::file_size(path, failed);
  if (failed) throw Error("can't measure the size of " + path + ": " + failed.message());
  return static_cast<long long>(size);
}

void BackupJob::get_disc_free_space() {
  handle_exceptions_of_class_method([&] {
    info("try to get free space at a disc for a backup");
    const Map path_to_backup = required(params, "PathToBackup");
    const long long blocks = whole_number(Map(get_disk_free_space(text_of(path_to_backup, "PathToBackup"))));
    params["FreeFolderSpace"] = blocks * 1000;
    params["TempFolder"] = path_to_backup;
  });
}

void BackupJob::create_backup(DbServer& db_server, const std::string& db_name, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    info("grant permission to a backup folder");
    if (params.value("ServerType", Map()) == Map("mssql")) {
      // The server writes the dump itself, as its own account; the folders
      // stay closed to everyone else.
      grant_mssql_service_access(text_of(required(params, "PathToBackup"), "PathToBackup"), "wx");
      grant_mssql_service_access(run_folder_, "wx");
    }
    info("prepare a backup name and save it in settings of a current job");
    run_journal.working_folders_log(params);
    const std::string extension = db_server.backup(db_name, run_folder_ + backup_name);
    params["BackupExtension"] = extension;
    if (!truth(required(params, "IsCompressionEnabled"))) {
      params["CompressedBackupExtension"] = extension;
    } else if (params.value("CompressionMethod", Map()) == Map("M7Zip")) {
      params["CompressedBackupExtension"] = E7Zip_EXT;
    } else {
      params["CompressedBackupExtension"] = ZIP_EXT;
    }
  });
}

void BackupJob::get_created_backup_size(const std::string& db_name, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    const std::string file_name = backup_name + text_of(required(params, "BackupExtension"), "BackupExtension");
    info("get a backup file size");
    long long size = file_size_of(run_folder_ + file_name);
    if (size == 0) {
      size = 1;
      warning("a backup file size equal 0");
    }
    params["Size"] = size;
    state_store.update_backup_size(required(params, "BackupId"), size);
    run_journal.backup_complete_log(params, db_name, file_name);
  });
}

void BackupJob::get_compressed_backup_size(const std::string& db_name, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    std::vector<std::string> archives;
    for (const BackupFiles& files : files_) {
      if (files.backup_name == backup_name) archives = files.archives;
    }
    if (archives.empty()) {
      archives.push_back(backup_name +
                         text_of(required(params, "CompressedBackupExtension"), "CompressedBackupExtension"));
    }
    info("get a compressed backup size");
    long long size = 0;
    for (const std::string& archive : archives) size += file_size_of(run_folder_ + archive);
    if (size == 0) {
      size = 1;
      warning("a compressed backup size equal 0");
    }
    params["ArchiveSize"] = size;
    state_store.update_backup_archive_size(required(params, "BackupId"), size);
    run_journal.compress_backup_complete_log(params, db_name);
  });
}

}  // namespace korvex
