// The Google Drive destination against the fake Google Drive in this process:
// the requests of each operation, the folder lookup, paging, names stored
// twice, the resumable upload and its resumption, the token renewal through
// the web service, retries, and the texts of every failure.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "destinations/destination/destination.h"
#include "destinations/gdrive_sink/google_destination.h"
#include "support/cloud_env.h"
#include "support/fake_gdrive.h"
#include "support/fresh_state.h"
#include "support/log_file.h"
#include "support/random_data.h"
#include "support/test_env.h"

namespace korvex::test {

FakeGoogleDrive* g_drive_in_process = nullptr;
FakeGoogleDrive& drive() { return *g_drive_in_process; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFolderType = "application/vnd.google-apps.folder";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif


// The fake starts before any code reads the installation settings.
class DriveEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    drive_ = std::make_unique<FakeGoogleDrive>();
    g_drive_in_process = drive_.get();
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "GoogleDriveApiRoot=" << drive_->root() << "\n";
  }
  void TearDown() override { drive_.reset(); }

 private:
  std::unique_ptr<FakeGoogleDrive> drive_;
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DriveEnvironment);

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class GoogleDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir(true);
    cloud().reset();
    drive().reset();
    token = drive().mint_token();
    out = temp_root() + "out/";
    in = temp_root() + "in/";
    for (const std::string& dir : {out, in}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
  }

  DestinationParams settings(const Map& path, const Map& access_token) const {
    return {{"DestinationId", 9}, {"DestinationType", 5}, {"DestinationPath", path}, {"AccessToken", access_token}};
  }
  // A destination whose waits are recorded instead of slept.
  std::unique_ptr<GoogleDestination> at(const Map& path, TokenRefresher refresher = {}) {
    DriveRetryRules rules;
    rules.wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    return std::make_unique<GoogleDestination>(settings(path, token), std::move(refresher), rules);
  }
  std::string write(const std::string& name, const std::string& data) {
    write_file(out + name, data);
    return data;
  }
  // The requests to the API, as "METHOD path", control calls left out.
  std::vector<std::string> calls() {
    std::vector<std::string> list;
    for (const DriveRequest& r : drive().requests()) list.push_back(r.method + " " + r.path);
    return list;
  }
  // The stored items of that name, in creation order.
  std::vector<Json> items_named(const std::string& name) {
    std::vector<Json> found;
    for (const Json& item : drive().items()) {
      if (item.at("name") == name) found.push_back(item);
    }
    return found;
  }

  std::string token;
  std::string out;
  std::string in;
  std::vector<std::chrono::milliseconds> waits;
};

// The requests of an upload and a listing for a blank path, a folder that is
// missing and the same folder once it exists.
TEST_F(GoogleDriveTest, RequestsForTheRootAMissingFolderAndAPresentOne) {
  write("a.zip", "alpha");
  for (const char* blank : {"", "  ", "/"}) {
    SCOPED_TRACE(blank);
    drive().reset();
    token = drive().mint_token();
    at(blank)->send_backup_to_destination(out, "a.zip");
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v2/files", "POST /upload/drive/v3/files"}));
    const DriveRequest upload = drive().requests().at(1);
    EXPECT_EQ(upload.param("uploadType"), "multipart");
    EXPECT_NE(upload.body.find("{\"name\":\"a.zip\"}"), std::string::npos) << upload.body;
    EXPECT_EQ(drive().requests().at(0).param("q"), "'root' in parents and trashed = false");
    EXPECT_EQ(upload.header("Authorization"), "Bearer " + token);
  }

  drive().clear_requests();
  auto folder = at("/Backups/Daily/");
  EXPECT_TRUE(folder->get_file_names_placed_at_destination().empty());
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /drive/v3/files"});  // nothing created
  EXPECT_EQ(drive().requests().at(0).param("q"),
            "name = 'Backups/Daily' and 'root' in parents and trashed = false and mimeType = '" +
                std::string(kFolderType) + "'");
  EXPECT_EQ(drive().requests().at(0).header("User-Agent"), "my-user-agent/1.0");

  drive().clear_requests();
  folder->send_backup_to_destination(out, "a.zip");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "POST /drive/v3/files", "GET /drive/v2/files",
                                               "POST /upload/drive/v3/files"}));
  const std::vector<Json> made = items_named("Backups/Daily");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].at("mimeType"), kFolderType);
  EXPECT_EQ(drive().requests().at(1).body, "{\"name\":\"Backups/Daily\",\"mimeType\":\"" + std::string(kFolderType) + "\"}");
  EXPECT_EQ(drive().requests().at(2).param("q"), "'" + made[0].at("id").get<std::string>() + "' in parents and trashed = false");
  EXPECT_NE(drive().requests().at(3).body.find("\"parents\":[\"" + made[0].at("id").get<std::string>() + "\"]"),
            std::string::npos);

  drive().clear_requests();
  write("b.zip", "beta");
  folder->send_backup_to_destination(out, "b.zip");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /drive/v3/files", "GET /drive/v2/files", "POST /upload/drive/v3/files"}));
  EXPECT_EQ(folder->get_file_names_placed_at_destination(), (std::vector<std::string>{"a.zip", "b.zip"}));
  EXPECT_EQ(at("")->get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
}

