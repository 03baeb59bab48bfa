// DbServer::restore_from_console: a job's databases restored from their last
// full backups at the job's destinations.

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "destinations/destination/destination.h"
#include "engine_hub/db_server.h"
#include "helper/archive_extract.h"
#include "helper/console.h"
#include "helper/files.h"
#include "helper/job_files/job_description.h"
#include "helper/run_folder.h"
#include "state_store/local_db.h"

namespace korvex {

namespace {

// Ends a destination's round of work when the restore leaves, whichever way.
class Round {
 public:
  explicit Round(DestinationDriver& destination) : destination_(destination) {}
  ~Round() {
    try {
      destination_.close_connection();
    } catch (const std::exception&) {
    }
  }
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

 private:
  DestinationDriver& destination_;
};

// The bare names of a backup object's files in the order they were recorded
// (the parts of a split backup in part order).
std::vector<std::string> backup_files(const Map& last_full_backup) {
  LocalDB state_store;
  std::vector<std::string> names;
  for (const Map& row : state_store.get_backup_object_files(required(last_full_backup, "Id")))
    names.push_back(text_of(required(row, "FileName"), "FileName"));
  if (names.empty()) names.push_back(text_of(required(last_full_backup, "FileName"), "FileName"));
  for (const std::string& name : names) check_bare_name(name);
  return names;
}

std::string quoted(const std::string& db_name) { return "\"" + db_name + "\""; }

}  // namespace

void DbServer::restore_from_console(const Map& params) {
  handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to restore a database from a console line");
    LocalDB state_store;
    const Map job_id = required(params, "job_id");
    std::optional<Map> job = state_store.get_job_by_id(job_id);
    if (!job) throw Error("There is no a job with such JobId - " + value_text(job_id));
    const Map& job_info = required(*job, "JobInfo");
    const std::vector<std::string> names = get_databases(job_info);
    const std::string archive_password = get_archive_password(job_info);
    const Map& credentials_id = required(*job, "JobCredentialsId");
    std::optional<Map> connection = state_store.get_connection_by_job_cred_id(credentials_id);
    if (!connection) {
      throw Error("There is no a connection with such JobCredentialsId - " + value_text(credentials_id));
    }
    // The engine works on the job's stored connection: the console's map
    // carries only the job id and the server type.
    if (connection->value("ServerType", Map()).is_null() && params.contains("ServerType"))
      (*connection)["ServerType"] = params.at("ServerType");
    DbServer connection_server(read_db_connection(*connection));
    std::unique_ptr<DbEngine> engine = connection_server.get_engine_hub_class_instance();

    if (logger) logger->info("loop through database names");
    Destination factory;
    std::string working_dir;
    for (const std::string& name : names) {
      std::optional<Map> last_full_backup = state_store.get_last_full_backup(job_id, name);
      if (!last_full_backup) {
        if (logger) logger->error("there is no a full backup for " + name);
        print_color_text("There is no a full backup to start a restoration " + quoted(name) + " database.",
                         CONSOLE_COLORS["RED"]);
        continue;
      }
      if (logger) logger->info("there is a full backup");
      std::vector<DestinationPtr> destinations = factory.get_job_destination_instances(job_id);
      if (working_dir.empty()) {
        working_dir = state_store.get_working_dir();
        if (!working_dir.ends_with('/')) working_dir += '/';
      }
      try {
        restore_database_from_console(*engine, name, *last_full_backup, destinations, working_dir,
                                      archive_password);
        print_color_text("The " + quoted(name) + " database was restored.", CONSOLE_COLORS["GREEN"]);
      } catch (const std::exception& e) {
        if (logger) logger->error("a restore of " + name + " failed - " + e.what());
        print_color_text("The " + quoted(name) + " database was not restored: " + e.what(), CONSOLE_COLORS["RED"]);
      }
    }
  });
}

void DbServer::restore_database_from_console(DbEngine& engine, const std::string& db_name,
                                             const Map& last_full_backup, std::vector<DestinationPtr>& destinations,
                                             const std::string& working_dir, const std::string& archive_password) {
  const std::vector<std::string> files = backup_files(last_full_backup);
  DestinationDriver* source = nullptr;
  for (DestinationPtr& destination : destinations) {
    try {
      destination->connect();
      Round round(*destination);
      bool holds_all = true;
      for (const std::string& file : files) holds_all = holds_all && destination->is_file_exist(file);
      if (holds_all) {
        source = destination.get();
        break;
      }
    } catch (const std::exception& e) {
      if (logger) logger->warning("a destination could not be searched for a backup - " + std::string(e.what()));
    }
  }
  if (!source) throw Error("no destination of the job holds the backup files");

  // The one 0700 folder of this database's restore, removed with what it
  // holds when the restore ends, whichever way.
  create_directory(working_dir);
  const TemporaryFolder temporary(working_dir + "restore_" + value_text(required(last_full_backup, "Id")) + "_XXXXXX");
  const std::string folder = temporary.path() + "/";
  // Its owner marker lets the next job start or collector pass remove it
  // when the restore is killed.
  make_run_folder(folder);
  if (logger) logger->info("try to get a file from a destination");
  {
    source->connect();
    Round round(*source);
    for (const std::string& file : files) source->download_file(file, folder);
  }
  std::string dump;
  if (is_archive_name(files.front())) {
    if (logger) logger->info("try to unzip a full backup");
    std::vector<std::string> archives;
    for (const std::string& file : files) archives.push_back(folder + file);
    dump = folder + "dump";
    // The dump is loaded and removed within this restore: no sync.
    extract_joined(archives, dump, archive_password, FileLife::Transient);
    // The archives go before the load: the disk holds the dump alone.
    for (const std::string& archive : archives) remove_file_or_dir({archive});
  } else {
    if (files.size() != 1) throw Error("a backup of several files that are no archives can not be restored");
    dump = folder + files.front();
  }
  const std::optional<std::string> failure =
      engine.restore(dump, db_name, db_name, BACKUP_TYPES[FULL_BACKUP_CONST].get<long long>(), true);
  if (logger) logger->info("try to delete temp backup files");
  if (failure) throw Error(*failure);
}

}  // namespace korvex
