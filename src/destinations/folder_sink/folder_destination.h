// FolderDestination: backup files kept in a local or mounted folder.
#pragma once

#include <string>
#include <vector>

#include "destinations/destination_driver.h"
#include "helper/logger.h"

namespace korvex {

// The folder is DestinationPath through get_correct_path, fixed when the
// object is built ("" for a blank path, which stores nothing). Failures carry
// the file system's text.
class FolderDestination : public DestinationDriver {
 public:
  // Fails naming DestinationPath when the map lacks it, or with
  // get_correct_path's text when it is not text. Touches no file.
  explicit FolderDestination(const DestinationParams& params);

  // Nothing to open or close.
  void connect() override {}
  void close_connection() override {}
  // Creates the folder with its parents when missing, then copies the file in
  // through a hidden temporary name (a failed copy keeps the stored file).
  // A missing local file fails with copy_file's text.
  void send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) override;
  // Size of the stored file (a link counts as its target).
  long long get_uploaded_file_size(const std::string& path_to_file) override;
  // Regular files directly in the folder, hidden ones included, unsorted.
  std::vector<std::string> get_file_names_placed_at_destination() override;
  void delete_file(const std::string& file_to_delete) override;
  // True for any entry of that name, a folder too.
  bool is_file_exist(const std::string& file_name) override;
  // Copies the stored file to path_to + file_name through a temporary name;
  // a name that is not stored is warned as "<name> file does not exists" and
  // fails with that text.
  void download_file(const std::string& file_name, const std::string& path_to) override;
  void test_destination(const std::string& working_dir) override;

  const DestinationParams params;
  const std::string destination_path;
  LoggerPtr logger;

 private:
  void info(const char* text);
  // destination_path + a bare name; fails for a blank folder.
  std::string path_of(const std::string& name) const;
};

}  // namespace korvex
