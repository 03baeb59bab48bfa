// GoogleDestination: backup files in one folder of the user's Google Drive,
// the folder named by the whole destination path directly under the drive's
// root (or the root itself for a blank path).
//
// Requests go to the Drive REST API root of the installation setting
// GoogleDriveApiRoot (default https://www.googleapis.com) with the bearer
// token of AccessToken, under the drive rules of cloud_drive.h: a refused
// token is renewed once through the factory's token path, 429 and 503 are
// retried after their Retry-After. Failures of the service read
// "Google Drive error. <the service's message>"; no token or header ever
// reaches a failure text or the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "destinations/cloud_drive.h"
#include "destinations/destination_driver.h"
#include "helper/logger.h"

namespace korvex {

// One stored file as the listing gives it.
struct DriveFileEntry {
  std::string name;
  std::string id;
  long long size = 0;
};

// The lookup of a folder under the drive's root.
struct DriveFolder {
  bool is_exists = false;
  std::optional<std::string> id;
};

class GoogleDestination : public DestinationDriver {
 public:
  // Files above this size go by the resumable upload, in chunks of
  // kChunkSize (a multiple of 256 KiB); smaller ones in one multipart POST.
  static constexpr std::int64_t kResumableThreshold = 4LL << 20;
  static constexpr std::int64_t kChunkSize = 8LL << 20;

  // Reads DestinationPath, DestinationType and AccessToken (a missing one
  // fails naming it in single quotes; a path that is not text with
  // get_correct_path's error; a type without a display name with its code).
  // `refresher` fetches a fresh token when the service refuses the one held
  // (the factory gives the web service's GetTokenInfo); without it a refused
  // token fails the request. Sends nothing.
  explicit GoogleDestination(const DestinationParams& params, TokenRefresher refresher = {},
                             DriveRetryRules rules = {});

  // Nothing: the drive holds no connection.
  void connect() override {}
  void close_connection() override {}

  // Finds the item named folder_name directly under the root that is a
  // folder and not in the trash (the first the service lists).
  DriveFolder does_folder_exists(const std::string& folder_name);
  // The destination folder's id, after creating the folder under the root
  // when the lookup finds none.
  std::string create_destination_folder();

  // Stores path_to_backup + backup_name in the destination folder (created
  // when missing) under backup_name; a file of that name already stored
  // there gets the new content instead (the first one listed). Above
  // kResumableThreshold the resumable upload, resumed after a broken chunk;
  // a refused upload fails with "Google Drive error. <message>".
  void send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) override;
  // The stored size of the first file of that name (leading and trailing
  // "/" removed first); none stored fails with "a file <name> was not found",
  // as the one destination contract has it.
  long long get_uploaded_file_size(const std::string& path_to_file) override;
  // Every file of the destination folder whose name is bare, page after
  // page, in the service's order; empty when the folder does not exist
  // (which is not created). A reply without items fails with "'items'",
  // an item without id or fileSize with that name quoted, a fileSize that
  // is no number with "the fileSize '<text>' of '<name>' is not a number".
  std::vector<DriveFileEntry> get_files_from_destination();
  std::vector<std::string> get_file_names_placed_at_destination() override;
  // The id of the first file of that name, or none.
  std::optional<std::string> get_file_id_by_name(const std::string& file_name);
  // Deletes the first file of that name; none stored fails with "Google
  // Drive. Delete file failed. File <name> was not found".
  void delete_file(const std::string& file_name) override;
  bool is_file_exist(const std::string& file_name) override;
  // Streams the first file of that name (alt=media, accepted on exactly 200
  // and its listed size) into path_to + file_name through a temporary name;
  // none stored fails with "a file <name> was not found", any other reply
  // with "a file content was not downloaded", leaving no file.
  void download_file(const std::string& file_name, const std::string& path_to) override;
  // Stores a fresh test file from working_dir, deletes it there and locally.
  void test_destination(const std::string& working_dir) override;

  LoggerPtr logger;
  const DestinationParams params;
  const std::string destination_path;  // the folder's name; "" for the root
  const std::string destination_name;  // "Google Drive"
  std::string url;                     // the multipart upload address
  static constexpr const char* folder_mime_type = "application/vnd.google-apps.folder";

 private:
  // An API address: the root, then path_and_query.
  std::string api(const std::string& path_and_query) const;
  TransferRequest request(const std::string& method, const std::string& address) const;
  // Sends through the drive rules with the bearer token.
  TransferResult send(const std::function<TransferRequest()>& make);
  // The folder files go to: its id, "root", or none when it does not exist
  // (and create is false).
  std::optional<std::string> parent_folder(bool create);
  std::vector<DriveFileEntry> list_folder(const std::string& parent);
  std::optional<DriveFileEntry> first_named(const std::vector<DriveFileEntry>& files, const std::string& name);
  // The reply's body as JSON; else fails with "Google Drive error. The
  // <what> reply (status <n>) is not JSON".
  Map reply_body(const TransferResult& reply, const std::string& what) const;
  [[noreturn]] void fail_with_reply(const TransferResult& reply);
  void upload_multipart(int fd, std::int64_t size, const Map& metadata, const std::optional<std::string>& replace);
  void upload_resumable(int fd, std::int64_t size, const Map& metadata, const std::optional<std::string>& replace);
  void info(const std::string& text);

  Endpoint root_;
  DriveSession session_;
};

}  // namespace korvex
