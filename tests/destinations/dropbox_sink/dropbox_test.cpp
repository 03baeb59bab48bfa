// The Dropbox destination against the fake Dropbox in this process: the
// forms of its paths and arguments, the token check, paging, the upload
// error rules, the upload session and its recovery, retries, the failure
// texts, the destination test through the factory, and what the fake
// refuses as the service does.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "destinations/destination/destination.h"
#include "destinations/dropbox_sink/dropbox_destination.h"
#include "support/cloud_env.h"
#include "support/fake_dropbox.h"
#include "support/fresh_state.h"
#include "support/log_file.h"
#include "support/random_data.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

FakeDropbox* g_dropbox = nullptr;
FakeDropbox& dropbox() { return *g_dropbox; }

// The fake starts before any code reads the installation settings.
class DropboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dropbox_ = std::make_unique<FakeDropbox>();
    g_dropbox = dropbox_.get();
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "DropboxApiRoot=" << dropbox_->api_root() << "\nDropboxContentRoot=" << dropbox_->api_content_root()
        << "\n";
  }
  void TearDown() override { dropbox_.reset(); }

 private:
  std::unique_ptr<FakeDropbox> dropbox_;
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DropboxEnvironment);

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

DriveFault fault(const std::string& method, const std::string& path, int status, const std::string& reason = "",
                 const std::string& message = "") {
  DriveFault f;
  f.method = method;
  f.path = path;
  f.status = status;
  f.reason = reason;
  f.message = message;
  return f;
}

// The argument a request carried: its Dropbox-API-Arg, else its body.
std::string argument_of(const DriveRequest& r) { return r.header("Dropbox-API-Arg").value_or(r.body); }

class DropboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir(true);
    dropbox().reset();
    token = dropbox().mint_token("sl.test-token");
    out = temp_root() + "out/";
    in = temp_root() + "in/";
    for (const std::string& dir : {out, in}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
  }

  DestinationParams settings(const Map& path, const Map& access_token) const {
    return {{"DestinationId", 4}, {"DestinationType", 4}, {"DestinationPath", path}, {"AccessToken", access_token}};
  }
  // A destination whose waits are recorded instead of slept.
  std::unique_ptr<DropBoxDestination> at(const Map& path, const Map& access_token) {
    DriveRetryRules rules;
    rules.wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    return std::make_unique<DropBoxDestination>(settings(path, access_token), rules);
  }
  std::unique_ptr<DropBoxDestination> at(const Map& path) { return at(path, token); }
  void write(const std::string& name, const std::string& data) { write_file(out + name, data); }
  // The requests to the fake, as "<path> <argument>".
  std::vector<std::string> calls() {
    std::vector<std::string> list;
    for (const DriveRequest& r : dropbox().requests()) list.push_back(r.path + " " + argument_of(r));
    return list;
  }
  std::vector<Json> items_named(const std::string& name) {
    std::vector<Json> found;
    for (const Json& item : dropbox().items()) {
      if (item.at("name") == name) found.push_back(item);
    }
    return found;
  }

  std::string token;
  std::string out;
  std::string in;
  std::vector<std::chrono::milliseconds> waits;
};

// Each setting of the folder: where a file goes, and the form the listing
// sends (the root as "", a folder without its trailing "/").
TEST_F(DropboxTest, FolderPathsReachTheServiceInItsForms) {
  struct Case {
    Map path;
    std::string folder;  // destination_path
    std::string listed;  // the listing's path
  };
  const std::vector<Case> cases = {
      {"", "/", ""},
      {"   ", "/", ""},
      {"/", "/", ""},
      {"///", "/", ""},
      {"Backups/Daily", "/Backups/Daily/", "/Backups/Daily"},
      {"/Backups/Daily/", "/Backups/Daily/", "/Backups/Daily"},
      {"//Backups/Daily//", "/Backups/Daily/", "/Backups/Daily"},
      {" Kopie 1 ", "/ Kopie 1 /", "/ Kopie 1 "},
  };
  write("sales.zip", "sales");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.dump());
    dropbox().reset();
    token = dropbox().mint_token("sl.test-token");
    auto d = at(c.path);
    EXPECT_EQ(d->destination_path, c.folder);
    d->send_backup_to_destination(out, "sales.zip");
    EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"sales.zip"});
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "/2/files/upload {\"path\": \"" + c.folder + "sales.zip\", \"mode\": \"overwrite\"}",
                           "/2/files/list_folder {\"path\": \"" + c.listed + "\"}"}));
    const std::vector<DriveRequest> sent = dropbox().requests();
    EXPECT_EQ(sent[0].listener, "content");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(sent[1].listener, "api");
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
    for (const DriveRequest& r : sent) EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  }
  EXPECT_EQ(error_of([] { DropBoxDestination({{"DestinationPath", 5}, {"AccessToken", "t"}}); }),
            "Failed to get correct path. Path 5 is not a string");
}

