// A fake Dropbox API v2 on FakeDrive, faithful to the documented API in what
// the agent and its tests use. The RPC host is the API listener, the
// content host the second one; both answer under /2/:
//  - RPC calls (POST, JSON body of Content-Type application/json):
//    users/get_current_account (body "null" or none), files/list_folder
//    {"path", "limit"} and files/list_folder/continue {"cursor"} (pages of
//    the service's size or "limit", linked by cursor while has_more),
//    files/delete_v2 {"path"} ({"metadata"}; a folder goes with all below);
//  - content calls (POST, argument in the Dropbox-API-Arg header, which must
//    be printable ASCII JSON): files/upload {"path", "mode": add | overwrite
//    | {"update": rev}} with the bytes as body of Content-Type
//    application/octet-stream; files/download {"path"} (no body type; the
//    content with its metadata in Dropbox-API-Result, Range served with 206);
//    files/upload_session/start {"close"}, append_v2 {"cursor":
//    {"session_id", "offset"}, "close"} and finish {"cursor", "commit"}, the
//    offset checked against the bytes held (409 incorrect_offset with
//    correct_offset); a connection dropped mid-append keeps the bytes that
//    arrived. A single request carries at most the size cap (150 MiB unless a
//    test sets another), else 409 payload_too_large;
//  - paths: "" is the root (only where a folder is listed), every other path
//    starts with "/"; the root given as "/" to a listing is a 400; a path
//    with an empty, "." or ".." segment or a trailing "/" is 409
//    malformed_path; names are matched without case and keep the case they
//    were stored with; an upload makes the folders its path needs;
//  - 400 answers are plain text ("Error in call to API function "<route>":
//    ..."): a malformed argument, a wrong Content-Type, a missing or
//    non-ASCII Dropbox-API-Arg; endpoint errors are 409 with error_summary,
//    the tagged error and, where a fault gives a message, user_message;
//    401 invalid_access_token without a minted, unexpired bearer token; 429
//    and 503 come from the base's faults with Retry-After. A fault of status
//    409 takes its reason as the error's tags ("path/conflict/file").
//  - control "quota" {"bytes": n} (-1: none): an upload that would hold more
//    fails with the endpoint's insufficient_space error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_drive.h"

namespace korvex::test {

class FakeDropbox : public FakeDrive {
 public:
  static constexpr long long kRequestCap = 150LL << 20;
  static constexpr int kPageSize = 2000;

  FakeDropbox();
  // The roots the agent is given: root() + "/2", content_root() + "/2".
  std::string api_root() const { return root() + "/2"; }
  std::string api_content_root() const { return content_root() + "/2"; }
  // Sets the space the account holds in all (-1: no limit).
  void set_quota(long long bytes);

 protected:
  void routes() override;
  std::string error_body(int status, const std::string& reason, const std::string& message) const override;
  Json item_json(const DriveItem& item) const override;
  std::optional<Json> provider_control(const std::string& method, const std::string& path, const Json& body) override;
  void provider_reset() override;
  std::string new_id() override;

 private:
  struct Session {
    std::string file;
    long long received = 0;
    bool closed = false;
    int epoch = 0;
  };
  // A path of an argument taken apart: its segments from the root, or a
  // failure already answered.
  struct Path {
    std::vector<std::string> segments;
  };
  enum class Body { Json, Upload, Download };

  // The argument of a call (its JSON body, or its Dropbox-API-Arg header),
  // or none after a 400 answered.
  std::optional<Json> argument(Call& call, const std::string& route, Body body);
  void bad_request(Call& call, const std::string& route, const std::string& detail) const;
  // A 409 of `error` (a tagged union) with its summary made of `tags`.
  void endpoint_error(Call& call, const std::string& summary, const Json& error) const;
  // The path member `key` of an argument; `root_allowed` for listings.
  // None after an answer (400 or 409 under `tag`).
  std::optional<Path> path_of(Call& call, const std::string& route, const Json& arg, const std::string& key,
                              bool root_allowed, const std::string& tag);
  DriveItem* resolve(const Path& path);
  DriveItem* child_named(const std::string& parent, const std::string& name);
  std::string path_display(const DriveItem& item) const;
  long long used_bytes();
  // A scratch file holding the call's body (empty when it had none).
  std::string body_copy(const Call& call);

  void current_account(Call& call);
  void list_folder(Call& call);
  void list_continue(Call& call);
  void list_page(Call& call, const DriveItem& folder, size_t offset, size_t limit);
  void delete_v2(Call& call);
  void upload(Call& call);
  void download(Call& call);
  void session_start(Call& call);
  void session_append(Call& call);
  void session_finish(Call& call);
  // Stores the file `file` of `size` bytes at `path` in `mode`; answers the
  // metadata or the write error. `upload_shape`: files/upload nests the
  // write failure under "reason", finish under "path".
  void store(Call& call, const Path& path, const Json& mode, const std::string& file, long long size,
             bool upload_shape);
  // Checks a session cursor and appends the call's body; false after an answer.
  bool append_to(Call& call, const Json& cursor, bool finishing);

  std::map<std::string, Session> sessions_;
  long long quota_ = -1;
  long long next_id_ = 1;
};

}  // namespace korvex::test
