// The Yandex Disk destination against the fake Yandex Disk in this process:
// the requests and headers of an upload through its href, folders made level
// by level, the paged listing, asynchronous uploads and deletions, the
// download through its redirect, retries, the factory's type 10 and every
// failure text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "destinations/destination/destination.h"
#include "destinations/yadisk_sink/yandex_disk_destination.h"
#include "support/cloud_env.h"
#include "support/fake_yadisk.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

FakeYandexDisk* g_disk = nullptr;
FakeYandexDisk& disk() { return *g_disk; }

// The fake starts before any code reads the installation settings.
class DiskEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    disk_ = std::make_unique<FakeYandexDisk>();
    g_disk = disk_.get();
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "YandexDiskApiRoot=" << disk_->api_root() << "\n";
  }
  void TearDown() override { disk_.reset(); }

 private:
  std::unique_ptr<FakeYandexDisk> disk_;
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DiskEnvironment);

// The fake's id of an item: the part of its resource_id after the user's.
std::string id_of(const Json& item) {
  const std::string resource = item.at("resource_id");
  return resource.substr(resource.find(':') + 1);
}

class YandexDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir(true);
    disk().reset();
    token = disk().mint_token();
    out = temp_root() + "out/";
    in = temp_root() + "in/";
    for (const std::string& dir : {out, in}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
  }

  DestinationParams settings(const Map& path) const {
    return {{"DestinationId", 9}, {"DestinationType", 10}, {"DestinationPath", path}, {"AccessToken", token}};
  }
  // A destination whose waits are recorded instead of slept.
  std::unique_ptr<YandexDiskDestination> at(const Map& path) {
    DriveRetryRules rules;
    rules.wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    return std::make_unique<YandexDiskDestination>(settings(path), rules);
  }
  void write(const std::string& name, const std::string& data) { write_file(out + name, data); }
  // The requests to the fake, as "METHOD path?query" (raw, as sent).
  std::vector<std::string> calls() {
    std::vector<std::string> list;
    for (const DriveRequest& r : disk().requests()) {
      list.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return list;
  }
  // Stored items by their disk path, with their size ("dir" for folders).
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> found;
    for (const Json& item : disk().items()) {
      found[item.at("path")] = item.at("type") == "dir" ? "dir" : std::to_string(item.at("size").get<long long>());
    }
    return found;
  }
  void set_disk(const Json& body) { disk().control("POST", "disk", body); }

  std::string token;
  std::string out;
  std::string in;
  std::vector<std::chrono::milliseconds> waits;
};

const std::string kUpload = "GET /v1/disk/resources/upload?path=";

// An upload asks for its href, PUTs the file there without the token, and
// makes a missing folder level by level only when the service says it is
// missing; each folder case gives its own requests.
TEST_F(YandexDiskTest, UploadGoesThroughItsHrefAndMakesMissingFoldersLevelByLevel) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void()> setup;
    std::vector<std::string> requests;
    std::string stored_at;
  };
  const std::string put = "PUT /upload-target/";
  const std::vector<Case> cases = {
      {"blank path", "  ", [] {}, {kUpload + "disk%3A%2Fa.zip&overwrite=true", put}, "disk:/a.zip"},
      {"slash only", "/", [] {}, {kUpload + "disk%3A%2Fa.zip&overwrite=true", put}, "disk:/a.zip"},
      {"folder present", "/kx/", [] { disk().add_item({{"name", "kx"}, {"folder", true}}); },
       {kUpload + "disk%3A%2Fkx%2Fa.zip&overwrite=true", put}, "disk:/kx/a.zip"},
      {"nested, none present", "/Backups/db 1/", [] {},
       {kUpload + "disk%3A%2FBackups%2Fdb%201%2Fa.zip&overwrite=true", "PUT /v1/disk/resources?path=disk%3A%2FBackups",
        "PUT /v1/disk/resources?path=disk%3A%2FBackups%2Fdb%201",
        kUpload + "disk%3A%2FBackups%2Fdb%201%2Fa.zip&overwrite=true", put},
       "disk:/Backups/db 1/a.zip"},
      {"nested, the top present", "/Backups/db 1/", [] { disk().add_item({{"name", "Backups"}, {"folder", true}}); },
       {kUpload + "disk%3A%2FBackups%2Fdb%201%2Fa.zip&overwrite=true", "PUT /v1/disk/resources?path=disk%3A%2FBackups",
        "PUT /v1/disk/resources?path=disk%3A%2FBackups%2Fdb%201",
        kUpload + "disk%3A%2FBackups%2Fdb%201%2Fa.zip&overwrite=true", put},
       "disk:/Backups/db 1/a.zip"},
  };
  write("a.zip", "alpha");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk().reset();
    token = disk().mint_token();
    c.setup();
    at(c.path)->send_backup_to_destination(out, "a.zip");
    std::vector<std::string> sent = calls();
    ASSERT_FALSE(sent.empty());
    sent.back() = sent.back().substr(0, put.size());
    EXPECT_EQ(sent, c.requests);
    for (const DriveRequest& r : disk().requests()) {
      SCOPED_TRACE(r.path);
      EXPECT_EQ(r.header("Accept"), "application/json");
      EXPECT_FALSE(r.header("Content-Type").has_value() && r.listener == "api");
      EXPECT_EQ(r.header("Authorization"),
                r.listener == "api" ? std::optional<std::string>("OAuth " + token) : std::nullopt);
    }
    EXPECT_EQ(disk().requests().back().body, "alpha");
    EXPECT_EQ(stored()[c.stored_at], "5");
  }
}

