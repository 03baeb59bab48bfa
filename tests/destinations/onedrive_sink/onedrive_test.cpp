// The OneDrive destination against the fake Microsoft Graph in this process:
// the requests of each operation, folders made level by level, encoded
// names, paging, the upload session and its resumption, the download's
// redirect, the token renewal through the web service, retries, and the
// texts of every failure.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "destinations/destination/destination.h"
#include "destinations/onedrive_biz/onedrive_business_destination.h"
#include "destinations/onedrive_sink/onedrive_destination.h"
#include "support/cloud_env.h"
#include "support/fake_graph.h"
#include "support/fresh_state.h"
#include "support/log_file.h"
#include "support/random_data.h"
#include "support/test_env.h"

namespace korvex::test {

FakeGraph* g_graph_in_process = nullptr;
FakeGraph& graph() { return *g_graph_in_process; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

// The fake starts before any code reads the installation settings.
class GraphEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    graph_ = std::make_unique<FakeGraph>();
    g_graph_in_process = graph_.get();
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "OneDriveApiRoot=" << graph_->graph_root() << "\n";
  }
  void TearDown() override { graph_.reset(); }

 private:
  std::unique_ptr<FakeGraph> graph_;
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new GraphEnvironment);

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class OneDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir(true);
    cloud().reset();
    graph().reset();
    token = graph().mint_token();
    out = temp_root() + "out/";
    in = temp_root() + "in/";
    for (const std::string& dir : {out, in}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
  }

  DestinationParams settings(const Map& path, int type = 6) const {
    return {{"DestinationId", 9}, {"DestinationType", type}, {"DestinationPath", path}, {"AccessToken", token}};
  }
  // A destination whose waits are recorded instead of slept.
  std::unique_ptr<OneDriveDestination> at(const Map& path, TokenRefresher refresher = {}) {
    DriveRetryRules rules;
    rules.wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    return std::make_unique<OneDriveDestination>(settings(path), std::move(refresher), rules);
  }
  std::string write(const std::string& name, const std::string& data) {
    write_file(out + name, data);
    return data;
  }
  // The requests to the fake, as "METHOD path" (the raw path, as sent).
  std::vector<std::string> calls() {
    std::vector<std::string> list;
    for (const DriveRequest& r : graph().requests()) list.push_back(r.method + " " + r.path);
    return list;
  }
  // The stored items of that name, in creation order.
  std::vector<Json> items_named(const std::string& name) {
    std::vector<Json> found;
    for (const Json& item : graph().items()) {
      if (item.at("name") == name) found.push_back(item);
    }
    return found;
  }
  std::string id_of(const std::string& name) { return items_named(name).at(0).at("id"); }

  std::string token;
  std::string out;
  std::string in;
  std::vector<std::chrono::milliseconds> waits;
};

constexpr const char* kApi = "/v1.0/me/drive";