// Only a folder directly under the root and out of the trash is the
// destination folder; quotes and backslashes in its name are escaped.
TEST_F(GoogleDriveTest, FolderLookupTakesOnlyAFolderUnderTheRootOutOfTheTrash) {
  const std::string name = "it's a \\ folder";
  drive().add_item({{"name", name}, {"content", "a plain file"}});
  drive().add_item({{"name", name}, {"folder", true}, {"trashed", true}});
  const Json other = drive().add_item({{"name", "other"}, {"folder", true}});
  drive().add_item({{"name", name}, {"folder", true}, {"parent", other.at("id")}});
  write("a.zip", "alpha");
  auto d = at("/" + name + "/");
  EXPECT_FALSE(d->does_folder_exists(name).is_exists);
  d->send_backup_to_destination(out, "a.zip");
  std::vector<Json> named = items_named(name);
  ASSERT_EQ(named.size(), 4u);
  const Json& made = named[3];
  EXPECT_EQ(made.at("mimeType"), kFolderType);
  EXPECT_EQ(made.at("parentId"), drive().items().at(0).at("parentId"));  // under the root
  const DriveFolder found = d->does_folder_exists(name);
  EXPECT_TRUE(found.is_exists);
  EXPECT_EQ(found.id, made.at("id").get<std::string>());
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(drive().requests().at(0).param("q"),
            "name = 'it\\'s a \\\\ folder' and 'root' in parents and trashed = false and mimeType = '" +
                std::string(kFolderType) + "'");
}

// Listings follow every page; items without originalFilename or whose name is
// not bare, trashed files and files elsewhere are in no result and never
// fetched or deleted.
TEST_F(GoogleDriveTest, ListingFollowsEveryPageAndLeavesOutWhatItCannotName) {
  drive().set_page_size(2);
  auto d = at("/kx");
  write("seed", "x");
  d->send_backup_to_destination(out, "seed");
  const std::string folder = items_named("kx").at(0).at("id");
  for (int i = 1; i <= 5; ++i) {
    drive().add_item({{"name", "f" + std::to_string(i) + ".zip"}, {"parent", folder}, {"content", "content " + std::to_string(i)}});
  }
  drive().add_item({{"name", "doc"}, {"parent", folder}, {"content", "x"}, {"originalFilename", false}});
  drive().add_item({{"name", "bad"}, {"parent", folder}, {"content", "x"}, {"originalFilename", "../etc/passwd"}});
  drive().add_item({{"name", "gone.zip"}, {"parent", folder}, {"content", "x"}, {"trashed", true}});
  drive().add_item({{"name", "f1.zip"}, {"content", "in the root"}});
  d->delete_file("seed");
  drive().clear_requests();
  EXPECT_EQ(d->get_file_names_placed_at_destination(),
            (std::vector<std::string>{"f1.zip", "f2.zip", "f3.zip", "f4.zip", "f5.zip"}));
  std::vector<DriveRequest> pages;
  for (const DriveRequest& r : drive().requests()) {
    if (r.path == "/drive/v2/files") pages.push_back(r);
  }
  ASSERT_EQ(pages.size(), 4u);  // 2 + 2 + 2 + (bad, f5)... every page asked for
  EXPECT_FALSE(pages[0].param("pageToken").has_value());
  EXPECT_TRUE(pages[3].param("pageToken").has_value());
  EXPECT_EQ(d->get_uploaded_file_size("f5.zip"), 9);
  EXPECT_EQ(d->get_uploaded_file_size("/f5.zip/"), 9);
  EXPECT_FALSE(d->is_file_exist("doc"));
  EXPECT_EQ(error_of([&] { d->download_file("gone.zip", in); }), "a file gone.zip was not found");
  for (int i = 1; i <= 5; ++i) d->delete_file("f" + std::to_string(i) + ".zip");
  EXPECT_TRUE(d->get_file_names_placed_at_destination().empty());
  EXPECT_EQ(items_named("f1.zip").size(), 1u);  // the root's stays
  EXPECT_EQ(items_named("bad").size(), 1u);
  EXPECT_NE(log_text().find("a listed file is skipped: '../etc/passwd' is not a bare file name"), std::string::npos);
}

