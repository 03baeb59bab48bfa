// A small client of the Dropbox API v2: the operations the Dropbox
// destination uses, on the RPC host (JSON bodies) and the content host
// (arguments in the Dropbox-API-Arg header as ASCII-only JSON, file bytes
// in the body), with the bearer token the destination was built with.
//
// The roots are the installation settings DropboxApiRoot (default
// https://api.dropboxapi.com/2) and DropboxContentRoot (default
// https://content.dropboxapi.com/2). Requests follow the drive rules of
// cloud_drive.h, less the token renewal: the token comes from the
// destination's settings and has no source to be renewed from, so a 401
// fails naming the destination. No token reaches a failure text or the log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "definitions/error.h"
#include "definitions/values.h"
#include "destinations/cloud_drive.h"

namespace korvex {

// An endpoint error of the API (a 409 answer): its summary
// ("path/insufficient_space/..."), its error object, and the user message
// when the answer carries one. The text is "Dropbox <route> failed: " and
// the user message, else the summary.
class DropboxEndpointError : public Error {
 public:
  DropboxEndpointError(std::string route, std::string summary, Map error, std::string user_message);
  const std::string& route() const { return route_; }
  const std::string& summary() const { return summary_; }
  const Map& error() const { return error_; }
  const std::string& user_message() const { return user_message_; }
  // The error's own tag (".tag"), "" when it has none.
  std::string tag() const;
  // Whether it is the `path` error of an upload whose write failure is
  // insufficient_space (files/upload puts the failure under "reason",
  // upload_session/finish under "path").
  bool is_path_insufficient_space() const;

 private:
  std::string route_;
  std::string summary_;
  Map error_;
  std::string user_message_;
};

// One page of a folder listing.
struct DropboxListing {
  std::vector<Map> entries;
  bool has_more = false;
  std::string cursor;
};

class DropboxClient {
 public:
  // Files up to this size go in one files/upload request; larger ones
  // through an upload session in chunks of kChunkSize (a multiple of 4 MiB,
  // under the service's 150 MB a request).
  static constexpr std::int64_t kSessionThreshold = 32LL << 20;
  static constexpr std::int64_t kChunkSize = 16LL << 20;
  // Broken or misplaced chunks in a row before a session upload fails.
  static constexpr int kChunkTries = 3;

  // `token` as stored (none: every request is refused by the service);
  // `who` names the destination in the 401 text ("Dropbox destination 9").
  // Reads the roots; sends nothing.
  DropboxClient(std::optional<std::string> token, std::string who, DriveRetryRules rules = {});

  // users/get_current_account; the account is not read.
  void get_current_account();
  // Stores `size` bytes of `fd` at `path` with mode overwrite: files/upload
  // up to kSessionThreshold, else an upload session. An endpoint error
  // raises DropboxEndpointError.
  void upload(int fd, std::int64_t size, const std::string& path);
  DropboxListing list_folder(const std::string& path);
  DropboxListing list_folder_continue(const std::string& cursor);
  void delete_v2(const std::string& path);
  // files/download of `path` into dir + name through a temporary name.
  void download(const std::string& path, const std::string& dir, const std::string& name);

 private:
  // An RPC call: POST <api root>/<route> with the JSON argument; the
  // reply's JSON.
  Map rpc(const std::string& route, const Map& argument);
  // A content request to <content root>/<route> with the argument header.
  TransferRequest content_request(const std::string& route, const Map& argument) const;
  TransferResult send(const std::function<TransferRequest()>& make,
                      const std::function<TransferResult(const TransferRequest&)>& perform = perform_transfer);
  // Raises the failure of a reply outside 2xx.
  [[noreturn]] void fail(const std::string& route, const TransferResult& reply, const std::string& body) const;
  Map reply_json(const std::string& route, const std::string& body) const;
  void upload_in_session(int fd, std::int64_t size, const std::string& path);

  std::optional<std::string> token_;
  std::string who_;
  Endpoint api_;
  Endpoint content_;
  DriveSession session_;
};

// The argument of a content request as the Dropbox-API-Arg header carries
// it: JSON with every character outside printable ASCII as \uXXXX (0x7F
// too). Fails on text that is not UTF-8.
std::string dropbox_api_arg(const Map& argument);

}  // namespace korvex
