// OneDriveDestination: backup files in one folder of the user's OneDrive,
// reached through Microsoft Graph v1.0 (also the OneDrive for Business class,
// which is this driver under its own type).
//
// Requests go to the Graph root of the installation setting OneDriveApiRoot
// (default https://graph.microsoft.com/v1.0) with the bearer token of
// AccessToken, under the drive rules of cloud_drive.h: a refused token is
// renewed once through the factory's token path, 429 and 503 are retried
// after their Retry-After. Paths go out one percent-encoded segment at a
// time; no token reaches a failure text, the log, an upload session's address
// or a download's redirect target.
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

class OneDriveDestination : public DestinationDriver {
 public:
  // Files above this size go through an upload session, in fragments of
  // kFragmentSize (a multiple of 320 KiB, under 60 MiB); smaller ones in one
  // PUT.
  static constexpr std::int64_t kSessionThreshold = 4LL << 20;
  static constexpr std::int64_t kFragmentUnit = 320LL << 10;
  static constexpr std::int64_t kFragmentSize = 32 * kFragmentUnit;  // 10 MiB

  // Reads DestinationPath, DestinationType and AccessToken (a missing one
  // fails naming it in single quotes; a path that is not text with
  // get_correct_path's error; a folder path with a "." or ".." segment, an
  // empty one or a control character with "'<segment>' is not a folder
  // name"; a type without a display name with its code). `refresher`
  // fetches a fresh token when Graph refuses the one held. Sends nothing.
  explicit OneDriveDestination(const DestinationParams& params, TokenRefresher refresher = {},
                               DriveRetryRules rules = {});

  // Nothing: the drive holds no connection.
  void connect() override {}
  void close_connection() override {}

  // The drive item at `item`, a path from the drive root ("/" at its ends
  // ignored; "" the root itself), or none when Graph answers 404. Any other
  // refusal fails with "<display name> error. <Graph's message>", a reply
  // that is no JSON object with an id fails too.
  std::optional<Map> get_item(const std::string& item);
  // The destination folder's item id. A missing folder (404) is created
  // level by level under the drive root; a refused creation fails with "Bad
  // request was received creating folder for one drive destination".
  std::string create_folder();

  // Stores path_to_backup + backup_name in the destination folder (created
  // when missing), replacing a file of that name: one PUT up to
  // kSessionThreshold, else an upload session resumed after a broken
  // fragment. A refused upload fails with "Bad request result code <status>
  // was received sending backup to one drive destination".
  void send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) override;
  // The stored size; a name not stored fails with "Bad request result code
  // was received getting a backup size at one drive destination".
  long long get_uploaded_file_size(const std::string& file_name) override;
  // The bare names in the destination folder, page after page; empty when
  // the folder does not exist. A refused listing fails; a page without
  // `value` fails with "'value'".
  std::vector<std::string> get_file_names_placed_at_destination() override;
  // Deletes by the folder's id or by path; a refusal fails with "<display
  // name>. Request failed, deleting a test file: <Graph's message>".
  void delete_file(const std::string& file_name) override;
  bool is_file_exist(const std::string& file_name) override;
  // Fetches the file through the redirect Graph answers /content with (the
  // token never goes to the redirect's host) into path_to + file_name
  // through a temporary name: accepted on exactly 200 and the stored size.
  // A name not stored fails with "a file was not found", any other reply with
  // "a file content was not downloaded", leaving no file.
  void download_file(const std::string& file_name, const std::string& path_to) override;
  // Stores a fresh test file from working_dir, deletes it there and locally.
  void test_destination(const std::string& working_dir) override;

  LoggerPtr logger;
  const DestinationParams params;
  const std::string url;               // the Graph root, no trailing "/"
  const std::string destination_path;  // "a/b"; "" for the drive root
  const std::string destination_name;  // "One Drive", "One Drive for Business"
  std::optional<std::string> parent_folder_id;  // set by an upload's folder step

 private:
  TransferRequest request(const std::string& method, const std::string& address) const;
  TransferResult send(const std::function<TransferRequest()>& make, bool authorised = true);
  // "/me/drive/root:/<encoded path>" of a path from the drive root.
  std::string path_address(const std::string& path) const;
  // The path from the drive root of a file in the destination folder.
  std::string file_path(const std::string& file_name) const;
  // The item of a stored file of exactly that name (Graph matches names
  // without case), or none.
  std::optional<Map> file_item(const std::string& file_name);
  Map reply_body(const TransferResult& reply, const std::string& what) const;
  // Graph's error message of a refused reply ("status <n>" when it has none).
  std::string error_message(const TransferResult& reply) const;
  [[noreturn]] void fail_with_reply(const TransferResult& reply) const;
  [[noreturn]] void fail_upload(long status) const;
  void upload_in_session(int fd, std::int64_t size, const std::string& parent, const std::string& name);
  void info(const std::string& text);

  Endpoint root_;
  DriveSession session_;
};

}  // namespace korvex