// Two stored files of one name: every lookup takes the first; a new upload
// replaces its content; deletions take one each.
TEST_F(GoogleDriveTest, ANameStoredTwiceIsReplacedAndDeletedFirstFirst) {
  auto d = at("");
  drive().add_item({{"name", "db.zip"}, {"content", "first"}});
  drive().add_item({{"name", "db.zip"}, {"content", "second!"}});
  EXPECT_EQ(d->get_file_names_placed_at_destination(), (std::vector<std::string>{"db.zip", "db.zip"}));
  EXPECT_EQ(d->get_uploaded_file_size("db.zip"), 5);
  write("db.zip", "third content");
  d->send_backup_to_destination(out, "db.zip");
  EXPECT_EQ(calls().back(), "PATCH /upload/drive/v3/files/" + items_named("db.zip").at(0).at("id").get<std::string>());
  EXPECT_EQ(items_named("db.zip").size(), 2u);
  EXPECT_EQ(d->get_uploaded_file_size("db.zip"), 13);
  d->download_file("db.zip", in);
  EXPECT_EQ(read_file(in + "db.zip"), "third content");
  d->delete_file("db.zip");
  EXPECT_EQ(d->get_uploaded_file_size("db.zip"), 7);
  d->delete_file("db.zip");
  EXPECT_EQ(error_of([&] { d->delete_file("db.zip"); }), "Google Drive. Delete file failed. File db.zip was not found");
}

// 50 MB through the resumable upload, one chunk cut off mid-way: the upload
// asks what was kept and goes on from there; memory stays flat both ways.
TEST_F(GoogleDriveTest, FiftyMegabytesResumeAfterADroppedChunkInFlatMemory) {
  constexpr long long kSize = 50'000'000;
  write_random_file(out + "big.7z", kSize);
  const std::string hash = sha256_of_file(out + "big.7z");
  DriveFault drop;
  drop.method = "PUT";
  drop.path = "/upload/drive/v3/files";
  drop.drop_after_bytes = (3 << 20) + 1000;
  drive().inject(drop);
  const long before = peak_rss_kib();
  auto d = at("/big");
  d->send_backup_to_destination(out, "big.7z");
  d->download_file("big.7z", in);
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(peak_rss_kib() - before, 40L << 10);
  }

  const std::vector<Json> stored = items_named("big.7z");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("sha256"), hash);
  EXPECT_EQ(sha256_of_file(in + "big.7z"), hash);
  std::vector<std::string> ranges;
  for (const DriveRequest& r : drive().requests()) {
    if (r.method == "PUT") ranges.push_back(r.header("Content-Range").value_or("") + (r.dropped ? " dropped" : ""));
  }
  const std::string total = "/" + std::to_string(kSize);
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "bytes 0-8388607" + total + " dropped");
  EXPECT_EQ(ranges[1], "bytes *" + total);
  EXPECT_EQ(ranges[2], "bytes 3145728-11534335" + total);  // from the whole 256 KiB units kept
  EXPECT_EQ(ranges.back(), "bytes 45088768-49999999" + total);
  for (const DriveRequest& r : drive().requests()) {
    if (r.method == "PUT") {
      EXPECT_FALSE(r.header("Authorization").has_value());  // the session URI is the credential
    }
  }
}

