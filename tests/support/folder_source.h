// A destination that serves the files of one local folder and records the
// names asked for: the place a restore fetches its archives from, where the
// restore and not the destination is under test.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "destinations/destination_driver.h"
#include "servers/fetch_stored_file.h"

namespace korvex::test {

class FolderSource : public DestinationDriver {
 public:
  // `dir` ends with "/".
  explicit FolderSource(std::string dir) : dir_(std::move(dir)) {}
  void connect() override {}
  void send_backup_to_destination(const std::string&, const std::string&) override {}
  long long get_uploaded_file_size(const std::string&) override { return 0; }
  void close_connection() override {}
  std::vector<std::string> get_file_names_placed_at_destination() override { return {}; }
  void delete_file(const std::string&) override {}
  bool is_file_exist(const std::string& name) override { return std::filesystem::exists(dir_ + name); }
  // Copies the file when it is there; a missing one is no failure.
  void download_file(const std::string& name, const std::string& path_to) override {
    check_bare_name(name);
    asked.push_back(name);
    if (std::filesystem::exists(dir_ + name)) std::filesystem::copy_file(dir_ + name, path_to + name);
  }
  void test_destination(const std::string&) override {}

  // This folder as the fetch an engine's restore is handed.
  FetchStoredFile fetcher() {
    return [this](const std::string& name, const std::string& folder) { download_file(name, folder); };
  }

  std::vector<std::string> asked;

 private:
  std::string dir_;
};

}  // namespace korvex::test