// The listing asks page after page by offset until the total is reached;
// folders and names that are not bare are left out; a missing folder lists
// as empty and is not created.
TEST_F(YandexDiskTest, ListingFollowsEveryPageByOffset) {
  disk().set_page_size(2);
  const Json folder = disk().add_item({{"name", "kx"}, {"folder", true}});
  for (const char* name : {"f1.zip", "f2.zip", "f3.zip", "f4.zip", "f5.zip", "bad\nname"}) {
    disk().add_item({{"name", name}, {"parent", id_of(folder)}, {"content", "x"}});
  }
  disk().add_item({{"name", "f0 folder"}, {"parent", id_of(folder)}, {"folder", true}});
  auto d = at("/kx/");
  EXPECT_EQ(d->get_file_names_placed_at_destination(),
            (std::vector<std::string>{"f1.zip", "f2.zip", "f3.zip", "f4.zip", "f5.zip"}));
  std::vector<std::string> pages;
  for (const DriveRequest& r : disk().requests()) pages.push_back(r.query);
  EXPECT_EQ(pages, (std::vector<std::string>{"path=disk%3A%2Fkx&limit=200&offset=0",
                                             "path=disk%3A%2Fkx&limit=200&offset=2",
                                             "path=disk%3A%2Fkx&limit=200&offset=4",
                                             "path=disk%3A%2Fkx&limit=200&offset=6"}));
  EXPECT_TRUE(at("/nowhere")->get_file_names_placed_at_destination().empty());
  EXPECT_EQ(stored().count("disk:/nowhere"), 0u);
  EXPECT_EQ(log_text().find("Yandex"), std::string::npos);
}

// Size and existence from the file's metadata: a name not stored, a folder
// of that name and a name of other case are not found and do not exist.
TEST_F(YandexDiskTest, SizeAndExistenceComeFromTheFilesMetadata) {
  auto d = at("/kx");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  disk().add_item({{"name", "dir.zip"}, {"parent", disk().items().at(1).at("parentId")}, {"folder", true}});
  EXPECT_EQ(d->get_uploaded_file_size("a.zip"), 5);
  EXPECT_TRUE(d->is_file_exist("a.zip"));
  for (const char* name : {"b.zip", "A.zip", "dir.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of([&] { d->get_uploaded_file_size(name); }), "a file " + std::string(name) + " was not found");
    EXPECT_FALSE(d->is_file_exist(name));
  }
  disk().clear_requests();
  d->is_file_exist("a b+c.zip");
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /v1/disk/resources?path=disk%3A%2Fkx%2Fa%20b%2Bc.zip"});
}

// A deletion the service runs on (202) is polled through its operation link
// until it succeeds; deletions are permanent, not to the trash.
TEST_F(YandexDiskTest, AnAsynchronousDeletionIsPolledUntilItSucceeds) {
  auto d = at("/kx");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  set_disk({{"asyncDeletes", true}, {"pollsBeforeDone", 2}});
  disk().clear_requests();
  d->delete_file("a.zip");
  EXPECT_FALSE(d->is_file_exist("a.zip"));
  const std::vector<std::string> sent = calls();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], "DELETE /v1/disk/resources?path=disk%3A%2Fkx%2Fa.zip&permanently=true");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(sent[i].rfind("GET /v1/disk/operations/op", 0), 0u) << sent[i];
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"disk:/kx", "dir"}}));

  // An operation that never ends is given up after its bound.
  set_disk({{"pollsBeforeDone", 1000}});
  d->send_backup_to_destination(out, "a.zip");
  waits.clear();
  EXPECT_EQ(error_of([&] { d->delete_file("a.zip"); }), "Yandex Disk error. The deletion did not finish within 300 s");
  EXPECT_EQ(waits.size(), 150u);
}

