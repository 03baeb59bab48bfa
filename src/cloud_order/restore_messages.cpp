// The RESTORE_BACKUP message: the restore chain of a backup object fetched
// from its destination, unpacked and restored into one database, file after
// file, each step reported through the restore-trace calls.
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud_order/backup_fetch.h"
#include "definitions/values.h"
#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "destinations/destination/destination.h"
#include "engine_hub/db_server.h"
#include "helper/archive_extract.h"
#include "helper/files.h"
#include "helper/db_clients/mssql_settings.h"
#include "helper/times.h"

namespace korvex {

namespace {

constexpr const char* kNotEnoughData = "failed to restore a backup - not enough data for a restore";

// The keys of a connection row that the engines read.
constexpr const char* kConnectionKeys[] = {"ServerType", "Port", "Password", "Host", "SshHost", "SshPort",
                                           "SshUser", "SshPassword", "ConnectionType", "User", "UseSsh"};

Map restore_status(const char* name) { return RESTORE_STATUSES[name]; }
Map download_status(const char* name) { return DOWNLOAD_STATUSES[name]; }
Map now_stamp() { return web_time_stamp(Map(get_time_in_milliseconds())); }

// The first element of a member that must be a non-empty list.
const Map& first_of(const Map& map, const char* key) {
  const Map& list = required(map, key);
  if (!list.is_array()) throw Error(std::string(key) + " is not a list");
  if (list.empty()) throw Error(std::string(key) + " is empty");
  return list.front();
}

// A stored file's name: a bare name whose part before the first "." is not
// empty, since that part names the extraction folder.
std::string checked_file_name(const Map& value) {
  const std::string name = text_of(value, "FileName");
  check_bare_name(name);
  if (name.front() == '.') throw Error("'" + name + "' has no name before its first \".\"");
  return name;
}

// The part of a file name before its first ".".
std::string base_name(const std::string& file_name) { return file_name.substr(0, file_name.find('.')); }

// Whether the last "."-separated part of the name is exactly "zip" or "7z".
bool is_compressed(const std::string& file_name) {
  const std::string extension = file_name.substr(file_name.rfind('.') + 1);
  return extension == "zip" || extension == "7z";
}

// What the handler itself reads of the message, read before it answers.
struct RestoreRequest {
  Map message_id;
  Map backup_object_id;
  std::string new_db_name;
};

RestoreRequest read_request(const Map& message) {
  RestoreRequest request;
  request.message_id = whole_member(message, "MessageId");
  request.backup_object_id = whole_member(message, "BackupObjectId");
  request.new_db_name = text_of(required(message, "ObjectName"), "ObjectName");
  if (request.new_db_name.empty()) throw Error("ObjectName is empty");
  return request;
}

// The trace calls of one restore that BeginRestore opened. The download
// status last reported goes with the EndRestore of an error that escapes.
class RestoreTrace {
 public:
  RestoreTrace(RemoteServerRequest& remote, std::string agent_key, Map restore_id, Map object_id)
      : remote_(remote), agent_key_(std::move(agent_key)), restore_id_(std::move(restore_id)),
        object_id_(std::move(object_id)) {}

  // A file starts with nothing downloaded.
  void begin_file() { download_ = "FAILED"; }
  // A TraceRestore row; `ends` rows carry the time.
  void trace(const char* status, const char* download, const Map& message, bool ends) {
    download_ = download;
    remote_.trace_restore(agent_key_, restore_id_, object_id_, restore_status(status), download_status(download),
                          message, "", ends ? now_stamp() : Map(nullptr));
  }
  void end(const char* status, const char* download, const Map& message) {
    ended_ = true;
    remote_.trace_end_restore(agent_key_, restore_id_, object_id_, restore_status(status), download_status(download),
                              message, "");
  }
  // A file that cannot be restored: its row, then the end of the restore.
  void fail(const char* restore, const char* download, const std::string& text) {
    trace(restore, download, text, true);
    end("FAILED", download, text);
  }
  // Ends the restore for an error that escaped; never raises.
  void end_after_error(const std::string& text) noexcept {
    if (ended_) return;
    try {
      end("FAILED", download_, text);
    } catch (const std::exception&) {
    }
  }
  const Map& restore_id() const { return restore_id_; }

