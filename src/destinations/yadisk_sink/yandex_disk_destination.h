// YandexDiskDestination: backup files in one folder of the user's Yandex
// Disk, reached through the Yandex Disk REST API version 1.
//
// Requests go to the API root of the installation setting YandexDiskApiRoot
// (default https://cloud-api.yandex.net/v1) with the headers
// "Authorization: OAuth <AccessToken>" and "Accept: application/json". The
// folder is DestinationPath under "disk:/" ("disk:/" itself for a blank path
// or "/"), made level by level when an upload finds it missing. Files go up
// in one PUT of the file to the upload address the API hands out, and come
// down from the download address it hands out; neither address gets the
// token, which goes to the API root only.
//
// The token comes from the destination's settings and has no source to be
// renewed from: a refused one fails with "Yandex Disk error. The access
// token was refused: <the service's message>". 429 and 503 wait their
// Retry-After (capped, three sends at most). Every other refusal fails with
// "Yandex Disk error. <the service's message>". The class logs nothing and
// no failure text holds the token or an upload or download address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "destinations/cloud_drive.h"
#include "destinations/destination_driver.h"

namespace korvex {

class YandexDiskDestination : public DestinationDriver {
 public:
  // Names asked for per listing page.
  static constexpr int kPageSize = 200;
  // Polls of an operation the service runs on after answering 202, and the
  // pause before each.
  static constexpr int kOperationPolls = 150;
  static constexpr std::chrono::seconds kOperationPause{2};

  // Reads AccessToken (a missing key fails with "'AccessToken'"; null means
  // the settings carried none, and every request then fails before it is
  // sent) and DestinationPath (absent: the disk's root; a path that is not
  // text fails with get_correct_path's error; a folder path with a "." or
  // ".." segment, an empty one or a control character with "'<segment>' is
  // not a folder name"). Sends nothing.
  explicit YandexDiskDestination(const DestinationParams& params, DriveRetryRules rules = {});

  // Nothing: the disk holds no connection.
  void connect() override {}
  void close_connection() override {}

  // Stores path_to_backup + backup_name in the destination folder, replacing
  // a file of that name: asks for an upload address (creating the folder
  // level by level when the service answers that its path is missing), then
  // PUTs the file there; 201 is done, 202 waits for the upload's operation
  // when the service named one. A refused upload fails with "Yandex Disk
  // error. <message>", a full disk (507) with "Yandex Disk error. Not enough
  // free space for '<name>': <message>".
  void send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) override;
  // The stored size from the file's metadata; fails with "a file <name> was
  // not found" when no file of exactly that name is stored (404, a folder,
  // another name).
  long long get_uploaded_file_size(const std::string& file_name) override;
  // The names of the files in the destination folder, page after page by
  // offset; folders and names that are not bare are left out; empty when
  // the folder does not exist.
  std::vector<std::string> get_file_names_placed_at_destination() override;
  // Deletes the file for good (not to the trash): 204, or 202 whose
  // operation is polled until it succeeds. A name not stored fails with
  // "Yandex Disk error. <message>".
  void delete_file(const std::string& file_name) override;
  // Whether a file of exactly that name is stored (404: false).
  bool is_file_exist(const std::string& file_name) override;
  // Fetches the file through the download address into path_to + file_name
  // through a temporary name: accepted on exactly 200 and the stored size.
  // A name not stored fails with "Yandex Disk error. <message>", leaving no
  // file.
  void download_file(const std::string& file_name, const std::string& path_to) override;
  // Connects, stores a fresh test file made in working_dir and measures it:
  // above 0 it is deleted there and locally; else the test fails with "Could
  // not find downloaded test file" and the local file stays.
  void test_destination(const std::string& working_dir) override;

  const DestinationParams params;
  const std::string url;          // the API root, ending in "/" ("https://cloud-api.yandex.net/v1/")
  const std::string folder_path;  // "disk:/a/b"; "disk:/" for the root

 private:
  TransferRequest request(const std::string& method, const std::string& address) const;
  // Sends through the drive rules; a transfer failure fails naming the disk.
  TransferResult send(const std::function<TransferRequest()>& make);
  // Sends to the API root with the token; a refused token fails.
  TransferResult call(const std::string& method, const std::string& address);
  // url + "disk/resources..." for the path and further query text.
  std::string resource_address(const std::string& what, const std::string& path, const std::string& query = "") const;
  std::string file_path(const std::string& file_name) const;
  // The metadata of a stored file of exactly that name, or none.
  std::optional<Map> file_metadata(const std::string& file_name);
  // The href of a Link reply.
  std::string link_of(const TransferResult& reply, const std::string& what) const;
  // Makes the destination folder, level by level from the root.
  void create_folder();
  // Waits for the operation at `href` (on the API root) to succeed.
  void wait_for_operation(const std::string& href, const std::string& what);
  [[noreturn]] void fail_with_reply(const TransferResult& reply, const std::string& lead = "") const;

  std::optional<std::string> token_;
  Endpoint root_;
  DriveSession session_;
  DriveRetryRules rules_;
};

}  // namespace korvex
