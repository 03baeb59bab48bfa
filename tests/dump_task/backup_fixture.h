// A backup job's surroundings: the job fixture's state file and stand-in
// Korvex Cloud, a folder destination, and helpers to read what a run left.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "dump_task/dump_task.h"
#include "helper/process.h"
#include "helper/run_folder.h"
#include "job/job_fixture.h"

namespace korvex::test {

namespace fs = std::filesystem;

// A backup-job description: the databases, the root's attributes and
// further sections.
inline std::string backup_description(const std::vector<std::string>& databases, const std::string& root_attributes,
                                      const std::string& sections = "") {
  std::string list;
  for (const std::string& name : databases) list += "<Database>" + name + "</Database>";
  return "<Job JobType=\"Backup\"" + root_attributes + "><DatabaseBackupInfo><Databases>" + list +
         "</Databases></DatabaseBackupInfo>" + sections + "</Job>";
}

inline constexpr const char* kSendAfterEach = " LocalStorageMethod=\"1\" OutputFileNameFormat=\"NameOnly\"";
inline constexpr const char* kSendAfterAll = " OutputFileNameFormat=\"NameOnly\"";

inline std::string compression(const std::string& engine, const std::string& attributes = "") {
  return "<CompressionInfo IsCompressionEnabled=\"true\" Engine=\"" + engine +
         "\" Password=\"\" EncryptionMethod=\"None\"" + attributes + "/>";
}

class BackupFixture : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    db.save_request_params("2999-01-01 00:00:00", 5000);  // not silent: records go out at once
  }

  // A folder destination of the job at `folder` (created), with its id.
  void add_folder_destination(long long id, const std::string& folder) {
    fs::create_directories(folder);
    db.add_destination(id, "Local " + std::to_string(id), 1, "<FolderSettings Path=\"" + folder + "\"/>",
                       "<AccessInfo/>");
    db.add_job_destination(kJobId, id, "<DestinationConfiguration/>", 0);
  }

  // The names in a folder, sorted; a run folder's owner marker is no file
  // of the run.
  static std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != kRunOwnerFile) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string path_to_backup() { return working_dir() + "backups/"; }
};

}  // namespace korvex::test
