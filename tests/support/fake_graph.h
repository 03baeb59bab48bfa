// A fake Microsoft Graph v1.0 OneDrive on FakeDrive, faithful to the
// documented API in what the agent and its tests use. Every API path lies
// under /v1.0/me/drive/:
//  - items addressed by id (items/<id>, "root" the root's alias) or by path
//    from an item (root:/a/b, items/<id>:/name, with or without the trailing
//    colon), each segment percent-decoded, names matched without case;
//    an action follows the address ("/children", ":/content", ...);
//  - GET of an item (a driveItem: id, name, size, parentReference, file or
//    folder, @microsoft.graph.downloadUrl); 404 itemNotFound;
//  - GET .../children with $top (1..999) and $skiptoken pages linked by
//    @odata.nextLink;
//  - POST .../children of a folder record {"name", "folder": {},
//    "@microsoft.graph.conflictBehavior": rename | fail (the default) |
//    replace}: 201; 409 nameAlreadyExists; 400 invalidRequest for a name
//    holding / \ : * ? " < > | or a record without the folder facet;
//  - PUT .../<name>:/content, the simple upload (201 new, 200 replaced), 413
//    above the size cap (4 MiB unless a test sets another);
//  - POST .../<name>:/createUploadSession {"item":
//    {"@microsoft.graph.conflictBehavior"}}: an uploadUrl on the second
//    listener, which refuses an Authorization header (401). PUT fragments
//    with Content-Range "bytes a-b/total", each a multiple of 320 KiB but the
//    last and under 60 MiB, in order (else 416 invalidRange): 202 with
//    nextExpectedRanges until the last, then 201/200 with the item. GET
//    tells the session's state, DELETE cancels it (204); an ended session
//    answers 404. A connection dropped mid-fragment keeps its whole 320 KiB
//    units.
//  - GET .../content: 302 to a pre-authenticated address on the second
//    listener, which refuses an Authorization header (400) and serves Range
//    with 206;
//  - DELETE of an item: 204; 404 itemNotFound;
//  - every API call needs a minted, unexpired bearer token, else 401
//    InvalidAuthenticationToken; errors in Graph's form {"error": {"code",
//    "message", "innerError"}}.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_drive.h"

namespace korvex::test {

class FakeGraph : public FakeDrive {
 public:
  static constexpr long long kFragmentUnit = 320 << 10;
  static constexpr long long kFragmentLimit = 60LL << 20;
  static constexpr long long kSimpleUploadCap = 4LL << 20;

  FakeGraph();
  // The API root the agent is given: root() + "/v1.0".
  std::string graph_root() const { return root() + "/v1.0"; }

 protected:
  void routes() override;
  std::string error_body(int status, const std::string& reason, const std::string& message) const override;
  void unauthorized_headers(httplib::Response& res) const override;
  Json item_json(const DriveItem& item) const override;
  void provider_reset() override;
  std::string new_id() override;

 private:
  // An API address taken apart.
  struct Address {
    std::string base;                   // an item id
    std::vector<std::string> segments;  // the path from it, decoded
    std::string action;                 // "", "children", "content", "createUploadSession"
  };
  struct Session {
    std::string parent;
    std::string name;
    std::string conflict;
    long long total = -1;
    long long received = 0;
    std::string file;
    int epoch = 0;
  };

  void api(Call& call);
  // The address of the request, or a 400 already set.
  std::optional<Address> address_of(Call& call);
  // The item the whole address names, or nullptr.
  DriveItem* resolve(const Address& address, size_t segments);
  DriveItem* child_named(const std::string& parent, const std::string& name);
  void list_children(Call& call, const DriveItem& folder);
  void create_folder(Call& call, const DriveItem& parent);
  void put_simple(Call& call, const Address& address);
  void create_session(Call& call, const Address& address);
  void fragment(Call& call);
  void session_state(Call& call);
  void cancel_session(Call& call);
  void download(Call& call);
  // Stores `file` as `name` in `parent` under the conflict behaviour;
  // answers the item (201 new, 200 replaced) or the error.
  void store_file(Call& call, const std::string& parent, const std::string& name, const std::string& conflict,
                  const std::string& file);
  // A free name for `name` in `parent`: "name 1.ext", "name 2.ext"...
  std::string free_name(const std::string& parent, const std::string& name);
  Json session_json(const Session& session) const;

  std::map<std::string, Session> sessions_;
  long long next_id_ = 1;
};

}  // namespace korvex::test