// The requests of an upload for each case of the folder step, and what each
// leaves in parent_folder_id.
TEST_F(OneDriveTest, UploadRequestsForEachFolderCase) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void()> setup;
    // Expected requests; "<id>" stands for the destination folder's id.
    std::vector<std::string> requests;
    std::string error;
    bool parent_set;
  };
  const std::string record = R"({"name":"backups","folder":{},"@microsoft.graph.conflictBehavior":"rename"})";
  const std::vector<Case> cases = {
      {"blank path", "", [] {}, {"PUT /v1.0/me/drive/items/root:/a.zip:/content"}, "", false},
      {"spaces only", "  ", [] {}, {"PUT /v1.0/me/drive/items/root:/a.zip:/content"}, "", false},
      {"slash only", "/", [] {}, {"PUT /v1.0/me/drive/items/root:/a.zip:/content"}, "", false},
      {"folder present", "/backups/", [this] { graph().add_item({{"name", "backups"}, {"folder", true}}); },
       {"GET /v1.0/me/drive/root:/backups", "PUT /v1.0/me/drive/items/<id>:/a.zip:/content"}, "", true},
      {"folder missing", "/backups/", [] {},
       {"GET /v1.0/me/drive/root:/backups", "POST /v1.0/me/drive/root/children",
        "PUT /v1.0/me/drive/items/<id>:/a.zip:/content"},
       "", true},
      {"nested, none present", "/a/b c/", [] {},
       {"GET /v1.0/me/drive/root:/a/b%20c", "GET /v1.0/me/drive/root:/a", "POST /v1.0/me/drive/root/children",
        "POST /v1.0/me/drive/root:/a:/children", "PUT /v1.0/me/drive/items/<id>:/a.zip:/content"},
       "", true},
      {"nested, the top present", "/a/b c/", [this] { graph().add_item({{"name", "A"}, {"folder", true}}); },
       {"GET /v1.0/me/drive/root:/a/b%20c", "GET /v1.0/me/drive/root:/a", "POST /v1.0/me/drive/root:/a:/children",
        "PUT /v1.0/me/drive/items/<id>:/a.zip:/content"},
       "", true},
      {"lookup fails otherwise", "/backups/",
       [this] { graph().inject(DriveFault::answer("GET", "/v1.0/me/drive/root:/backups", 500)); },
       {"GET /v1.0/me/drive/root:/backups"}, "One Drive error. An unspecified error has occurred.", false},
      {"creation refused", "/backups/",
       [this] { graph().inject(DriveFault::answer("POST", "/v1.0/me/drive/root/children", 400)); },
       {"GET /v1.0/me/drive/root:/backups", "POST /v1.0/me/drive/root/children"},
       "Bad request was received creating folder for one drive destination", false},
      {"upload refused", "/backups/", [this] { graph().inject(DriveFault::answer("PUT", "", 507)); },
       {"GET /v1.0/me/drive/root:/backups", "POST /v1.0/me/drive/root/children",
        "PUT /v1.0/me/drive/items/<id>:/a.zip:/content"},
       "Bad request result code 507 was received sending backup to one drive destination", true},
  };
  write("a.zip", "alpha");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    graph().reset();
    token = graph().mint_token();
    c.setup();
    auto d = at(c.path);
    EXPECT_EQ(error_of([&] { d->send_backup_to_destination(out, "a.zip"); }).value_or(""), c.error);
    EXPECT_EQ(d->parent_folder_id.has_value(), c.parent_set);
    std::vector<std::string> expected = c.requests;
    for (std::string& line : expected) {
      const size_t at = line.find("<id>");
      if (at != std::string::npos) line.replace(at, 4, percent_encode(d->parent_folder_id.value_or("?")));
    }
    EXPECT_EQ(calls(), expected);
    for (const DriveRequest& r : graph().requests()) {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      if (r.method == "POST" && r.path == "/v1.0/me/drive/root/children" && c.path == "/backups/") {
        EXPECT_EQ(r.body, record);
      }
    }
    if (c.error.empty()) {
      EXPECT_EQ(d->get_uploaded_file_size("a.zip"), 5);
      if (d->parent_folder_id) {
        EXPECT_EQ(items_named("a.zip").at(0).at("parentId"), *d->parent_folder_id);
      }
    } else {
      EXPECT_TRUE(items_named("a.zip").empty());
    }
  }
  // The nested folders are two, one below the other; no "a/b c" named item.
  EXPECT_TRUE(items_named("a/b c").empty());
}

// Listing, deletion and size by the folder's id after an upload, by path
// before one; names of other case are not the stored file.
TEST_F(OneDriveTest, OperationsAddressTheFolderByIdOrByPath) {
  const Json folder = graph().add_item({{"name", "backups"}, {"folder", true}});
  const std::string id = folder.at("id");
  graph().add_item({{"name", "old.zip"}, {"parent", id}, {"content", "old"}});
  auto fresh = at("/backups");
  EXPECT_EQ(fresh->get_file_names_placed_at_destination(), std::vector<std::string>{"old.zip"});
  fresh->delete_file("old.zip");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1.0/me/drive/root:/backups",
                                               "GET /v1.0/me/drive/items/" + percent_encode(id) + "/children",
                                               "DELETE /v1.0/me/drive/items/root:/backups/old.zip"}));
  EXPECT_EQ(graph().requests().at(1).query, "$top=200");

  write("new.zip", "new!");
  graph().clear_requests();
  fresh->send_backup_to_destination(out, "new.zip");
  EXPECT_EQ(fresh->parent_folder_id, id);
  graph().clear_requests();
  EXPECT_EQ(fresh->get_file_names_placed_at_destination(), std::vector<std::string>{"new.zip"});
  EXPECT_TRUE(fresh->is_file_exist("new.zip"));
  EXPECT_FALSE(fresh->is_file_exist("NEW.zip"));
  EXPECT_EQ(error_of([&] { fresh->get_uploaded_file_size("New.zip"); }),
            "Bad request result code was received getting a backup size at one drive destination");
  EXPECT_EQ(fresh->get_uploaded_file_size("/new.zip/"), 4);
  fresh->delete_file("new.zip");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1.0/me/drive/items/" + percent_encode(id) + "/children",
                                               "GET /v1.0/me/drive/root:/backups/new.zip",
                                               "GET /v1.0/me/drive/root:/backups/NEW.zip",
                                               "GET /v1.0/me/drive/root:/backups/New.zip",
                                               "GET /v1.0/me/drive/root:/backups/new.zip",
                                               "DELETE /v1.0/me/drive/items/" + percent_encode(id) + ":/new.zip"}));
  // A folder that is missing lists as empty and is not created.
  EXPECT_TRUE(at("/nowhere")->get_file_names_placed_at_destination().empty());
  EXPECT_TRUE(items_named("nowhere").empty());
}