// A missing or blank token fails connect before any request; a token with
// blanks around it is sent as stored; a refused or expired token fails
// naming the destination, with no way to renew it.
TEST_F(DropboxTest, TokenIsCheckedBeforeAnyRequestAndNeverRenewed) {
  const std::string no_token = "ERROR: Looks like you didn't add your access token.";
  for (const Map& value : {Map(nullptr), Map(""), Map(" \t ")}) {
    SCOPED_TRACE(value.dump());
    auto d = at("/kx", value);
    EXPECT_EQ(error_of([&] { d->connect(); }), no_token);
    EXPECT_TRUE(dropbox().requests().empty());
  }
  EXPECT_EQ(error_records(no_token), 3u);

  // A line break would add header lines of the token's own: refused unsent.
  EXPECT_EQ(error_of([&] { at("/kx", "sl.a\r\nX-Injected: 1")->connect(); }),
            "the access token of Dropbox destination 4 holds a line break");
  EXPECT_TRUE(dropbox().requests().empty());

  auto padded = at("/kx", " sl.padded ");
  EXPECT_TRUE(error_of([&] { padded->connect(); }).has_value());
  ASSERT_EQ(calls(), std::vector<std::string>{"/2/users/get_current_account null"});

  dropbox().clear_requests();
  at("/kx")->connect();
  EXPECT_EQ(dropbox().requests().at(0).header("Content-Type"), "application/json");

  const std::string refused = "Dropbox refused the access token of Dropbox destination 4 (";
  const std::string tail = "); the token comes from the destination's settings and cannot be renewed here: add a "
                           "new one there";
  EXPECT_EQ(error_of([&] { at("/kx", "sl.never-issued")->connect(); }), refused + "invalid_access_token/..." + tail);
  dropbox().inject(fault("POST", "/2/files/list_folder", 401, "expired_access_token"));
  EXPECT_EQ(error_of([&] { at("/kx")->is_file_exist("a.zip"); }), refused + "expired_access_token/..." + tail);
  EXPECT_EQ(log_text().find("sl.test-token"), std::string::npos);
}

// The content calls carry their argument as ASCII-only JSON: a name with
// "é" (and a DEL) goes as \u escapes, and is stored, listed and fetched
// under its own name.
TEST_F(DropboxTest, ApiArgumentIsAsciiOnlyJson) {
  const std::string name = "caf\xc3\xa9 \x7f.zip";
  write(name, "accented");
  auto d = at("/Kopie");
  d->send_backup_to_destination(out, name);
  EXPECT_EQ(argument_of(dropbox().requests().at(0)),
            R"({"path": "/Kopie/caf\u00e9 \u007f.zip", "mode": "overwrite"})");
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{name});
  dropbox().clear_requests();
  d->download_file(name, in);
  EXPECT_EQ(read_file(in + name), "accented");
  EXPECT_EQ(argument_of(dropbox().requests().at(0)), R"({"path": "/Kopie/caf\u00e9 \u007f.zip"})");
  EXPECT_FALSE(dropbox().requests().at(0).header("Content-Type").has_value());
  // Not UTF-8: refused before any request.
  dropbox().clear_requests();
  write("bad\xff.zip", "x");
  EXPECT_TRUE(error_of([&] { d->send_backup_to_destination(out, "bad\xff.zip"); }).has_value());
  EXPECT_TRUE(dropbox().requests().empty());
}