// An upload session that ended starts once more from the beginning.
TEST_F(GoogleDriveTest, AnEndedUploadSessionStartsAgainOnce) {
  std::string data(5 << 20, 'z');
  write("s.zip", data);
  DriveFault gone;
  gone.method = "PUT";
  gone.status = 404;
  drive().inject(gone);
  auto d = at("");
  d->send_backup_to_destination(out, "s.zip");
  EXPECT_EQ(d->get_uploaded_file_size("s.zip"), 5 << 20);
  std::vector<std::string> starts;
  for (const DriveRequest& r : drive().requests()) {
    if (r.method == "POST") starts.push_back(r.param("uploadType").value_or(""));
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"resumable", "resumable"}));
  // Twice ended: the upload fails with the service's text.
  gone.times = 2;
  drive().inject(gone);
  write("t.zip", data);
  EXPECT_EQ(error_of([&] { d->send_backup_to_destination(out, "t.zip"); }), "Google Drive error. Not Found");
  EXPECT_FALSE(d->is_file_exist("t.zip"));
}

// A refused token is renewed once through the factory's token path (the web
// service's GetTokenInfo) and the work goes on with the fresh one.
TEST_F(GoogleDriveTest, AnExpiredTokenIsRenewedOnceThroughTheWebService) {
  LocalDB db;
  fresh_state_file(db);
  db.add_new_agent("agent-key-1", 42, "db-host", "Ann", 1, Map::array(), 0, 2, 10, 3, temp_root() + "work/");
  db.add_destination(9, "Drive", 5, "<S/>", "<A/>");
  drive().mint_token("access-token-9");
  Destination factory;
  DestinationParams params = factory.get_destination_settings(
      {{"DestinationId", 9}, {"DestinationType", 5}, {"DestinationSettings", "<S/>"}, {"AccessInfo", "<A/>"},
       {"DestinationName", "Drive"}, {"DestinationConfiguration", "<C Path=\"/job\"/>"}});
  EXPECT_EQ(params.at("AccessToken"), "access-token-9");
  DestinationPtr d = factory.get_destination_class(5)(params);
  write("a.zip", "alpha");
  write("b.zip", "beta");
  d->send_backup_to_destination(out, "a.zip");

  // The hour is over mid-job; the web service hands out the next token.
  drive().expire_tokens();
  const std::string fresh = drive().mint_token("fresh-token-2");
  cloud().script_always("GetTokenInfo", Reply::envelope({{"AccessToken", fresh}}));
  cloud().clear_requests();
  drive().clear_requests();
  d->send_backup_to_destination(out, "b.zip");
  EXPECT_EQ(d->get_file_names_placed_at_destination(), (std::vector<std::string>{"a.zip", "b.zip"}));
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 1u);
  const std::vector<DriveRequest> sent = drive().requests();
  EXPECT_EQ(sent.at(0).header("Authorization"), "Bearer access-token-9");
  EXPECT_EQ(sent.at(1).header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(log_text().find(fresh), std::string::npos);

  // A service that gives no fresh token: the refusal stands.
  drive().expire_tokens();
  cloud().script_always("GetTokenInfo", Reply::failure("no token"));
  EXPECT_EQ(error_of([&] { d->is_file_exist("a.zip"); }),
            "Google Drive error. Request had invalid authentication credentials. Expected OAuth 2 access token, "
            "login cookie or other valid authentication credential.");
  EXPECT_EQ(log_text().find("fresh-token-2"), std::string::npos);
}

// 429 and 503 wait their Retry-After (capped) and go again, three sends at
// most; other failures are not retried.
TEST_F(GoogleDriveTest, BusyRepliesAreRetriedAfterTheirWaitThreeSendsAtMost) {
  auto d = at("");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  auto fault = [](int status, std::optional<int> retry_after, int times, const std::string& method = "GET") {
    DriveFault f;
    f.method = method;
    f.status = status;
    f.retry_after = retry_after;
    f.times = times;
    return f;
  };
  drive().inject(fault(429, 7, 1));
  EXPECT_TRUE(d->is_file_exist("a.zip"));
  drive().inject(fault(503, 3600, 1));
  EXPECT_TRUE(d->is_file_exist("a.zip"));
  drive().inject(fault(503, std::nullopt, 3, "DELETE"));
  EXPECT_EQ(error_of([&] { d->delete_file("a.zip"); }), "Google Drive error. The service is currently unavailable.");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{7s, 60s, 2s, 2s}));
  drive().clear_requests();
  drive().inject(fault(500, 1, 1, "DELETE"));
  EXPECT_EQ(error_of([&] { d->delete_file("a.zip"); }), "Google Drive error. Internal Error");
  EXPECT_EQ(calls().back(), "DELETE /drive/v2/files/" + items_named("a.zip").at(0).at("id").get<std::string>());
  EXPECT_EQ(waits.size(), 4u);
  d->delete_file("a.zip");
}

