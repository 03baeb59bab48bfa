// DOWNLOAD_FOLDER_BACKUP and DOWNLOAD_BACKUP: a stored backup file fetched
// from the destination that holds it into the agent's working folder, the
// download opened and closed at the web service (BeginDownload, EndDownload).
//
// A download works in a private folder of its own (named by its download id)
// and a file counts only once the destination's transfer completed and its
// size equals the stored size; only then does it take its name in the
// working folder, so a stale file or folder of that name never passes as
// downloaded and a failed download leaves an existing file as it was.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cloud_order/backup_fetch.h"
#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "destinations/destination/destination.h"
#include "helper/files.h"
#include "helper/job_files/job_description.h"

namespace korvex {

namespace {

// Gives the fetched file its place in the working folder (mode 0600),
// replacing a file of that name; a folder of that name stays and fails it.
void put_in_place(const std::string& fetched, const std::string& target) {
  if (::chmod(fetched.c_str(), 0600) != 0 || ::rename(fetched.c_str(), target.c_str()) != 0) {
    throw Error("can't put '" + target + "' in place: " + std::strerror(errno));
  }
}

std::string without_archive_extension(const std::string& name) {
  for (const char* extension : {".zip", ".7z"}) {
    if (name.ends_with(extension)) return name.substr(0, name.size() - std::string_view(extension).size());
  }
  throw Error("the part " + name + " of a split backup is not an archive");
}

// Checks that the archives are the parts 001, 002, ... of one split dump, in
// this order ("<name>.<kkk><archive extension>").
void check_part_sequence(const std::vector<std::string>& names) {
  for (size_t k = 0; k < names.size(); ++k) {
    char number[32];
    std::snprintf(number, sizeof number, ".%03zu", k + 1);
    if (!without_archive_extension(names[k]).ends_with(number)) {
      throw Error("the stored parts of a split backup are not in sequence: " + names[k]);
    }
  }
}

}  // namespace

void ServerMessage::download_folder_backup(const Map& message) {
  handle_exceptions_of_class_method([&] { download_stored_backup(message, false); });
}

void ServerMessage::download_backup(const Map& message) {
  handle_exceptions_of_class_method([&] { download_stored_backup(message, true); });
}

void ServerMessage::download_stored_backup(const Map& message, bool whole_object) {
  info(whole_object ? "try to download a backup file" : "try to download a folder backup");
  mark_message_as_read(message, success_reply());
  const std::optional<Map> agent = state_store.get_current_agent();
  if (!agent) {
    warning("downloading a backup has failed. an agent is not exists");
    return;
  }
  const std::string agent_key = text_of(required(*agent, "AgentKey"), "AgentKey");
  RemoteServerRequest remote;
  const Map& message_id = required(message, "MessageId");
  const Map& object_id = required(message, "BackupObjectId");
  // Ids are whole numbers; 7.5 is no id, even where a conversion would cut it.
  whole_number(message_id, Fraction::refuse);
  whole_number(object_id, Fraction::refuse);
  const std::optional<Map> row = state_store.get_backup_object_file_by_out_id(object_id);
  const std::string working_dir = state_store.get_working_dir();

  std::optional<Map> download_id;
  std::optional<std::string> failure;
  auto end_download = [&] {
    const Map status = DOWNLOAD_STATUSES[failure ? "FAILED" : "DOWNLOADED"];
    if (whole_object) {
      remote.end_download(agent_key, *download_id, object_id, status, 100, required(*row, "ArchiveSize"),
                          web_time_stamp());
    } else {
      remote.end_download(agent_key, *download_id, object_id, status, failure ? Map(*failure) : Map(nullptr),
                          nullptr, web_time_stamp());
    }
  };
  try {
    try {
      create_directory(working_dir);
      if (!row) throw Error("there is no stored file for the backup object " + value_text(object_id));
      const Map& file_name = required(*row, "FileName");
      const Map envelope = remote.begin_download(agent_key, message_id, object_id, file_name,
                                                 required(*row, "ArchiveSize"), web_time_stamp());
      if (!truth(envelope.value("IsSuccess", Map(false)))) {
        throw Error(value_text(envelope.value("ErrorMessage", Map("BeginDownload was refused"))));
      }
      const Map data = envelope.value("Data", Map());
      if (!data.is_object() || data.value("DownloadId", Map()).is_null()) {
        throw Error("the BeginDownload reply has no DownloadId");
      }
      download_id = data["DownloadId"];
      state_store.update_process_message_param(message_id, *download_id, object_id);

      const std::string name = text_of(file_name, "FileName");
      check_bare_name(name);
      std::vector<std::string> names{name};
      if (whole_object) names = state_store.get_backup_object_file_names_by_out_id(object_id, file_name);
      for (const std::string& part : names) check_bare_name(part);

      Destination destination;
      Map destination_info = Map::object();
      for (const char* key : {"DestinationId", "DestinationType", "AccessInfo", "DestinationSettings",
                              "DestinationName", "AccessTokenInfo"}) {
        destination_info[key] = required(*row, key);
      }
      DestinationParams settings = destination.get_destination_settings(destination_info);
      settings["DestinationPath"] = required(*row, "Folder");
      const DestinationClass make = destination.get_destination_class(destination_info["DestinationType"]);
      if (!make) {
        throw Error("there is no destination class for the type " + value_text(destination_info["DestinationType"]));
      }
      const DestinationPtr source = make(settings);
      source->connect();

      WorkFolder folder(working_dir, "download-" + value_text(*download_id));
      const char* fetch_line = whole_object ? "try to download a file" : "try to download a folder";
      for (const std::string& part : names) {
        if (!source->is_file_exist(part)) throw Error("a backup file don't exist");
        info(fetch_line);
        fetch_backup_file(*source, part, folder.path());
        info("check if a file was downloaded");
      }
      if (names.size() == 1) {
        put_in_place(folder.path() + name, working_dir + name);
      } else {
        // A split dump: each part's archive extracted, the parts joined in order.
        check_part_sequence(names);
        std::vector<std::string> archives;
        for (const std::string& part : names) archives.push_back(folder.path() + part);
        const std::string password = get_archive_password(required(*row, "JobInfo"));
        const std::string dump = *unpack_backup(archives, folder.path() + "unpacked", password);
        put_in_place(dump, working_dir + dump.substr(dump.rfind('/') + 1));
      }
    } catch (const std::exception& e) {
      failure = e.what();
      warning("failed to download a file " + *failure);
    }
    if (!failure) info("a file was successfully downloaded");
  } catch (...) {
    // An interruption: the download still ends, as failed.
    if (!failure) failure = "the download was interrupted";
    if (download_id) end_download();
    throw;
  }
  if (download_id) end_download();
}

}  // namespace korvex