 private:
  RemoteServerRequest& remote_;
  std::string agent_key_;
  Map restore_id_;
  Map object_id_;
  const char* download_ = "FAILED";
  bool ended_ = false;
};

// Gives the MS SQL Server service account, which reads the dump itself,
// read access to the dump and search access (no listing) to each folder from
// the working folder down to the dump. `restore_folder` ends with "/".
void grant_dump_access(const std::string& working_dir, const std::string& restore_folder, const std::string& dump) {
  grant_mssql_service_access(working_dir, "x");
  grant_mssql_service_access(restore_folder, "x");
  const std::string below = dump.substr(restore_folder.size());
  for (size_t slash = below.find('/'); slash != std::string::npos; slash = below.find('/', slash + 1)) {
    grant_mssql_service_access(restore_folder + below.substr(0, slash), "x");
  }
  grant_mssql_service_access(dump, "r");
}

}  // namespace

std::vector<RestoreEntry> ServerMessage::get_backups(const Map& message, const Map& agent) {
  info("try to get backups for a restore");
  std::vector<RestoreEntry> entries;
  try {
    const long long credentials_id = whole_member(message, "JobCredentialsId");
    const std::optional<Map> connection = state_store.get_connection_by_job_cred_id(credentials_id);
    if (!connection) {
      error("failed to get a server connection setting");
      throw Error("failed to get a server connection setting");
    }
    Destination factory;
    const Map& destination_info = required(message, "DestinationInfo");
    DestinationParams settings = factory.get_destination_settings(destination_info);
    const long long backup_object_id = whole_member(message, "BackupObjectId");
    const long long destination_id = whole_member(destination_info, "DestinationId");
    const std::string agent_key = text_of(required(agent, "AgentKey"), "AgentKey");
    const Map reply = remote_request.get_backups_for_restore(agent_key, backup_object_id, destination_id);
    if (!truth(reply.value("IsSuccess", Map(false)))) {
      const std::string text = "failed to get backup object info - " + value_text(reply.value("ErrorMessage", Map()));
      error(text);
      throw Error(text);
    }
    const Map& backups = required(reply, "Data");
    if (!backups.is_array()) throw Error("Data is not a list");
    const std::string working_dir = state_store.get_working_dir();
    bool whole = true;
    for (const Map& backup : backups) {
      const Map& object = first_of(backup, "BackupObjects");
      RestoreEntry entry;
      entry.folder = text_of(required(object, "Folder"), "Folder");
      entry.object_name = text_of(required(object, "ObjectName"), "ObjectName");
      first_of(object, "ObjectFileInfos");
      for (const Map& file : object["ObjectFileInfos"]) {
        entry.file_names.push_back(checked_file_name(required(file, "FileName")));
      }
      entry.file_name = entry.file_names.front();
      entry.object_type = whole_member(first_of(backup, "BackupObjectResults"), "ObjectType");
      if (entry.object_type < 1 || entry.object_type > 3) {
        throw Error("ObjectType " + std::to_string(entry.object_type) + " is not a backup type");
      }
      settings["DestinationPath"] = entry.folder;
      const DestinationClass make = factory.get_destination_class(required(destination_info, "DestinationType"));
      if (!make) {
        warning("failed to get a destination setting");
        whole = false;
        continue;
      }
      entry.destination_instance = make(settings);
      entry.connection = *connection;
      entry.working_dir = working_dir.ends_with('/') ? working_dir : working_dir + "/";
      entries.push_back(std::move(entry));
    }
    if (!whole) entries.clear();
  } catch (const std::exception& e) {
    // A chain is restored whole or not at all.
    warning(std::string("failed to get backups for a restore - ") + e.what());
    entries.clear();
  }
  return entries;
}

bool ServerMessage::check_if_backup_was_downloaded(const std::string& file_name, const std::string& working_dir) {
  return handle_exceptions_of_class_method([&] {
    info("check if a backup was downloaded");
    struct stat st {};
    if (::lstat((working_dir + file_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    info("a full backup was not downloaded");
    return false;
  });
}

std::optional<std::string> ServerMessage::uncompress_backup(const Map& message,
                                                            const std::vector<std::string>& file_names,
                                                            const std::string& working_dir) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    info("try to unzip a full backup");
    try {
      if (file_names.empty()) throw Error("there is no archive to extract");
      const std::string folder = working_dir + base_name(file_names.front());
      const Map& password = required(message, "ArchivesPassword");
      std::vector<std::string> archives;
      for (const std::string& name : file_names) archives.push_back(working_dir + name);
      unpack_backup(archives, folder, password.is_null() ? "" : text_of(password, "ArchivesPassword"));
      return std::nullopt;
    } catch (const std::exception& e) {
      error(e.what());
      return std::string(e.what());
    }
  });
}

void ServerMessage::restore_backup(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to restore a backup");
    const std::optional<Map> agent = state_store.get_current_agent();
    if (!agent) {
      const std::string text = "failed to restore a backup - an agent is not exists";
      warning(text);
      mark_message_as_read(message, Map{{"IsSuccess", false}, {"Message", text}, {"Error", nullptr}});
      return;
    }
    std::optional<RestoreRequest> request;
    try {
      request = read_request(message);
    } catch (const std::exception& e) {
      warning(std::string("failed to get backups for a restore - ") + e.what());
    }
    std::vector<RestoreEntry> sorted_backups;
    if (request) sorted_backups = get_backups(message, *agent);
    std::stable_sort(sorted_backups.begin(), sorted_backups.end(),
                     [](const RestoreEntry& a, const RestoreEntry& b) { return a.object_type < b.object_type; });
    std::string answer_text;
    if (sorted_backups.empty()) {
      answer_text = kNotEnoughData;
      error(answer_text);
    }
    mark_message_as_read(message,
                         Map{{"IsSuccess", !sorted_backups.empty()}, {"Message", answer_text}, {"Error", nullptr}});
    if (sorted_backups.empty()) return;

    const std::string agent_key = text_of(required(*agent, "AgentKey"), "AgentKey");
    const Map begin = remote_request.trace_begin_restore(agent_key, request->message_id, request->backup_object_id,
                                                         request->new_db_name, restore_status("CREATED"), nullptr);
    if (!truth(begin.value("IsSuccess", Map(false)))) {
      error("failed to begin a backup restore - " + value_text(begin.value("ErrorMessage", Map())));
      return;
    }
    const Map& data = required(begin, "Data");
    RestoreTrace trace(remote_request, agent_key, required(data, "RestoreId"), request->backup_object_id);
    try {
      // Every working file of this restore lives in its own folder, named by
      // the restore, so no two restores and no user's files share a path.
      const long long restore_number = whole_member(data, "RestoreId");
      WorkFolder work(sorted_backups.front().working_dir, "restore-" + std::to_string(restore_number));
      const std::string& folder = work.path();
      for (size_t index = 0; index < sorted_backups.size(); ++index) {
        RestoreEntry& entry = sorted_backups[index];
        trace.begin_file();
        state_store.update_process_message_param(request->message_id, trace.restore_id(), request->backup_object_id);
        DestinationDriver& destination = *entry.destination_instance;
        destination.connect();
        for (const std::string& name : entry.file_names) {
          if (destination.is_file_exist(name)) continue;
          warning("a backup file don't exist - " + entry.folder + "/" + name);
          trace.fail("FAILED", "FAILED", "a backup file don't exist");
          return;
        }
        trace.trace("DOWNLOADING", "DOWNLOADING", "", false);
        info("try to download a backup - " + entry.file_name);
        try {
          for (const std::string& name : entry.file_names) fetch_backup_file(destination, name, folder);
        } catch (const std::exception& e) {
          trace.fail("FAILED", "FAILED", e.what());
          return;
        }
        if (!check_if_backup_was_downloaded(entry.file_name, folder)) {
          error("a backup wasn't downloaded");
          trace.fail("FAILED", "FAILED", "A backup wasn't downloaded");
          return;
        }
        trace.trace("DOWNLOADED", "DOWNLOADED", "", false);
        trace.trace("UNCOMPRESSING", "DOWNLOADED", "", false);
        std::string path_to_unzip_backup = folder + entry.file_name;
        std::string path_to_folder = path_to_unzip_backup;
        if (is_compressed(entry.file_name)) {
          if (const std::optional<std::string> failure = uncompress_backup(message, entry.file_names, folder)) {
            error("a backup wasn't uncompressed");
            trace.fail("FAILED", "DOWNLOADED", *failure);
            return;
          }
          trace.trace("UNCOMPRESSED", "DOWNLOADED", nullptr, false);
          info("check if an uncompressed folder is empty");
          path_to_folder = folder + base_name(entry.file_name);
          const std::vector<std::string> files = extracted_files(path_to_folder, entry.file_name);
          if (files.empty()) {
            const std::string text = "failed to uncompress file - " + entry.file_name + ". folder is empty";
            warning(text);
            trace.fail("FAILED", "FAILED", text);
            return;
          }
          path_to_unzip_backup = files.front();
        } else if (entry.file_names.size() > 1) {
          throw Error("a backup of several files that are no archives can not be restored");
        }
        trace.trace("RESTORING", "DOWNLOADED", "", false);
        Map connection = Map::object();
        for (const char* key : kConnectionKeys) connection[key] = required(entry.connection, key);
        DbServer db_server(read_db_connection(connection));
        info("grant permission to a backup file");
        // The files stay the agent's: only the MS SQL Server service, which
        // reads the dump itself, gets read access through an ACL entry.
        if (connection["ServerType"] == Map("mssql")) {
          grant_dump_access(entry.working_dir, folder, path_to_unzip_backup);
        }
        const bool is_last_restore = index == sorted_backups.size() - 1;
        const std::optional<std::string> failure = db_server.restore_backup(
            request->new_db_name, path_to_unzip_backup, entry.object_name, entry.object_type, is_last_restore);
        std::vector<std::string> working_files{path_to_folder};
        for (const std::string& name : entry.file_names) working_files.push_back(folder + name);
        remove_file_or_dir(working_files);
        if (failure) {
          error("a backup wasn't restored - " + *failure);
          trace.end("FAILED", "DOWNLOADED", *failure);
          return;
        }
        if (is_last_restore) trace.end("RESTORED", "DOWNLOADED", nullptr);
      }
    } catch (const std::exception& e) {
      trace.end_after_error(e.what());
      throw;
    }
  });
}

}  // namespace korvex