// Every failure text, and what each leaves behind.
TEST_F(GoogleDriveTest, FailureTexts) {
  auto d = at("/kx");
  write("a.zip", "alpha");
  write("c.zip", "gamma");
  d->send_backup_to_destination(out, "a.zip");
  write_file(in + "a.zip", "kept");
  struct Case {
    const char* what;
    std::optional<DriveFault> fault;
    std::function<void()> call;
    std::string text;
  };
  auto status = [](const char* method, const char* path, int code, const std::string& message = "",
                   std::optional<std::string> body = std::nullopt) {
    DriveFault f;
    f.method = method;
    f.path = path;
    f.status = code;
    f.message = message;
    f.body = std::move(body);
    return f;
  };
  const std::vector<Case> cases = {
      {"missing on delete", {}, [&] { d->delete_file("b.zip"); }, "Google Drive. Delete file failed. File b.zip was not found"},
      {"missing on download", {}, [&] { d->download_file("b.zip", in); }, "a file b.zip was not found"},
      {"missing size", {}, [&] { d->get_uploaded_file_size("b.zip"); }, "a file b.zip was not found"},
      {"content refused", status("GET", "/drive/v3/files/.+", 500), [&] { d->download_file("a.zip", in); },
       "a file content was not downloaded"},
      {"upload refused", status("POST", "/upload/drive/v3/files", 403, "The user's Drive storage quota has been exceeded."),
       [&] { d->send_backup_to_destination(out, "c.zip"); },
       "Google Drive error. The user's Drive storage quota has been exceeded."},
      {"deletion refused", status("DELETE", "", 404, "File not found: x."), [&] { d->delete_file("a.zip"); },
       "Google Drive error. File not found: x."},
      {"listing refused", status("GET", "/drive/v2/files", 403), [&] { d->get_file_names_placed_at_destination(); },
       "'items'"},
      {"listing not JSON", status("GET", "/drive/v2/files", 200, "", "<html>busy</html>"),
       [&] { d->is_file_exist("a.zip"); }, "Google Drive error. The listing's reply (status 200) is not JSON"},
      {"item without id", status("GET", "/drive/v2/files", 200, "", R"({"items":[{"originalFilename":"a.zip","fileSize":"5"}]})"),
       [&] { d->delete_file("a.zip"); }, "'id'"},
      {"item without size", status("GET", "/drive/v2/files", 200, "", R"({"items":[{"originalFilename":"a.zip","id":"x"}]})"),
       [&] { d->download_file("a.zip", in); }, "'fileSize'"},
      {"size not a number", status("GET", "/drive/v2/files", 200, "", R"({"items":[{"originalFilename":"a.zip","id":"x","fileSize":"5x"}]})"),
       [&] { d->get_uploaded_file_size("a.zip"); }, "the fileSize '5x' of 'a.zip' is not a number"},
      {"folder lookup refused", status("GET", "/drive/v3/files", 401), [&] { d->is_file_exist("a.zip"); },
       "Google Drive error. Request had invalid authentication credentials. Expected OAuth 2 access token, login "
       "cookie or other valid authentication credential."},
      {"folder lookup not JSON", status("GET", "/drive/v3/files", 200, "", "busy"), [&] { d->is_file_exist("a.zip"); },
       "Google Drive error. The folder lookup's reply (status 200) is not JSON"},
      {"error without message", status("DELETE", "", 500, "", R"({"error":{"code":500}})"), [&] { d->delete_file("a.zip"); },
       "'message'"},
      {"missing local file", {}, [&] { d->send_backup_to_destination(out, "none.zip"); },
       "can't open '" + out + "none.zip': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) drive().inject(*c.fault);
    EXPECT_EQ(error_of(c.call), c.text);
    drive().clear_faults();
  }
  EXPECT_EQ(read_file(in + "a.zip"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 1);
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(log_text().find(token), std::string::npos);
}

}  // namespace
}  // namespace korvex::test