// An upload the service answers 202 waits for its operation, so the file is
// there when the upload returns.
TEST_F(YandexDiskTest, AnAcceptedUploadWaitsForItsOperation) {
  set_disk({{"asyncUploads", true}, {"pollsBeforeDone", 1}});
  write("a.zip", "alpha");
  auto d = at("");
  d->send_backup_to_destination(out, "a.zip");
  EXPECT_EQ(d->get_uploaded_file_size("a.zip"), 5);
  const std::vector<std::string> sent = calls();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2], "GET /v1/disk/operations/opt" + sent[1].substr(std::string("PUT /upload-target/t").size()));
  EXPECT_EQ(sent[3], sent[2]);
}

// A full disk fails the upload with the service's message and stores
// nothing; the file stored before under that name stays.
TEST_F(YandexDiskTest, AFullDiskFailsTheUploadWithTheServicesMessage) {
  auto d = at("/kx");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  set_disk({{"quotaBytes", 100}});
  write("a.zip", std::string(200, 'a'));
  EXPECT_EQ(error_of([&] { d->send_backup_to_destination(out, "a.zip"); }),
            "Yandex Disk error. Not enough free space for 'a.zip': Not enough free space on the disk.");
  EXPECT_EQ(d->get_uploaded_file_size("a.zip"), 5);
  // The same from the link request.
  disk().inject(DriveFault::answer("GET", "/v1/disk/resources/upload", 507));
  EXPECT_EQ(error_of([&] { d->send_backup_to_destination(out, "a.zip"); }),
            "Yandex Disk error. Not enough free space for 'a.zip': Not enough free space on the disk.");
}

// A connection dropped mid-upload fails the upload and stores nothing: the
// file stored before under that name stays as it was.
TEST_F(YandexDiskTest, ABrokenUploadKeepsTheStoredFile) {
  auto d = at("/kx");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  write("a.zip", std::string(3 << 20, 'n'));
  DriveFault drop;
  drop.method = "PUT";
  drop.path = "/upload-target/.*";
  drop.drop_after_bytes = 1 << 20;
  disk().inject(drop);
  const auto error = error_of([&] { d->send_backup_to_destination(out, "a.zip"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("Yandex Disk error. ", 0), 0u) << *error;
  EXPECT_EQ(error->find("upload-target"), std::string::npos) << *error;
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"disk:/kx", "dir"}, {"disk:/kx/a.zip", "5"}}));
  d->send_backup_to_destination(out, "a.zip");
  EXPECT_EQ(d->get_uploaded_file_size("a.zip"), 3 << 20);
}

// The download link's address answers with a redirect; neither gets the
// token. A broken or refused download leaves no local file, and a local file
// of that name is replaced only by a whole download.
TEST_F(YandexDiskTest, DownloadFollowsTheRedirectWithoutTheToken) {
  auto d = at("/dl");
  write("a.zip", "stored content");
  d->send_backup_to_destination(out, "a.zip");
  disk().clear_requests();
  d->download_file("a.zip", in);
  EXPECT_EQ(read_file(in + "a.zip"), "stored content");
  const std::vector<DriveRequest> sent = disk().requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].path, "/v1/disk/resources/download");
  EXPECT_EQ(sent[2].path.rfind("/disk/", 0), 0u);
  EXPECT_EQ(sent[3].path.rfind("/get/", 0), 0u);
  for (size_t i = 2; i < 4; ++i) EXPECT_FALSE(sent[i].header("Authorization").has_value());

  write_file(in + "a.zip", "kept");
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    disk().inject(DriveFault::answer("GET", "/get/.*", status));
    EXPECT_EQ(error_of([&] { d->download_file("a.zip", in); }),
              "Yandex Disk error. The download was refused: the service answered " + std::to_string(status));
  }
  EXPECT_EQ(read_file(in + "a.zip"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 1);
}

