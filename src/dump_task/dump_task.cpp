// The backup job's entry, its per-database pipeline and the run folder.
#include "dump_task/dump_task.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "definitions/definitions.h"
#include "engine_hub/db_server.h"
#include "helper/files.h"
#include "helper/run_folder.h"

namespace korvex {

namespace {

// Every extension an engine gives a dump.
constexpr const char* kDumpExtensions[] = {".sql", ".bak", ".dif", ".trn"};

}  // namespace

BackupJob::BackupJob() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void BackupJob::handle_dump_task(const JobStartRequest& request) {
  handle_exceptions_of_class_method([&] {
    info("try to handle a backup job");
    const bool loaded = load_and_answer(request, [&] {
      // A job of every non-system database finds its databases when it runs.
      if (params.value("Backups", Map::array()).empty() && !backs_up_all_non_system_databases()) {
        // The load opened a Backup row: the refused job closes it.
        state_store.end_backup(required(params, "BackupId"), false);
        throw Error("There are no databases to make a backup");
      }
    });
    if (!loaded) return;
    trace_begin_job(request);
    // Once the begin was reported the end is reported too.
    run_then_end([&] { run_dump_task(); });
  });
}

void BackupJob::run_dump_task() {
  handle_exceptions_of_class_method([&] {
    info("try to run a backup job");
    create_run_folder();
    files_.clear();
    compressed_extension_.reset();
    keeps_files_ = false;

    try {
      run_journal.start_backup_log(params);
      if (backs_up_all_non_system_databases()) {
        expand_all_non_system_databases();
        // A listing that failed or found nothing fails the run.
        if (params.at("Backups").empty()) throw Error("There are no databases to make a backup");
      }
      const Map backups = required(params, "Backups");
      for (const Map& backup : backups) run_database(backup);

      if (!settings.backup_one_and_send) {
        info("using an option backup all and then send");
        for (BackupFiles& files : files_) {
          if (!files.finished) continue;
          try {
            if (files.archive_size) params["ArchiveSize"] = *files.archive_size;
            upload_and_remove(files);
          } catch (const std::exception& e) {
            catch_job_error(e);
          }
          record_backup_objects(files);
        }
      }
      run_folder_backups();
    } catch (...) {
      remove_run_folder();
      throw;
    }
    remove_run_folder();
  });
}

void BackupJob::create_run_folder() {
  handle_exceptions_of_class_method([&] {
    const std::string path_to_backup = text_of(required(params, "PathToBackup"), "PathToBackup");
    create_directory(path_to_backup, 0700);
    const std::string run_name = text_of(required(params, "BackupKey"), "BackupKey");
    check_bare_name(run_name);
    // Runs killed before they could clear up left their folders here, and
    // restores and downloads theirs in the working folder.
    remove_dead_run_folders(path_to_backup);
    if (const std::optional<Map> agent = state_store.get_current_agent()) {
      const Map working_dir = agent->value("WorkingDir", Map());
      if (working_dir.is_string() && !working_dir.get_ref<const std::string&>().empty()) {
        remove_dead_run_folders(working_dir.get<std::string>());
      }
    }
    run_folder_ = path_to_backup + run_name + "/";
    make_run_folder(run_folder_);
  });
}

void BackupJob::run_database(const Map& backup) {
  params["Severity"] = SEVERITY_PARAMS["Info"];
  params["CountErrors"] = 0;
  errors_at_destination_.clear();
  const std::string db_name = text_of(required(backup, "DatabaseName"), "DatabaseName");
  if (backup.contains("Error")) {
    // Refused while the job loaded: this database alone fails.
    catch_job_error(text_of(backup.at("Error"), "Error"));
    return;
  }
  const std::string backup_name = text_of(required(backup, "BackupName"), "BackupName");
  BackupFiles entry;
  entry.database = db_name;
  entry.backup_name = backup_name;
  files_.push_back(std::move(entry));
  const size_t index = files_.size() - 1;
  made_archives_.clear();

  try {
    const FolderSpace space = get_disc_free_space();
    DbServer db_server(settings.connection, settings.scripts, &params);
    try {
      db_server.run_scripts_before_backup();
    } catch (const std::exception& e) {
      error(std::string("run script or command before a backup failed: ") + e.what());
      catch_job_error(e);
    }
    const DumpExtensions extensions = create_backup(db_server, db_name, backup_name, space);
    const std::string& backup_extension = extensions.backup;
    const std::string& compressed_extension = extensions.compressed;
    compressed_extension_ = compressed_extension;
    files_[index].dump = backup_name + backup_extension;
    try {
      db_server.run_scripts_after_backup();
    } catch (const std::exception& e) {
      error(std::string("run script or command after a backup failed: ") + e.what());
      catch_job_error(e);
    }
    files_[index].size = get_created_backup_size(db_name, backup_name, backup_extension);
    files_[index].extension = compressed_extension;
    if (settings.compression.enabled) {
      files_[index].archives = compress_backup(run_folder_, backup_name, compressed_extension, backup_extension);
      // The archive holds the dump now; the clear dump goes at once, whatever
      // the uploads do, so an archive password protects what stays on disk.
      remove_file_or_dir({run_folder_ + files_[index].dump});
    } else {
      files_[index].archives = {files_[index].dump};
    }
    get_compressed_backup_size(db_name, backup_name);
    files_[index].archive_size = whole_number(required(params, "ArchiveSize"));
    files_[index].step_errors = whole_number(required(params, "CountErrors"));
    if (settings.backup_one_and_send) {
      info("using an option backup one and send");
      upload_and_remove(files_[index]);
    }
    files_[index].finished = true;
  } catch (const std::exception& e) {
    catch_job_error(e);
    remove_leftovers(files_[index]);
  }
  if (files_[index].finished && settings.backup_one_and_send) record_backup_objects(files_[index]);
}

void BackupJob::upload_and_remove(BackupFiles& files) {
  send_backup(files.backup_name);
  const bool taken = std::find(files.uploaded.begin(), files.uploaded.end(), true) != files.uploaded.end();
  if (!files.uploaded.empty() && !taken) {
    // Removing the files now would lose the backup.
    keeps_files_ = true;
    const std::string kept = "no destination took the backup " + files.backup_name + "; its files are kept in " +
                             run_folder_;
    error(kept);
    catch_job_error(kept);
    return;
  }
  std::vector<std::string> paths;
  if (!files.dump.empty()) paths.push_back(run_folder_ + files.dump);
  for (const std::string& archive : files.archives) paths.push_back(run_folder_ + archive);
  remove_file_or_dir(paths);
}

void BackupJob::remove_leftovers(const BackupFiles& files) {
  try {
    std::vector<std::string> paths;
    for (const char* extension : kDumpExtensions) paths.push_back(run_folder_ + files.backup_name + extension);
    for (const std::string& archive : files.archives) paths.push_back(run_folder_ + archive);
    for (const std::string& archive : made_archives_) paths.push_back(run_folder_ + archive);
    remove_file_or_dir(paths);
  } catch (const std::exception& e) {
    warning(std::string("the files of a failed backup were not removed: ") + e.what());
  }
}

void BackupJob::remove_run_folder() {
  if (run_folder_.empty()) return;
  if (keeps_files_) {
    keep_run_folder(run_folder_);
    error("the backup files are kept in " + run_folder_);
    return;
  }
  try {
    remove_file_or_dir({run_folder_});
  } catch (const std::exception& e) {
    warning(std::string("the run folder was not removed: ") + e.what());
  }
}

BackupJob::BackupFiles& BackupJob::files_of(const std::string& backup_name) {
  for (BackupFiles& files : files_) {
    if (files.backup_name == backup_name) return files;
  }
  throw Error("the backup " + backup_name + " is not one of this run");
}

bool BackupJob::upload_succeeded(const std::string& backup_name, size_t index) const {
  for (const BackupFiles& files : files_) {
    if (files.backup_name == backup_name) return index < files.uploaded.size() && files.uploaded[index];
  }
  return false;
}

}  // namespace korvex