// Three pages: two continue requests, each with the cursor of the page
// before; entries in the order received, sub-folders among them; names that
// are not bare skipped. Size and existence take exact names only.
TEST_F(DropboxTest, ListingFollowsEveryPage) {
  dropbox().set_page_size(2);
  const Json folder = dropbox().add_item({{"name", "Backups"}, {"folder", true}});
  for (const char* name : {"a.zip", "b.zip", "c.zip", "d.zip"}) {
    dropbox().add_item({{"name", name}, {"parent", folder.at("id")}, {"content", std::string(name) + "!"}});
  }
  dropbox().add_item({{"name", "sub"}, {"parent", folder.at("id")}, {"folder", true}});
  dropbox().add_item({{"name", "bad\nname"}, {"parent", folder.at("id")}, {"content", "x"}});
  auto d = at("/backups");
  EXPECT_EQ(d->get_file_names_placed_at_destination(),
            (std::vector<std::string>{"a.zip", "b.zip", "c.zip", "d.zip", "sub"}));
  const std::vector<DriveRequest> sent = dropbox().requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/2/files/list_folder");
  EXPECT_EQ(sent[0].body, R"({"path": "/backups"})");
  for (size_t page = 1; page < 3; ++page) {
    EXPECT_EQ(sent[page].path, "/2/files/list_folder/continue");
    // The page before's own cursor, read from the fake's answer.
    const std::string cursor = Json::parse(sent[page].body).at("cursor");
    EXPECT_NE(cursor.find("." + std::to_string(2 * page) + "."), std::string::npos) << cursor;
  }
  EXPECT_NE(log_text().find("a listed file is skipped: 'bad?name' is not a bare file name"), std::string::npos);

  EXPECT_TRUE(d->is_file_exist("sub"));
  EXPECT_FALSE(d->is_file_exist("A.zip"));
  EXPECT_EQ(d->get_uploaded_file_size("c.zip"), 6);
  EXPECT_EQ(error_of([&] { d->get_uploaded_file_size("C.zip"); }), "a file C.zip was not found");
  EXPECT_EQ(error_of([&] { d->get_uploaded_file_size("sub"); }), "the listing gives no size for 'sub'");
}

// The upload error rules: a full account gives the fixed text (for one
// request and for a session), else the service's user message, else the
// error's own text; the last two are logged at warning level first.
TEST_F(DropboxTest, UploadErrorsFollowTheirRules) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string file;
    std::string text;
    bool warned;
  };
  const std::string no_space = "ERROR: Cannot back up; insufficient space.";
  write("small.zip", "small");
  write("large.zip", std::string(DropboxClient::kSessionThreshold + 1, 'L'));
  const std::vector<Case> cases = {
      {"full account", [] { dropbox().set_quota(3); }, "small.zip", no_space, false},
      {"full account, session", [] { dropbox().set_quota(1000); }, "large.zip", no_space, false},
      {"user message",
       [] {
         dropbox().inject(fault("POST", "/2/files/upload", 409, "path/disallowed_name",
                                "This file name is not allowed in Dropbox."));
       },
       "small.zip", "This file name is not allowed in Dropbox.", true},
      {"error text", [] { dropbox().inject(fault("POST", "/2/files/upload", 409, "path/conflict/file")); },
       "small.zip", "path/conflict/file/...", true},
      {"not an endpoint error", [] { dropbox().inject(fault("POST", "/2/files/upload", 500, "", "busy")); },
       "small.zip", "Dropbox answered 500 to files/upload: busy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dropbox().reset();
    token = dropbox().mint_token("sl.test-token");
    clear_log();
    c.setup();
    EXPECT_EQ(error_of([&] { at("/kx")->send_backup_to_destination(out, c.file); }), c.text);
    std::vector<std::string> warnings;
    for (const LogRecord& r : log_records(log_text())) {
      if (r.level == "WARNING") warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{c.text} : std::vector<std::string>{});
    EXPECT_EQ(error_records(c.text), 1u);
    EXPECT_TRUE(dropbox().items().empty());
  }
}

