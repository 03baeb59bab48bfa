// The dump step: free space, the MS SQL Server account's access, the dump
// and the sizes of the dump and its archives.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "definitions/definitions.h"
#include "dump_task/dump_task.h"
#include "engine_hub/db_server.h"
#include "helper/files.h"
#include "helper/db_clients/mssql_settings.h"
#include "helper/process.h"
#include "helper/unique_fd.h"

namespace korvex {

long long BackupJob::file_size_of(const std::string& path) {
  std::error_code failed;
  const auto size = std::filesystem::file_size(path, failed);
  if (failed) throw Error("can't measure the size of " + path + ": " + failed.message());
  return static_cast<long long>(size);
}

BackupJob::FolderSpace BackupJob::get_disc_free_space() {
  return handle_exceptions_of_class_method([&] {
    info("try to get free space at a disc for a backup");
    const std::string path_to_backup = held(run.path_to_backup, "PathToBackup");
    const long long blocks = whole_number(Map(get_disk_free_space(path_to_backup)));
    return FolderSpace{blocks * 1000, path_to_backup};
  });
}

// The service account's write and search access to the backup folder and the
// run folder, held while the server writes the dump. The backup folder's
// entry is shared by the MS SQL jobs running at once: each holds a shared
// lock of the folder while it needs the entry, and whoever finds no other
// holder on its way out removes the entry.
class BackupJob::ServiceAccountAccess {
 public:
  ServiceAccountAccess(BackupJob& job, const std::string& backup_folder, const std::string& run_folder)
      : job_(job), backup_folder_(backup_folder), run_folder_(run_folder) {
    mssql_service_acl_entry();  // a missing account fails before any change
    lock_ = UniqueFd(::open(backup_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock_ || flock(LOCK_SH) != 0) {
      throw Error("can't lock " + backup_folder_ + ": " + std::error_code(errno, std::generic_category()).message());
    }
    try {
      grant_mssql_service_access(backup_folder_, "wx");
      grant_mssql_service_access(run_folder_, "wx");
    } catch (...) {
      revoke();
      throw;
    }
  }
  ~ServiceAccountAccess() { revoke(); }
  ServiceAccountAccess(const ServiceAccountAccess&) = delete;
  ServiceAccountAccess& operator=(const ServiceAccountAccess&) = delete;

 private:
  int flock(int operation) const {
    int r;
    do r = ::flock(lock_.get(), operation);
    while (r != 0 && errno == EINTR);
    return r;
  }

  void remove_entry(const std::string& folder) {
    try {
      revoke_mssql_service_access(folder);
    } catch (const std::exception& e) {
      job_.warning("the MS SQL Server service account keeps its access to " + folder + ": " + e.what());
    }
  }

  void revoke() {
    remove_entry(run_folder_);
    flock(LOCK_UN);
    // Another job that still needs the entry holds its shared lock.
    if (flock(LOCK_EX | LOCK_NB) == 0) {
      remove_entry(backup_folder_);
      flock(LOCK_UN);
    }
  }

  BackupJob& job_;
  std::string backup_folder_;
  std::string run_folder_;
  UniqueFd lock_;
};

BackupJob::DumpExtensions BackupJob::create_backup(DbServer& db_server, const std::string& db_name,
                                                   const std::string& backup_name, const FolderSpace& space) {
  return handle_exceptions_of_class_method([&] {
    info("grant permission to a backup folder");
    std::optional<ServiceAccountAccess> access;
    if (settings.connection.server_type == "mssql") {
      // The server writes the dump itself, as its own account; the folders
      // stay closed to everyone else, and to it once the dump is written.
      access.emplace(*this, held(run.path_to_backup, "PathToBackup"), run_folder_);
    }
    info("prepare a backup name and save it in settings of a current job");
    run.folder_space = space;
    hand_over([&](Map& job) { run_journal.working_folders_log(job); });
    const std::string extension = db_server.backup(db_name, run_folder_ + backup_name);
    access.reset();
    // Owner-only whatever the umask (a server writing as its own account
    // keeps its own file's mode).
    set_own_mode(run_folder_ + backup_name + extension, 0600);
    if (!settings.compression.enabled) return DumpExtensions{extension, extension};
    if (settings.compression.method == "M7Zip") return DumpExtensions{extension, E7Zip_EXT};
    return DumpExtensions{extension, ZIP_EXT};
  });
}

long long BackupJob::get_created_backup_size(const std::string& db_name, const std::string& backup_name,
                                             const std::string& backup_extension) {
  return handle_exceptions_of_class_method([&] {
    const std::string file_name = backup_name + backup_extension;
    info("get a backup file size");
    long long size = file_size_of(run_folder_ + file_name);
    if (size == 0) {
      size = 1;
      warning("a backup file size equal 0");
    }
    state_store.update_backup_size(held(run.backup_id, "BackupId"), size);
    // Also for the archive step, the object records and the end report.
    run.size = size;
    hand_over([&](Map& job) { run_journal.backup_complete_log(job, db_name, file_name); });
    return size;
  });
}

long long BackupJob::get_compressed_backup_size(const std::string& db_name, const std::string& backup_name) {
  return handle_exceptions_of_class_method([&] {
    const BackupFiles& files = files_of(backup_name);
    std::vector<std::string> archives = files.archives;
    if (archives.empty()) archives.push_back(backup_name + files.extension);
    info("get a compressed backup size");
    long long size = 0;
    for (const std::string& archive : archives) size += file_size_of(run_folder_ + archive);
    if (size == 0) {
      size = 1;
      warning("a compressed backup size equal 0");
    }
    run.archive_size = size;
    state_store.update_backup_archive_size(held(run.backup_id, "BackupId"), size);
    hand_over([&](Map& job) { run_journal.compress_backup_complete_log(job, db_name); });
    return size;
  });
}

}  // namespace korvex
