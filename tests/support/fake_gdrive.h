// A fake Google Drive on FakeDrive, faithful to the documented REST API in
// what the agent and its tests use:
//  - v3 files.list (GET /drive/v3/files: q, pageSize, pageToken, fields) and
//    v2 files.list (GET /drive/v2/files: q, maxResults, pageToken) with the
//    query subset: conditions joined by "and", parentheses, `'<id>' in
//    parents` ('root' the alias of the drive's root), name (v3) or title
//    (v2) with =, != and contains, mimeType with = and !=, trashed with = and
//    !=; strings in single quotes with \' and \\ escapes; anything else is
//    400 "Invalid Value". Trashed items are listed unless the query leaves
//    them out. Pages follow nextPageToken.
//  - files.create of metadata (POST /drive/v3/files, fields), files.get
//    (GET /drive/v3/files/<id>, alt=media with Range and 206; 403 for a
//    folder), DELETE of v3 and v2 (204; 404 for an unknown id);
//  - uploads (POST /upload/drive/v3/files, PATCH /upload/drive/v3/files/<id>)
//    of uploadType media, multipart (multipart/related and multipart/form-
//    data: metadata part, then media part) and resumable: the session URI
//    in Location needs no token; PUT chunks with Content-Range "bytes
//    a-b/total", every chunk but the last a multiple of 256 KiB; 308 with
//    Range until the last; "bytes */total" asks the state; a session that
//    ended answers 404. A connection dropped mid-chunk keeps the chunk's
//    bytes received, rounded down to 256 KiB.
//  - every call but a session's chunks needs a minted, unexpired bearer token
//    (else 401 with an UNAUTHENTICATED error body); errors in Google's form
//    {"error": {"code", "message", "errors": [{"domain", "reason",
//    "message"}], "status"}}.
#pragma once

#include <map>
#include <string>

#include "support/fake_drive.h"

namespace korvex::test {

class FakeGoogleDrive : public FakeDrive {
 public:
  static constexpr const char* kFolderType = "application/vnd.google-apps.folder";
  static constexpr long long kChunkUnit = 256 << 10;

  FakeGoogleDrive();

 protected:
  void routes() override;
  std::string error_body(int status, const std::string& reason, const std::string& message) const override;
  void unauthorized_headers(httplib::Response& res) const override;
  Json item_json(const DriveItem& item) const override;
  void provider_reset() override;

 private:
  struct Session {
    std::string target;  // the file an update replaces; "" for a new file
    Json metadata;
    std::string media_type;
    long long total = -1;  // -1 while unknown
    long long received = 0;
    std::string file;
    int epoch = 0;
  };

  void list(Call& call, int version);
  void create_folder(Call& call);
  void get(Call& call);
  void remove_item(Call& call);
  void upload(Call& call, const std::string& target);
  void put_chunk(Call& call);
  // Stores a new file or replaces `target`'s content; answers the resource.
  void finish_upload(Call& call, const std::string& target, const Json& metadata, const std::string& media_type,
                     const std::string& file);
  Json v3_json(const DriveItem& item) const;
  Json v2_json(const DriveItem& item) const;

  std::map<std::string, Session> sessions_;
};

}  // namespace korvex::test
