// message_probe: one UPLOAD_LOGS or DOWNLOAD_BACKUP handled by the agent's own
// handler, in the installation that KORVEX_ROOT and KORVEX_CONF name, against
// the Korvex Cloud stand-in of its WebApiPath. For bench/message_transfers.sh,
// which times it and reads its peak memory; so only the handler runs:
//
//   message_probe prepare <working folder>
//       makes the state file: the schema and the agent;
//   message_probe object <bucket> <folder> <file name> <size>
//       records a backup object stored as <folder>/<file name> in <bucket> at
//       the S3 service of S3Endpoint (its access key and secret on standard
//       input, a line each), known at the web service as object 1;
//   message_probe upload-logs
//       handles one UPLOAD_LOGS (the application log to UploadLogChunk);
//   message_probe download
//       handles one DOWNLOAD_BACKUP of object 1 and fails unless the file
//       arrived in the working folder whole.
#include <sys/stat.h>

#include <pugixml.hpp>

#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "cloud_order/server_message.h"
#include "state_store/local_db.h"

namespace {

using korvex::Map;

// <name a="..." b="..."/>, the values escaped by the XML library.
std::string element(const char* name, std::initializer_list<std::pair<const char*, std::string>> attributes) {
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child(name);
  for (const auto& [attribute, value] : attributes) node.append_attribute(attribute) = value.c_str();
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

void record_object(char** argv) {
  const std::string bucket = argv[2], folder = argv[3], name = argv[4];
  const long long size = std::stoll(argv[5]);
  std::string key, secret;
  if (!std::getline(std::cin, key) || !std::getline(std::cin, secret)) {
    throw korvex::Error("the access key and secret are read from standard input");
  }
  korvex::LocalDB db;
  db.add_job(Map{{"JobId", 1}, {"JobInfo", "<Job/>"}});
  db.add_destination(1, "bench", 3, element("S3Settings", {{"BucketName", bucket}, {"UseSsl", "false"}}),
                     element("AccessInfo", {{"AccessKey", key}, {"SecretKey", secret}}));
  const Map backup = db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
  db.update_backup_size(backup, size);
  db.update_backup_archive_size(backup, size);
  const Map object = db.add_backup_object(
      Map{{"BackupId", backup}, {"BackupType", "FULL"}, {"ObjectName", "bench"}, {"CountErrors", 0}, {"Size", size}},
      1, folder);
  db.add_backup_object_file(object["BackupObjectId"], name);
  db.update_backup_object_file("1", object["BackupObjectKey"]);
}

Map message(int type) {
  return Map{{"MessageId", 1}, {"MessageType", type}, {"CreatedDateUtc", "/Date(1766016000000)/"}};
}

// The downloaded file is in the working folder with the stored size.
bool downloaded() {
  korvex::LocalDB db;
  const std::optional<Map> row = db.get_backup_object_file_by_out_id(1);
  if (!row) return false;
  const std::string path = db.get_working_dir() + korvex::value_text(row->at("FileName"));
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size == korvex::whole_number(row->at("ArchiveSize"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool known = (mode == "prepare" && argc == 3) || (mode == "object" && argc == 6) ||
                     ((mode == "upload-logs" || mode == "download") && argc == 2);
  if (!known) {
    std::cerr << "usage: message_probe prepare <working folder>\n"
                 "       message_probe object <bucket> <folder> <file name> <size>   (key and secret on stdin)\n"
                 "       message_probe upload-logs | download\n";
    return 2;
  }
  try {
    if (mode == "prepare") {
      korvex::LocalDB db;
      db.create_db_tables_and_update_db_version();
      db.add_new_agent("bench-agent", 1, "bench", "Bench", 1, Map::array(), 0, 1, 0, 0, argv[2]);
    } else if (mode == "object") {
      record_object(argv);
    } else if (mode == "upload-logs") {
      korvex::ServerMessage().upload_logs(message(14003));
    } else {
      Map order = message(1501);
      order["BackupObjectId"] = 1;
      korvex::ServerMessage().download_backup(order);
      if (!downloaded()) {
        std::cerr << "the file did not arrive whole; see the log\n";
        return 1;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "message_probe: " << e.what() << "\n";
    return 1;
  }
}