// Every segment is percent-encoded, so names with a blank, "#", "?", "%"
// and a non-ASCII letter go there and back; "." and ".." segments and
// control characters are refused before any request.
TEST_F(OneDriveTest, NamesWithReservedAndNonAsciiCharactersRoundTrip) {
  const std::vector<std::string> names = {"a b.zip", "x#1.zip", "what?.zip", "100%.zip", "Łódź.zip", "a+b.zip"};
  auto d = at("/Kopie #1/ń 50%/");
  for (const std::string& name : names) write(name, "content of " + name);
  for (const std::string& name : names) d->send_backup_to_destination(out, name);
  std::vector<std::string> listed = d->get_file_names_placed_at_destination();
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> sorted_names = names;
  std::sort(sorted_names.begin(), sorted_names.end());
  EXPECT_EQ(listed, sorted_names);
  auto fresh = at("/Kopie #1/ń 50%/");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fresh->is_file_exist(name));
    EXPECT_EQ(fresh->get_uploaded_file_size(name), static_cast<long long>(("content of " + name).size()));
    fresh->download_file(name, in);
    EXPECT_EQ(read_file(in + name), "content of " + name);
    fresh->delete_file(name);
    EXPECT_FALSE(fresh->is_file_exist(name));
  }
  EXPECT_EQ(items_named("Kopie #1").size(), 1u);
  EXPECT_EQ(items_named("ń 50%").size(), 1u);
  const std::vector<std::string> sent = calls();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "GET /v1.0/me/drive/root:/Kopie%20%231/%C5%84%2050%25/what%3F.zip"),
            sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "DELETE /v1.0/me/drive/items/root:/Kopie%20%231/%C5%84%2050%25/a%2Bb.zip"),
            sent.end());

  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"/a/../b", "'..' is not a folder name"},
           {"/./b", "'.' is not a folder name"},
           {"/a//b", "'' is not a folder name"},
           {"/a\tb/", "'a?b' is not a folder name"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of([&] { at(path); }), text);
  }
  EXPECT_EQ(error_of([&] { d->send_backup_to_destination(out, "a\tb.zip"); }), "'a?b.zip' is not a bare file name");
  graph().clear_requests();
  EXPECT_EQ(error_of([&] { d->get_item("a/../../etc"); }), "'..' is not a folder name");
  EXPECT_TRUE(calls().empty());
}

// Listings follow every page; names that are not bare are left out.
TEST_F(OneDriveTest, ListingFollowsEveryPageAndSkipsNamesThatAreNotBare) {
  graph().set_page_size(2);
  const Json folder = graph().add_item({{"name", "kx"}, {"folder", true}});
  for (int i = 1; i <= 5; ++i) {
    graph().add_item({{"name", "f" + std::to_string(i) + ".zip"}, {"parent", folder.at("id")}, {"content", "x"}});
  }
  graph().add_item({{"name", "bad\nname"}, {"parent", folder.at("id")}, {"content", "x"}});
  auto d = at("/kx");
  EXPECT_EQ(d->get_file_names_placed_at_destination(),
            (std::vector<std::string>{"f1.zip", "f2.zip", "f3.zip", "f4.zip", "f5.zip"}));
  std::vector<std::string> queries;
  for (const DriveRequest& r : graph().requests()) {
    if (r.path.find("/children") != std::string::npos) queries.push_back(r.query);
  }
  EXPECT_EQ(queries, (std::vector<std::string>{"$top=200", "$top=2&$skiptoken=s2", "$top=2&$skiptoken=s4"}));
  EXPECT_NE(log_text().find("a listed file is skipped: 'bad?name' is not a bare file name"), std::string::npos);
}