// 40 MB through an upload session, the first chunk's connection cut: the
// resent chunk is told the offset the session holds and the upload goes on
// from there; the content arrives whole, memory stays flat.
TEST_F(DropboxTest, FortyMegabytesRecoverFromAWrongOffsetInFlatMemory) {
  constexpr long long kSize = 40'000'000;
  write_random_file(out + "big.7z", kSize);
  const std::string hash = sha256_of_file(out + "big.7z");
  DriveFault drop;
  drop.method = "POST";
  drop.path = "/2/files/upload_session/append_v2";
  drop.drop_after_bytes = (3 << 20) + 1000;
  dropbox().inject(drop);
  const long before = peak_rss_kib();
  auto d = at("/big");
  d->send_backup_to_destination(out, "big.7z");
  d->download_file("big.7z", in);
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(peak_rss_kib() - before, 40L << 10);
  }
  EXPECT_EQ(items_named("big.7z").at(0).at("sha256"), hash);
  EXPECT_EQ(sha256_of_file(in + "big.7z"), hash);

  std::vector<std::string> session;
  std::string id;
  for (const DriveRequest& r : dropbox().requests()) {
    if (r.path.find("upload_session") == std::string::npos) continue;
    const Json arg = Json::parse(argument_of(r));
    if (arg.contains("cursor")) id = arg["cursor"]["session_id"].get<std::string>();
    session.push_back(r.path.substr(r.path.rfind('/') + 1) + " " +
                      (arg.contains("cursor") ? std::to_string(arg["cursor"]["offset"].get<long long>()) : "-") +
                      " " + std::to_string(r.body_size) + (r.dropped ? " dropped" : ""));
  }
  const long long chunk = DropboxClient::kChunkSize;
  const long long kept = (3 << 20) + 1000;
  EXPECT_EQ(session, (std::vector<std::string>{
                         "start - 0", "append_v2 0 " + std::to_string(kept) + " dropped",
                         "append_v2 0 " + std::to_string(chunk),  // told: incorrect_offset
                         "append_v2 " + std::to_string(kept) + " " + std::to_string(chunk),
                         "append_v2 " + std::to_string(kept + chunk) + " " + std::to_string(chunk),
                         "append_v2 " + std::to_string(kept + 2 * chunk) + " " +
                             std::to_string(kSize - kept - 2 * chunk),
                         "finish " + std::to_string(kSize) + " 0"}));
  const std::vector<DriveRequest> sent = dropbox().requests();
  for (const DriveRequest& r : sent) {
    if (r.path != "/2/files/upload_session/finish") continue;
    EXPECT_EQ(argument_of(r), "{\"cursor\": {\"session_id\": \"" + id +
                                  "\", \"offset\": 40000000}, \"commit\": {\"path\": \"/big/big.7z\", \"mode\": "
                                  "\"overwrite\", \"autorename\": false, \"mute\": false}}");
  }
  EXPECT_NE(log_text().find("the dropbox upload session holds " + std::to_string(kept) + " bytes"), std::string::npos);
}

// 429 and 503 wait their Retry-After (capped) and go again, three sends at
// most.
TEST_F(DropboxTest, BusyRepliesAreRetriedAfterTheirWait) {
  auto d = at("");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  DriveFault busy = fault("POST", "/2/files/list_folder", 429);
  busy.retry_after = 7;
  dropbox().inject(busy);
  EXPECT_TRUE(d->is_file_exist("a.zip"));
  DriveFault unavailable = fault("POST", "/2/files/upload", 503);
  unavailable.retry_after = 3600;
  dropbox().inject(unavailable);
  d->send_backup_to_destination(out, "a.zip");
  DriveFault down = fault("POST", "/2/files/delete_v2", 503, "", "Service Unavailable");
  down.times = 3;
  dropbox().inject(down);
  EXPECT_EQ(error_of([&] { d->delete_file("a.zip"); }), "Dropbox answered 503 to files/delete_v2: Service Unavailable");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{7s, 60s, 2s, 2s}));
  EXPECT_TRUE(d->is_file_exist("a.zip"));
}

