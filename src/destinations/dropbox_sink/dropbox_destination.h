// DropBoxDestination: backup files in one folder of a Dropbox account,
// reached through the Dropbox API with the access token of the
// destination's settings (AccessToken, taken from its AccessInfo; never
// renewed: a refused token fails naming the destination).
//
// Stored files are addressed as destination_path + name; the listing sends
// the folder as the service takes it ("" for the root, "/a/b" without its
// trailing "/"). Uploads stream from the file, through an upload session
// above DropboxClient::kSessionThreshold; downloads stream to a temporary
// name. Every operation but close_connection logs its failure at error
// level and raises it as a plain Error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "destinations/destination_driver.h"
#include "destinations/dropbox_sink/dropbox_client.h"
#include "helper/logger.h"

namespace korvex {

// One entry of the destination folder as the listing gives it.
struct DropboxEntry {
  std::string name;
  bool folder = false;
  std::optional<long long> size;  // files only
};

class DropBoxDestination : public DestinationDriver {
 public:
  // Reads AccessToken (none or text; a missing key fails naming it) and
  // DestinationPath (a path that is not text fails with get_correct_path's
  // error; one made only of "/" is the root). Sends nothing, checks no
  // token.
  explicit DropBoxDestination(const DestinationParams& params, DriveRetryRules rules = {});

  // Fails with "ERROR: Looks like you didn't add your access token." for a
  // missing or blank token before any request; else asks for the current
  // account, whose refusal is the failure.
  void connect() override;
  // Stores path_to_backup + file_name as destination_path + file_name,
  // replacing a stored file. An endpoint error of the upload fails with
  // "ERROR: Cannot back up; insufficient space." for a full account, else
  // with the service's user message, else with its error summary (these
  // two logged at warning level first).
  void send_backup_to_destination(const std::string& path_to_backup, const std::string& file_name) override;
  // The size of the first file listed under exactly that name; a name not
  // listed fails with "a file <name> was not found".
  long long get_uploaded_file_size(const std::string& file_name) override;
  // Every entry of the folder, page after page (files and sub-folders);
  // entries whose name is not bare are skipped and logged. A folder that
  // cannot be listed fails.
  std::vector<DropboxEntry> get_files_from_destination();
  std::vector<std::string> get_file_names_placed_at_destination() override;
  void delete_file(const std::string& file_name) override;
  // Nothing: no connection is held.
  void close_connection() override {}
  // Whether the listing holds exactly that name (sub-folders count).
  bool is_file_exist(const std::string& file_name) override;
  // Fetches destination_path + src into dst + src through a temporary name.
  void download_file(const std::string& src, const std::string& dst) override;
  // Connects, stores a fresh test file from working_dir, deletes it there
  // and locally; stops at the first failure.
  void test_destination(const std::string& working_dir) override;

  const DestinationParams params;
  const std::string destination_path;  // "/" or "/a/b/"
  LoggerPtr logger;

 private:
  // The folder as the listing sends it: "" for the root, "/a/b" otherwise.
  std::string listing_path() const;
  void info(const std::string& text);
  void warning(const std::string& text);

  DropboxClient dbx_;
};

}  // namespace korvex