// 30 MB through an upload session, one fragment cut off mid-way: the upload
// asks the session what it holds and goes on from there; no token reaches
// the upload address; memory stays flat both ways.
TEST_F(OneDriveTest, ThirtyMegabytesResumeAfterABrokenFragmentInFlatMemory) {
  constexpr long long kSize = 30'000'000;
  write_random_file(out + "big.7z", kSize);
  const std::string hash = sha256_of_file(out + "big.7z");
  DriveFault drop;
  drop.method = "PUT";
  drop.path = "/up/.*";
  drop.drop_after_bytes = (3 << 20) + 1000;
  graph().inject(drop);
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
  for (const DriveRequest& r : graph().requests()) {
    if (r.path.find("createUploadSession") != std::string::npos) {
      EXPECT_EQ(r.path, "/v1.0/me/drive/items/" + percent_encode(*d->parent_folder_id) + ":/big.7z:/createUploadSession");
      EXPECT_EQ(r.body, R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})");
    }
    if (r.listener != "content") continue;
    EXPECT_FALSE(r.header("Authorization").has_value()) << r.method << " " << r.path;
    if (r.path.rfind("/up/", 0) == 0) {
      session.push_back(r.method + " " + r.header("Content-Range").value_or("") + (r.dropped ? " dropped" : ""));
    }
  }
  const std::string total = "/" + std::to_string(kSize);
  // 9 whole 320 KiB units of the broken fragment were kept.
  EXPECT_EQ(session, (std::vector<std::string>{"PUT bytes 0-10485759" + total + " dropped", "GET ",
                                               "PUT bytes 2949120-13434879" + total,
                                               "PUT bytes 13434880-23920639" + total,
                                               "PUT bytes 23920640-29999999" + total}));
}

// A session that ended starts once more; a refused fragment fails the upload
// with its status and cancels the session, leaving nothing stored.
TEST_F(OneDriveTest, SessionEndedStartsAgainAndARefusedFragmentCancelsIt) {
  write("s.zip", std::string(5 << 20, 'z'));
  graph().inject(DriveFault::answer("PUT", "/up/.*", 404));
  auto d = at("");
  d->send_backup_to_destination(out, "s.zip");
  EXPECT_EQ(d->get_uploaded_file_size("s.zip"), 5 << 20);
  int sessions = 0;
  for (const std::string& call : calls()) sessions += call.find("createUploadSession") != std::string::npos;
  EXPECT_EQ(sessions, 2);

  graph().clear_requests();
  graph().inject(DriveFault::answer("PUT", "/up/.*", 400));
  write("t.zip", std::string(5 << 20, 't'));
  EXPECT_EQ(error_of([&] { d->send_backup_to_destination(out, "t.zip"); }),
            "Bad request result code 400 was received sending backup to one drive destination");
  EXPECT_EQ(calls().back().rfind("DELETE /up/", 0), 0u);
  EXPECT_FALSE(d->is_file_exist("t.zip"));
  EXPECT_TRUE(items_named("t.zip").empty());
}

// The content request carries the token; its redirect target gets none. A
// reply other than 200 creates no local file; a stored local file of that
// name is replaced.
TEST_F(OneDriveTest, DownloadFollowsTheRedirectWithoutTheToken) {
  auto d = at("/dl");
  write("a.zip", "stored content");
  d->send_backup_to_destination(out, "a.zip");
  write_file(in + "a.zip", "old local content, longer");
  graph().clear_requests();
  d->download_file("a.zip", in);
  EXPECT_EQ(read_file(in + "a.zip"), "stored content");
  const std::vector<DriveRequest> sent = graph().requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].path, "/v1.0/me/drive/items/" + percent_encode(id_of("a.zip")) + "/content");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(sent[2].listener, "content");
  EXPECT_FALSE(sent[2].header("Authorization").has_value());

  fs::remove(in + "a.zip");
  for (int status : {206, 500}) {
    SCOPED_TRACE(status);
    graph().inject(DriveFault::answer("GET", "/dl/.*", status));
    EXPECT_EQ(error_of([&] { d->download_file("a.zip", in); }), "a file content was not downloaded");
    EXPECT_TRUE(fs::is_empty(in));
  }
}