// 429 and 503 wait their Retry-After (capped) and go again, three sends at
// most, on the API and on the upload href alike.
TEST_F(YandexDiskTest, BusyRepliesAreRetriedAfterTheirWait) {
  auto d = at("");
  write("a.zip", "alpha");
  DriveFault busy = DriveFault::answer("GET", "/v1/disk/resources/upload", 429);
  busy.retry_after = 7;
  disk().inject(busy);
  DriveFault unavailable = DriveFault::answer("PUT", "/upload-target/.*", 503);
  unavailable.retry_after = 3600;
  disk().inject(unavailable);
  d->send_backup_to_destination(out, "a.zip");
  EXPECT_EQ(d->get_uploaded_file_size("a.zip"), 5);
  disk().inject(DriveFault::answer("DELETE", "", 503, 3));
  EXPECT_EQ(error_of([&] { d->delete_file("a.zip"); }),
            "Yandex Disk error. Service is unavailable. Try again later.");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{7s, 60s, 2s, 2s}));
  EXPECT_EQ(log_text().find("the service answered"), std::string::npos);
}

// Every failure text, and that none holds the token.
TEST_F(YandexDiskTest, FailureTexts) {
  auto d = at("/kx");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  auto reply = [](const std::string& method, const std::string& path, int status, const std::string& body) {
    DriveFault f = DriveFault::answer(method, path, status);
    f.body = body;
    return f;
  };
  DestinationParams refused = settings("/kx");
  refused["AccessToken"] = "y0_refused-token";
  DestinationParams none = settings("/kx");
  none["AccessToken"] = nullptr;
  struct Case {
    const char* what;
    std::optional<DriveFault> fault;
    std::function<void()> call;
    std::string text;
  };
  const std::string resources = "/v1/disk/resources";
  const std::vector<Case> cases = {
      {"refused token", {}, [&] { YandexDiskDestination(refused).is_file_exist("a.zip"); },
       "Yandex Disk error. The access token was refused: Unauthorized"},
      {"no token", {}, [&] { YandexDiskDestination(none).get_file_names_placed_at_destination(); },
       "Yandex Disk error. The destination's settings hold no access token"},
      {"missing deletion", {}, [&] { d->delete_file("b.zip"); }, "Yandex Disk error. Resource not found."},
      {"missing download", {}, [&] { d->download_file("b.zip", in); },
       "Yandex Disk error. There is no file 'b.zip' in the destination folder"},
      {"deletion refused without JSON", reply("DELETE", "", 500, "<html>busy</html>"), [&] { d->delete_file("a.zip"); },
       "Yandex Disk error. the service answered 500"},
      {"listing refused", DriveFault::answer("GET", resources, 403), [&] { d->get_file_names_placed_at_destination(); },
       "Yandex Disk error. Forbidden"},
      {"listing not JSON", reply("GET", resources, 200, "<html>busy</html>"),
       [&] { d->get_file_names_placed_at_destination(); },
       "Yandex Disk error. The listing's reply (status 200) is not a JSON object"},
      {"listing without _embedded", reply("GET", resources, 200, R"({"type":"dir"})"),
       [&] { d->get_file_names_placed_at_destination(); }, "'_embedded'"},
      {"listing of a file", reply("GET", resources, 200, R"({"type":"file","_embedded":{"items":[]}})"),
       [&] { d->get_file_names_placed_at_destination(); }, "Yandex Disk error. 'disk:/kx' is not a folder"},
      {"size not a number", reply("GET", resources, 200, R"({"type":"file","name":"a.zip","size":"5x"})"),
       [&] { d->get_uploaded_file_size("a.zip"); }, "the size \"5x\" of 'a.zip' is not a number"},
      {"upload link without href", reply("GET", resources + "/upload", 200, R"({"method":"PUT"})"),
       [&] { d->send_backup_to_destination(out, "a.zip"); },
       "Yandex Disk error. The upload link's reply holds no 'href'"},
      {"upload link elsewhere", reply("GET", resources + "/upload", 200, R"({"href":"ftp://127.0.0.1/x"})"),
       [&] { d->send_backup_to_destination(out, "a.zip"); },
       "Yandex Disk error. The upload link's reply names an address of another kind"},
      {"upload too large", DriveFault::answer("PUT", "/upload-target/.*", 413), [&] { d->send_backup_to_destination(out, "a.zip"); },
       "Yandex Disk error. File too large."},
      {"folder refused", DriveFault::answer("PUT", resources, 403), [&] { at("/new/deep")->send_backup_to_destination(out, "a.zip"); },
       "Yandex Disk error. Could not create the folder 'disk:/new': Forbidden"},
      {"operation elsewhere", reply("DELETE", "", 202, R"({"href":"http://127.0.0.2:1/v1/disk/operations/x"})"),
       [&] { d->delete_file("a.zip"); }, "Yandex Disk error. The deletion operation is not on the API root"},
      {"missing local file", {}, [&] { d->send_backup_to_destination(out, "none.zip"); },
       "can't open '" + out + "none.zip': No such file or directory"},
      {"not a bare name", {}, [&] { d->send_backup_to_destination(out, "../a.zip"); },
       "'../a.zip' is not a bare file name"},
      {"folder path with ..", {}, [&] { at("/a/../b"); }, "'..' is not a folder name"},
      {"no AccessToken key", {}, [&] { YandexDiskDestination(Map{{"DestinationPath", "/x"}}); }, "'AccessToken'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) disk().inject(*c.fault);
    EXPECT_EQ(error_of(c.call), c.text);
    disk().clear_faults();
  }
  EXPECT_TRUE(fs::is_empty(in));
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(stored().count("disk:/new"), 0u);
  EXPECT_EQ(log_text().find(token), std::string::npos);
  EXPECT_EQ(log_text().find("y0_refused-token"), std::string::npos);
}

// The destination test stores, measures and deletes its file; a stored test
// file that cannot be found fails with the fixed text and keeps the local one.
TEST_F(YandexDiskTest, DestinationTestFindsItsFileOrSaysItCouldNot) {
  const std::string work = temp_root() + "work/";
  at("/tested")->test_destination(work);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"disk:/tested", "dir"}}));
  disk().inject(DriveFault::answer("GET", "/v1/disk/resources", 404));
  EXPECT_EQ(error_of([&] { at("/tested")->test_destination(work); }), "Could not find downloaded test file");
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

