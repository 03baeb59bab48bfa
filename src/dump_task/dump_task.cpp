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
      if ((!run.backups || run.backups->empty()) && !backs_up_all_non_system_databases()) {
        // The load opened a Backup row: the refused job closes it.
        state_store.end_backup(held(run.backup_id, "BackupId"), false);
        throw Error("There are no databases to make a backup");
      }
    });
    // The job stops here before any begin was reported, so no end report is due either.
    if (!loaded) return;
    trace_begin_job(request);
    // Once the begin was reported the end is reported too.
    run_then_end([&] { run_dump_task(); });
  });
}

void BackupJob::run_dump_task() {
  handle_exceptions_of_class_method([&] {
    info("try to run a backup job");
    // This stands before the try, so a folder that could not be made is not passed to
    // remove_run_folder.
    create_run_folder();
    // State of an earlier run would mislead this one: old entries would be uploaded again, and a
    // keeps_files_ still true would keep the new folder.
    run.files.clear();
    compressed_extension_.reset();
    keeps_files_ = false;

    try {
      hand_over([&](Map& job) { run_journal.start_backup_log(job); });
      if (backs_up_all_non_system_databases()) {
        expand_all_non_system_databases();
        // A listing that failed or found nothing fails the run.
        if (held(run.backups, "Backups").empty()) throw Error("There are no databases to make a backup");
      }
      const std::vector<BackupEntry> backups = held(run.backups, "Backups");
      for (const BackupEntry& backup : backups) run_database(backup);

      if (!settings.backup_one_and_send) {
        info("using an option backup all and then send");
        for (BackupFiles& files : run.files) {
          if (!files.finished) continue;
          try {
            // run.archive_size holds a single value, by now the last database's, so each entry's
            // own is put back before its upload. After archives of 300 and 500 bytes it would
            // still read 500 when the first one is sent.
            if (files.archive_size) run.archive_size = files.archive_size;
            upload_and_remove(files);
          } catch (const std::exception& e) {
            catch_job_error(e);
          }
          // A backup whose upload threw still gets its object records. A failure to store them is
          // not caught here and ends the run.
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
    const std::string path_to_backup = held(run.path_to_backup, "PathToBackup");
    create_directory(path_to_backup, 0700);
    const std::string run_name = held(run.backup_key, "BackupKey");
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
    // The backup path must already end with a slash: "/b/" and "k1" give "/b/k1/".
    run_folder_ = path_to_backup + run_name + "/";
    make_run_folder(run_folder_);
  });
}

// Failures of the dump, archive and upload steps are caught here, so the next database still runs.
// The counters restart at zero so that one database's errors do not fail the objects of another.
void BackupJob::run_database(const BackupEntry& backup) {
  run.severity = Severity::Info;
  run.count_errors = 0;
  errors_at_destination_.clear();
  const std::string& db_name = backup.database;
  if (backup.error) {
    // Refused while the job loaded: this database alone fails.
    catch_job_error(*backup.error);
    return;
  }
  const std::string backup_name = held(backup.backup_name, "BackupName");
  BackupFiles entry;
  entry.database = db_name;
  entry.backup_name = backup_name;
  // The entry is added before the steps run because get_compressed_backup_size looks it up by
  // name.
  run.files.push_back(std::move(entry));
  const size_t index = run.files.size() - 1;
  // Archives of the database before may still wait in the run folder for their upload. If this
  // dump fails before compress_backup clears the list, remove_leftovers would delete them as its
  // own.
  made_archives_.clear();

  try {
    const FolderSpace space = get_disc_free_space();
    // The script records go to the map form, brought up to date by each
    // hand_over that runs a group.
    DbServer db_server(settings.connection, settings.scripts, &params);
    // A failed script is counted but does not stop the dump; through step_errors it marks this
    // database's object as failed at each destination.
    try {
      hand_over([&](Map&) { db_server.run_scripts_before_backup(); });
    } catch (const std::exception& e) {
      error(std::string("run script or command before a backup failed: ") + e.what());
      catch_job_error(e);
    }
    const DumpExtensions extensions = create_backup(db_server, db_name, backup_name, space);
    const std::string& backup_extension = extensions.backup;
    const std::string& compressed_extension = extensions.compressed;
    compressed_extension_ = compressed_extension;
    run.files[index].dump = backup_name + backup_extension;
    try {
      hand_over([&](Map&) { db_server.run_scripts_after_backup(); });
    } catch (const std::exception& e) {
      error(std::string("run script or command after a backup failed: ") + e.what());
      catch_job_error(e);
    }
    // This must come before compress_backup, which reads the run.size set here to decide whether
    // to split the dump.
    run.files[index].size = get_created_backup_size(db_name, backup_name, backup_extension);
    run.files[index].extension = compressed_extension;
    if (settings.compression.enabled) {
      run.files[index].archives = compress_backup(run_folder_, backup_name, compressed_extension, backup_extension);
      // The archive holds the dump now; the clear dump goes at once, whatever
      // the uploads do, so an archive password protects what stays on disk.
      remove_file_or_dir({run_folder_ + run.files[index].dump});
    } else {
      run.files[index].archives = {run.files[index].dump};
    }
    run.files[index].archive_size = get_compressed_backup_size(db_name, backup_name);
    // Taken before the upload, because these errors count at every destination, while an upload
    // error noted for one destination should count only there.
    run.files[index].step_errors = run.count_errors;
    if (settings.backup_one_and_send) {
      info("using an option backup one and send");
      upload_and_remove(run.files[index]);
    }
    // Set last: in the one-and-send mode an exception from the upload leaves the entry unfinished,
    // so it gets no object records.
    run.files[index].finished = true;
  } catch (const std::exception& e) {
    catch_job_error(e);
    remove_leftovers(run.files[index]);
  }
  if (run.files[index].finished && settings.backup_one_and_send) record_backup_objects(run.files[index]);
}

void BackupJob::upload_and_remove(BackupFiles& files) {
  send_backup(files.backup_name);
  const bool taken = std::find(files.uploaded.begin(), files.uploaded.end(), true) != files.uploaded.end();
  // One successful upload is enough to remove the files: {false, true} removes them, {false,
  // false} keeps them, and an empty list removes them too. The kept case returns normally, so the
  // object records are still written, as failed.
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

// A dump that failed halfway never returned its extension, so each possible one is tried. Likewise
// files.archives is still empty when compress_backup throws, and made_archives_ names the archives
// finished by then. A failed removal only warns, so the remaining databases still run.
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

// One kept backup keeps the whole folder. A failed removal only warns, so the exception that
// run_dump_task is passing on is not replaced by another.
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

// The reference points into run.files and may dangle once that vector grows. An unknown name
// throws here, whereas upload_succeeded answers false.
BackupJob::BackupFiles& BackupJob::files_of(const std::string& backup_name) {
  for (BackupFiles& files : run.files) {
    if (files.backup_name == backup_name) return files;
  }
  throw Error("the backup " + backup_name + " is not one of this run");
}

bool BackupJob::upload_succeeded(const std::string& backup_name, size_t index) const {
  for (const BackupFiles& files : run.files) {
    if (files.backup_name == backup_name) return index < files.uploaded.size() && files.uploaded[index];
  }
  return false;
}

}  // namespace korvex