// A refused token is renewed once through the factory's token path (the web
// service's GetTokenInfo), for both types the factory builds.
TEST_F(OneDriveTest, AnExpiredTokenIsRenewedOnceThroughTheWebService) {
  LocalDB db;
  fresh_state_file(db);
  db.add_new_agent("agent-key-1", 42, "db-host", "Ann", 1, Map::array(), 0, 2, 10, 3, temp_root() + "work/");
  for (int type : {6, 7}) {
    SCOPED_TRACE(type);
    graph().reset();
    cloud().reset();
    db.add_destination(type, "Drive", type, "<S/>", "<A/>");
    graph().mint_token("access-token-" + std::to_string(type));
    cloud().script_always("GetTokenInfo", Reply::envelope({{"AccessToken", "access-token-" + std::to_string(type)}}));
    Destination factory;
    DestinationParams params = factory.get_destination_settings(
        {{"DestinationId", type}, {"DestinationType", type}, {"DestinationSettings", "<S/>"}, {"AccessInfo", "<A/>"},
         {"DestinationName", "Drive"}, {"DestinationConfiguration", "<C Path=\"/job\"/>"}});
    EXPECT_EQ(params.at("AccessToken"), "access-token-" + std::to_string(type));
    DestinationPtr d = factory.get_destination_class(type)(params);
    if (type == 7) {
      auto* business = dynamic_cast<OneDriveBusinessDestination*>(d.get());
      ASSERT_NE(business, nullptr);
      EXPECT_EQ(business->destination_name, "One Drive for Business");
    }
    write("a.zip", "alpha");
    write("b.zip", "beta");
    d->send_backup_to_destination(out, "a.zip");

    // The hour is over mid-job; the web service hands out the next token.
    graph().expire_tokens();
    const std::string fresh = graph().mint_token("fresh-token-" + std::to_string(type));
    cloud().script_always("GetTokenInfo", Reply::envelope({{"AccessToken", fresh}}));
    cloud().clear_requests();
    graph().clear_requests();
    d->send_backup_to_destination(out, "b.zip");
    EXPECT_EQ(d->get_file_names_placed_at_destination(), (std::vector<std::string>{"a.zip", "b.zip"}));
    EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 1u);
    const std::vector<DriveRequest> sent = graph().requests();
    EXPECT_EQ(sent.at(0).header("Authorization"), "Bearer access-token-" + std::to_string(type));
    EXPECT_EQ(sent.at(1).header("Authorization"), "Bearer " + fresh);
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + fresh);
    EXPECT_EQ(log_text().find(fresh), std::string::npos);

    // A service that gives no fresh token: the refusal stands, and an
    // existence check fails instead of reading as absent.
    graph().expire_tokens();
    cloud().script_always("GetTokenInfo", Reply::failure("no token"));
    EXPECT_EQ(error_of([&] { d->is_file_exist("a.zip"); }),
              (type == 6 ? "One Drive" : "One Drive for Business") +
                  std::string(" error. Access token has expired or is not yet valid."));
  }
}

// 429 and 503 wait their Retry-After (capped) and go again, three sends at
// most, on the API and on the upload address alike.
TEST_F(OneDriveTest, BusyRepliesAreRetriedAfterTheirWait) {
  auto d = at("");
  write("a.zip", "alpha");
  d->send_backup_to_destination(out, "a.zip");
  DriveFault busy = DriveFault::answer("GET", "", 429);
  busy.retry_after = 7;
  graph().inject(busy);
  EXPECT_TRUE(d->is_file_exist("a.zip"));
  DriveFault unavailable = DriveFault::answer("PUT", "/up/.*", 503);
  unavailable.retry_after = 3600;
  graph().inject(unavailable);
  write("big.zip", std::string(5 << 20, 'b'));
  d->send_backup_to_destination(out, "big.zip");
  EXPECT_EQ(d->get_uploaded_file_size("big.zip"), 5 << 20);
  graph().inject(DriveFault::answer("DELETE", "", 503, 3));
  EXPECT_EQ(error_of([&] { d->delete_file("a.zip"); }),
            "One Drive. Request failed, deleting a test file: The service is not available. Try the request again "
            "after a delay.");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{7s, 60s, 2s, 2s}));
}