// Every other failure text, and what each leaves behind.
TEST_F(DropboxTest, FailureTexts) {
  auto d = at("/kx");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  write_file(in + "a.zip", "kept");
  auto reply = [](const std::string& path, int status, const std::string& body) {
    DriveFault f = fault("POST", path, status);
    f.body = body;
    return f;
  };
  struct Case {
    const char* what;
    std::optional<DriveFault> fault;
    std::function<void()> call;
    std::string text;
  };
  const std::string listing = "/2/files/list_folder";
  const std::vector<Case> cases = {
      {"delete of a name not stored", {}, [&] { d->delete_file("b.zip"); },
       "Dropbox files/delete_v2 failed: path_lookup/not_found/..."},
      {"download of a name not stored", {}, [&] { d->download_file("b.zip", in); },
       "Dropbox files/download failed: path/not_found/..."},
      {"download cut short", reply("/2/files/download", 500, "oops"), [&] { d->download_file("a.zip", in); },
       "Dropbox answered 500 to files/download: oops"},
      {"folder missing", {}, [&] { at("/nowhere")->is_file_exist("a.zip"); },
       "Dropbox files/list_folder failed: path/not_found/..."},
      {"folder malformed", {}, [&] { at("/a//b")->get_file_names_placed_at_destination(); },
       "Dropbox files/list_folder failed: path/malformed_path/..."},
      {"listing not JSON", reply(listing, 200, "<html>busy</html>"), [&] { d->get_file_names_placed_at_destination(); },
       "the Dropbox files/list_folder reply is not valid JSON (at byte 1)"},
      {"listing without has_more", reply(listing, 200, R"({"entries": [], "cursor": "c"})"),
       [&] { d->get_file_names_placed_at_destination(); },
       "the Dropbox files/list_folder reply has no 'has_more'"},
      {"entry without name", reply(listing, 200, R"({"entries": [{".tag": "file"}], "cursor": "c", "has_more": false})"),
       [&] { d->get_file_names_placed_at_destination(); }, "'name'"},
      {"cursor named again",
       reply("/2/files/list_folder/continue", 200, R"({"entries": [], "cursor": "same", "has_more": true})"),
       [&] {
         dropbox().inject(reply(listing, 200, R"({"entries": [], "cursor": "same", "has_more": true})"));
         d->get_file_names_placed_at_destination();
       },
       "the Dropbox listing failed: the service named the marker of an earlier page again"},
      {"account refused", reply("/2/users/get_current_account", 400, "Error in call to API function \"x\": bad"),
       [&] { d->connect(); }, "Dropbox answered 400 to users/get_current_account: Error in call to API function \"x\": bad"},
      {"missing local file", {}, [&] { d->send_backup_to_destination(out, "none.zip"); },
       "can't open '" + out + "none.zip': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) dropbox().inject(*c.fault);
    EXPECT_EQ(error_of(c.call), c.text);
    dropbox().clear_faults();
  }
  EXPECT_EQ(read_file(in + "a.zip"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 1);
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(log_text().find(token), std::string::npos);
}

// The factory builds type 4 with the token of AccessInfo; its test stores
// and removes a file, and stops at a failed upload leaving the local test
// file and deleting nothing.
TEST_F(DropboxTest, DestinationTestThroughTheFactory) {
  LocalDB db;
  fresh_state_file(db);
  const std::string work = temp_root() + "work/";
  fs::remove_all(work);
  db.add_new_agent("agent-key-1", 42, "db-host", "Ann", 1, Map::array(), 0, 2, 10, 3, work);
  const Map info = {{"DestinationId", 4},
                    {"DestinationType", 4},
                    {"DestinationSettings", "<S/>"},
                    {"AccessInfo", "<A><TokenInfo AccessToken=\"" + token + "\"/></A>"}};
  Destination factory;
  DestinationParams built_settings = factory.get_destination_settings(info);
  EXPECT_EQ(built_settings.at("AccessToken"), token);
  built_settings["DestinationPath"] = "";
  DestinationPtr built = factory.get_destination_class(4)(built_settings);
  ASSERT_NE(dynamic_cast<DropBoxDestination*>(built.get()), nullptr);

  factory.test_destination({{"DestinationInfo", info}, {"Parameters", {{"Path", "/tested"}}}});
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(items_named("tested").size() == 1u && dropbox().items().size() == 1u);
  const std::vector<std::string> sent = calls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "/2/users/get_current_account null");
  EXPECT_EQ(sent[1].rfind("/2/files/upload {\"path\": \"/tested/test_file_", 0), 0u);
  EXPECT_EQ(sent[2].rfind("/2/files/delete_v2 {\"path\": \"/tested/test_file_", 0), 0u);
  EXPECT_NE(log_text().find("try to test dropbox destination"), std::string::npos);

  dropbox().clear_requests();
  dropbox().set_quota(0);
  EXPECT_EQ(error_of([&] { factory.test_destination({{"DestinationInfo", info}, {"Parameters", {{"Path", "/t"}}}}); }),
            "ERROR: Cannot back up; insufficient space.");
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
  for (const std::string& call : calls()) EXPECT_EQ(call.find("delete_v2"), std::string::npos) << call;
}

// What the fake refuses as the service does, asked directly.
TEST_F(DropboxTest, FakeRefusesWhatTheServiceRefuses) {
  auto post = [&](const std::string& root, const std::string& route, std::vector<std::string> headers,
                  const std::string& body) {
    TransferRequest r;
    r.method = "POST";
    r.url = root + "/" + route;
    r.protocols = "http";
    r.headers = std::move(headers);
    r.headers.push_back("Authorization: Bearer " + token);
    r.body = TransferBody::from_text(body);
    return perform_transfer(r);
  };
  const std::string api = dropbox().api_root();
  const std::string content = dropbox().api_content_root();
  const std::string json = "Content-Type: application/json";
  const std::string bytes = "Content-Type: application/octet-stream";
  struct Case {
    const char* what;
    std::string root, route;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"root as /", api, "files/list_folder", {json}, R"({"path": "/"})", 400,
       "Error in call to API function \"files/list_folder\": request body: path: Specify the root folder as an empty "
       "string rather than as \"/\"."},
      {"relative path", api, "files/delete_v2", {json}, R"({"path": "a.zip"})", 400,
       "Error in call to API function \"files/delete_v2\": request body: path: 'a.zip' did not match pattern "
       "'(/(.|[\\r\\n])*)?|id:.*|(ns:[0-9]+(/.*)?)'"},
      {"trailing /", api, "files/list_folder", {json}, R"({"path": "/a/"})", 409,
       R"({"error_summary":"path/malformed_path/...","error":{".tag":"path","path":{".tag":"malformed_path"}}})"},
      {"wrong body type", content, "files/upload", {"Content-Type: text/plain", "Dropbox-API-Arg: {\"path\": \"/x\"}"},
       "x", 400,
       "Error in call to API function \"files/upload\": Bad HTTP \"Content-Type\" header: \"text/plain\".  Expecting "
       "one of \"application/octet-stream\", \"text/plain; charset=dropbox-cors-hack\"."},
      {"non-ASCII argument", content, "files/upload", {bytes, "Dropbox-API-Arg: {\"path\": \"/caf\xc3\xa9\"}"}, "x",
       400,
       "Error in call to API function \"files/upload\": HTTP header \"Dropbox-API-Arg\": the value must be printable "
       "ASCII; escape other characters as \\uXXXX"},
      {"no argument", content, "files/upload", {bytes}, "x", 400,
       "Error in call to API function \"files/upload\": Must provide HTTP header \"Dropbox-API-Arg\" or URL "
       "parameter \"arg\"."},
      {"RPC body not JSON", api, "files/delete_v2", {json}, "{path", 400,
       "Error in call to API function \"files/delete_v2\": request body: could not decode input as JSON"},
      {"unknown session", content, "files/upload_session/append_v2",
       {bytes, R"(Dropbox-API-Arg: {"cursor": {"session_id": "nope", "offset": 0}, "close": false})"}, "x", 409,
       R"({"error_summary":"not_found/...","error":{".tag":"not_found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TransferResult result = post(c.root, c.route, c.headers, c.body);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.reply);
  }
  // A session held at 3 bytes tells its offset to an append elsewhere.
  const TransferResult started = post(content, "files/upload_session/start", {bytes, "Dropbox-API-Arg: {}"}, "abc");
  const std::string id = Json::parse(started.body).at("session_id");
  const TransferResult misplaced =
      post(content, "files/upload_session/append_v2",
           {bytes, "Dropbox-API-Arg: {\"cursor\": {\"session_id\": \"" + id + "\", \"offset\": 1}}"}, "d");
  EXPECT_EQ(misplaced.status, 409);
  EXPECT_EQ(misplaced.body,
            R"({"error_summary":"incorrect_offset/...","error":{".tag":"incorrect_offset","correct_offset":3}})");
  // Above the single-request cap.
  dropbox().set_size_cap(4);
  const TransferResult large = post(content, "files/upload", {bytes, R"(Dropbox-API-Arg: {"path": "/l"})"}, "12345");
  EXPECT_EQ(large.status, 409);
  EXPECT_EQ(large.body, R"({"error_summary":"payload_too_large/...","error":{".tag":"payload_too_large"}})");
}

}  // namespace
}  // namespace korvex::test