// The factory builds type 10 with the token of AccessInfo and asks the web
// service for none.
TEST_F(YandexDiskTest, TheFactoryBuildsTypeTenWithTheTokenOfAccessInfo) {
  cloud().reset();
  Destination factory;
  const DestinationParams params = factory.get_destination_settings(
      {{"DestinationId", 4}, {"DestinationType", 10}, {"DestinationSettings", "<S/>"},
       {"AccessInfo", "<A><TokenInfo AccessToken=\"" + token + "\"/></A>"},
       {"DestinationConfiguration", "<C Path=\"/job/\"/>"}});
  EXPECT_EQ(params.dump(), Map({{"DestinationId", 4}, {"DestinationType", 10}, {"DestinationPath", "/job/"},
                                {"JobDestinationType", ""}, {"AccessToken", token}})
                               .dump());
  DestinationPtr d = factory.get_destination_class(10)(params);
  auto* yandex = dynamic_cast<YandexDiskDestination*>(d.get());
  ASSERT_NE(yandex, nullptr);
  EXPECT_EQ(yandex->folder_path, "disk:/job");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  EXPECT_EQ(stored()["disk:/job/a.zip"], "5");
  EXPECT_TRUE(cloud().requests_to("GetTokenInfo").empty());
  EXPECT_NE(log_text().find("try to get yandex destination settings"), std::string::npos);
}

}  // namespace
}  // namespace korvex::test