// Every failure text, and what each leaves behind.
TEST_F(OneDriveTest, FailureTexts) {
  auto d = at("/kx");
  write("a.zip", "alpha");
  write("c.zip", "gamma");
  d->send_backup_to_destination(out, "a.zip");
  auto fresh = at("/kx");
  write_file(in + "a.zip", "kept");
  auto reply = [](const std::string& method, const std::string& path, int status, const std::string& body) {
    DriveFault f = DriveFault::answer(method, path, status);
    f.body = body;
    return f;
  };
  struct Case {
    const char* what;
    std::optional<DriveFault> fault;
    std::function<void()> call;
    std::string text;
  };
  const std::string listing = "/v1.0/me/drive/items/.*/children";
  const std::vector<Case> cases = {
      {"missing size", {}, [&] { d->get_uploaded_file_size("b.zip"); },
       "Bad request result code was received getting a backup size at one drive destination"},
      {"missing download", {}, [&] { d->download_file("b.zip", in); }, "a file was not found"},
      {"refused deletion", {}, [&] { d->delete_file("b.zip"); },
       "One Drive. Request failed, deleting a test file: The resource could not be found."},
      {"deletion refused without JSON", reply("DELETE", "", 500, "<html>busy</html>"), [&] { d->delete_file("a.zip"); },
       "One Drive. Request failed, deleting a test file: the service answered 500"},
      {"listing refused", DriveFault::answer("GET", listing, 403), [&] { d->get_file_names_placed_at_destination(); },
       "One Drive error. Access denied"},
      {"listing not JSON", reply("GET", listing, 200, "<html>busy</html>"),
       [&] { d->get_file_names_placed_at_destination(); },
       "One Drive error. The listing's reply (status 200) is not a JSON object"},
      {"listing without value", reply("GET", listing, 200, R"({"values":[]})"),
       [&] { d->get_file_names_placed_at_destination(); }, "'value'"},
      {"next page elsewhere", reply("GET", listing, 200, R"({"value":[],"@odata.nextLink":"http://127.0.0.2/x"})"),
       [&] { d->get_file_names_placed_at_destination(); },
       "One Drive error. The listing's next page is not on the Graph root"},
      {"item without id", reply("GET", "/v1.0/me/drive/root:/kx/a.zip", 200, R"({"name":"a.zip","size":5})"),
       [&] { d->is_file_exist("a.zip"); }, "'id'"},
      {"item without size", reply("GET", "/v1.0/me/drive/root:/kx/a.zip", 200, R"({"id":"x","name":"a.zip"})"),
       [&] { d->get_uploaded_file_size("a.zip"); }, "'size'"},
      {"size not a number", reply("GET", "/v1.0/me/drive/root:/kx/a.zip", 200, R"({"id":"x","size":"5x"})"),
       [&] { d->get_uploaded_file_size("a.zip"); }, "the size \"5x\" of 'a.zip' is not a number"},
      {"lookup refused", DriveFault::answer("GET", "/v1.0/me/drive/root:/kx", 403), [&] { fresh->get_file_names_placed_at_destination(); },
       "One Drive error. Access denied"},
      {"existence check refused", DriveFault::answer("GET", "", 500), [&] { d->is_file_exist("a.zip"); },
       "One Drive error. An unspecified error has occurred."},
      {"session refused", DriveFault::answer("POST", ".*createUploadSession", 507), [&] {
         write("big.zip", std::string(5 << 20, 'b'));
         d->send_backup_to_destination(out, "big.zip");
       },
       "Bad request result code 507 was received sending backup to one drive destination"},
      {"missing local file", {}, [&] { d->send_backup_to_destination(out, "none.zip"); },
       "can't open '" + out + "none.zip': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) graph().inject(*c.fault);
    EXPECT_EQ(error_of(c.call), c.text);
    graph().clear_faults();
  }
  EXPECT_EQ(read_file(in + "a.zip"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), 1);
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(log_text().find(token), std::string::npos);
}

// The destination test stores and deletes its file; when the upload fails,
// nothing is deleted and the local test file stays.
TEST_F(OneDriveTest, DestinationTestStopsAtTheFirstFailure) {
  const std::string work = temp_root() + "work/";
  at("/tested")->test_destination(work);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(graph().items().size(), 1u);  // the folder
  graph().clear_requests();
  graph().inject(DriveFault::answer("PUT", "", 507));
  EXPECT_EQ(error_of([&] { at("/tested")->test_destination(work); }),
            "Bad request result code 507 was received sending backup to one drive destination");
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
  for (const std::string& call : calls()) EXPECT_EQ(call.rfind("DELETE", 0), std::string::npos) << call;
}

}  // namespace
}  // namespace korvex::test
