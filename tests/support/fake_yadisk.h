// A fake Yandex Disk REST API v1 on FakeDrive, faithful to the documented API
// in what the agent and its tests use. Every API path lies under /v1/disk/;
// a resource is named by the query value `path` ("disk:/a/b", "/a/b" or
// "a/b"), matched exactly, segment by segment:
//  - GET resources?path=[&limit=&offset=]: the Resource (name, path, type
//    "dir"/"file", created, modified, resource_id; a file's size and
//    mime_type); a folder's items under "_embedded" {items, limit (20 by
//    default; the page size a test sets caps it), offset, total, path,
//    sort}; 404 DiskNotFoundError;
//  - PUT resources?path=: makes a folder (201 with a Link); 409
//    DiskPathPointsToExistentDirectoryError when it exists,
//    DiskResourceAlreadyExistsError when a file does, DiskPathDoesntExistsError
//    when its parent is missing;
//  - GET resources/upload?path=&overwrite=: a Link {operation_id, href,
//    method "PUT", templated} whose href is on the second listener; 409
//    DiskPathDoesntExistsError (no parent folder), DiskResourceAlreadyExistsError
//    (a file there without overwrite=true);
//  - PUT of the file to that href, without a token: 201, or 202 when a test
//    makes uploads asynchronous (the file lands when its operation
//    succeeds); 507 InsufficientStorageError above the quota a test sets;
//    413 above the size cap; a connection dropped mid-body stores nothing;
//    each href takes one upload;
//  - GET resources/download?path=: a Link to the second listener, which
//    answers 302 to the content (Range answered with 206);
//  - DELETE resources?path=&permanently=: 204 (to the trash unless
//    permanently=true), or 202 with a Link to its operation when a test makes
//    deletions asynchronous; 404 DiskNotFoundError;
//  - GET operations/<id>: {"status": "in-progress"} for the polls a test
//    sets, then the operation's work is done and "success";
//  - every API call needs "Authorization: OAuth <minted token>", else 401
//    UnauthorizedError; errors are {"message", "description", "error"}.
// The control call POST /_control/disk takes {"quotaBytes" (-1: none),
// "asyncUploads", "asyncDeletes" (booleans), "pollsBeforeDone"}.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_drive.h"

namespace korvex::test {

class FakeYandexDisk : public FakeDrive {
 public:
  FakeYandexDisk();
  // The API root the agent is given: root() + "/v1".
  std::string api_root() const { return root() + "/v1"; }

 protected:
  void routes() override;
  std::string error_body(int status, const std::string& reason, const std::string& message) const override;
  std::string auth_scheme() const override { return "OAuth"; }
  Json item_json(const DriveItem& item) const override;
  std::optional<Json> provider_control(const std::string& method, const std::string& path, const Json& body) override;
  void provider_reset() override;
  std::string new_id() override { return "r" + std::to_string(next_id_++); }

 private:
  // Work that lands when its operation succeeds.
  struct Operation {
    int polls_left = 0;
    std::string status = "in-progress";
    std::function<void()> done;  // runs with mutex_ held
  };
  struct UploadTarget {
    std::string parent;
    std::string name;
    bool used = false;
    int epoch = 0;
  };

  // The segments of a `path` value, or none (a 400 is set) for "." or "..".
  std::optional<std::vector<std::string>> segments_of(Call& call);
  DriveItem* child_named(const std::string& parent, const std::string& name);
  // The item of the whole path, or nullptr.
  DriveItem* resolve(const std::vector<std::string>& segments, size_t count);
  std::string path_of(const DriveItem& item) const;
  Json link(const std::string& href, const std::string& method) const;
  // A new operation: in progress for the set polls, then `done`.
  std::string start_operation(std::function<void()> done);

  void metadata(Call& call);
  void create_folder(Call& call);
  void upload_link(Call& call);
  void upload(Call& call);
  void download_link(Call& call);
  void download_redirect(Call& call);
  void download(Call& call);
  void remove_resource(Call& call);
  void operation(Call& call);
  long long used_bytes();

  std::map<std::string, UploadTarget> targets_;
  std::map<std::string, Operation> operations_;
  long long quota_ = -1;
  bool async_uploads_ = false;
  bool async_deletes_ = false;
  int polls_before_done_ = 1;
  long long next_id_ = 1;
};

}  // namespace korvex::test
