// The Azure Blob destination against Azurite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "destinations/azure_sink/azure_destination.h"
#include "destinations/driver_suite.h"
#include "support/fault_proxy.h"
#include "support/log_file.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuiteContainer = "kx-suite";

// Every request of the destination goes through the fault proxy, which
// passes it unchanged unless a test cues a fault.
FaultProxy& azure_proxy() {
  static FaultProxy proxy({std::stoi(service_fact("AZURITE_PORT"))}, false, true);
  return proxy;
}

class AzureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const int port = azure_proxy().port_for(std::stoi(service_fact("AZURITE_PORT")));
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "AzureBlobEndpoint=http://" << azure_proxy().host() << ":" << port << "/" << service_fact("AZURITE_ACCOUNT")
        << "\n";
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new AzureEnvironment);

DestinationParams azure_settings(const Map& path, const std::string& container = kSuiteContainer,
                                 const std::string& key = service_fact("AZURITE_KEY")) {
  return {{"DestinationPath", path},
          {"ContainerName", container},
          {"AccountName", service_fact("AZURITE_ACCOUNT")},
          {"AccountKey", key}};
}

// A valid base64 key that is not the account's.
const std::string kWrongKey = "V3JvbmctQWNjb3VudC1LZXktUzNjcmV0LTAxMjM0NTY3ODk=";

DriverBackend azure_backend() {
  DriverBackend b;
  b.name = "azurite";
  b.settings = [](const std::string& folder) { return azure_settings(folder); };
  b.make = [](const DestinationParams& p, const TransferTuning& t) -> DestinationPtr {
    return std::make_unique<AzureDestination>(p, t);
  };
  b.wrong_login = [](const std::string& folder) { return azure_settings(folder, kSuiteContainer, kWrongKey); };
  b.login_error = "403 AuthorizationFailure";
  b.wrong_secret = kWrongKey;
  b.proxy = azure_proxy;
  b.proxied = b.settings;
  b.break_listing = [](FaultProxy& proxy) { proxy.fail_request(2); };
  return b;
}

INSTANTIATE_TEST_SUITE_P(Azure, DriverSuite, ::testing::Values(azure_backend()), backend_name);

// A container of this test alone (the listing of its root sees every blob).
class AzureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir(true);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    container_ = "kx" + std::to_string(::getpid()) + "-" + name.substr(0, 40);
    out_ = temp_root() + "out/";
    in_ = temp_root() + "in/";
    fs::create_directories(out_);
    fs::create_directories(in_);
  }
  AzureDestination at(const Map& path, const TransferTuning& tuning = {}) {
    return AzureDestination(azure_settings(path, container_), tuning);
  }
  std::string write(const std::string& name, const std::string& data) {
    write_file(out_ + name, data);
    return data;
  }
  // A request signed apart from the destination, for what it never does.
  TransferRequest raw_request(const std::string& method, const std::string& blob, NameValues query = {},
                              NameValues headers = {}, const std::string& body = "") {
    const std::string account = service_fact("AZURITE_ACCOUNT");
    SharedKeyRequest sig;
    sig.method = method;
    sig.path = "/" + account + "/" + container_ + "/" + blob;
    sig.query = query;
    sig.headers = {{"x-ms-date", http_date_now()}, {"x-ms-version", kAzureApiVersion}};
    for (auto& h : headers) sig.headers.push_back(h);
    TransferRequest r;
    r.method = method;
    r.url = "http://" + service_fact("AZURITE_HOST") + ":" + service_fact("AZURITE_PORT") + sig.path;
    for (size_t i = 0; i < query.size(); ++i) r.url += (i ? "&" : "?") + query[i].first + "=" + query[i].second;
    r.protocols = "http";
    for (const auto& [n, v] : sig.headers) r.headers.push_back(n + ": " + v);
    sig.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.headers.push_back("Authorization: " + shared_key_authorization(sig, account, service_fact("AZURITE_KEY")));
    if (!body.empty()) r.body = TransferBody::from_text(body);
    return r;
  }
  TransferResult raw(const std::string& method, const std::string& blob, NameValues query = {}) {
    return perform_transfer(raw_request(method, blob, std::move(query)));
  }

  std::string container_, out_, in_;
};

TEST_F(AzureTest, MissingSettingsAndCallsBeforeConnect) {
  Map params = azure_settings("/d", container_);
  params.erase("DestinationPath");
  EXPECT_EQ(error_of([&] { AzureDestination d(params); }), "'DestinationPath'");
  for (const char* key : {"AccountName", "AccountKey", "ContainerName"}) {
    Map p = azure_settings("/d", container_);
    p.erase(key);
    AzureDestination d(p);  // the constructor reads the folder only
    EXPECT_EQ(error_of([&] { d.connect(); }), "'" + std::string(key) + "'");
  }
  Map bad_account = azure_settings("/d", container_);
  bad_account["AccountName"] = "Dev.Store/x";
  EXPECT_EQ(error_of([&] { AzureDestination(bad_account).connect(); }),
            "'Dev.Store/x' is not a storage account name");
  Map bad_key = azure_settings("/d", container_, "not*base64*key!!");
  EXPECT_EQ(error_of([&] { AzureDestination(bad_key).connect(); }), "the storage account key is not base64");
  EXPECT_EQ(log_text().find("not*base64*key!!"), std::string::npos);

  AzureDestination d = at("/d");
  write("a.zip", "x");
  for (auto op : std::vector<std::function<void()>>{
           [&] { d.send_backup_to_destination(out_, "a.zip"); }, [&] { d.get_uploaded_file_size("a.zip"); },
           [&] { d.get_file_names_placed_at_destination(); }, [&] { d.delete_file("a.zip"); },
           [&] { d.is_file_exist("a.zip"); }, [&] { d.download_file("a.zip", in_); }}) {
    EXPECT_EQ(error_of(op), "the destination is not connected");
  }
  EXPECT_TRUE(fs::is_empty(in_));
}

// A folder with a "." or ".." segment is refused before any request reaches
// the service (every request passes the proxy, which would list it).
TEST_F(AzureTest, DotSegmentsAreRefusedBeforeAnyRequest) {
  write("a.zip", "x");
  const size_t before = azure_proxy().request_lines().size();
  for (const char* path : {"..", "/a/..", "/a/../b", "./a", "a/./b/", "a/.", "/a/b/../../.."}) {
    SCOPED_TRACE(path);
    auto d = at(path);
    EXPECT_EQ(error_of([&] { d.connect(); }),
              "'" + d.destination_path + "' holds a '.' or '..' segment, which an object name cannot carry");
    EXPECT_EQ(error_of([&] { d.send_backup_to_destination(out_, "a.zip"); }), "the destination is not connected");
  }
  EXPECT_EQ(azure_proxy().request_lines().size(), before);
  // Dots inside a segment are names like any other.
  auto d = at("/a..b/.c/..d");
  d.connect();
  d.send_backup_to_destination(out_, "a.zip");
  EXPECT_EQ(d.get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
}

TEST_F(AzureTest, BlobPrefixTableAndContentType) {
  const std::string name = "sales202401311200.7z";
  write(name, "seven");
  const std::vector<std::pair<Map, std::string>> cases = {{"", ""},
                                                          {"  ", ""},
                                                          {"/", ""},
                                                          {"/backups/daily", "backups/daily/"},
                                                          {"backups/daily/", "backups/daily/"},
                                                          {"other", "other/"}};
  for (const auto& [path, prefix] : cases) {
    SCOPED_TRACE(path.dump());
    AzureDestination d = at(path);
    EXPECT_EQ(d.destination_path, prefix);
    d.connect();  // creates the container once, then keeps it and its blobs
    d.send_backup_to_destination(out_, name);
    EXPECT_EQ(d.get_uploaded_file_size(name), 5);
  }
  AzureDestination root = at("");
  root.connect();
  std::vector<std::string> names = root.get_file_names_placed_at_destination();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"backups/daily/" + name, "other/" + name, name}));
  AzureDestination backups = at("backups");
  backups.connect();
  EXPECT_EQ(backups.get_file_names_placed_at_destination(), std::vector<std::string>{"daily/" + name});
  AzureDestination daily = at("/backups/daily/");
  daily.connect();
  EXPECT_TRUE(daily.is_file_exist(name));
  EXPECT_FALSE(daily.is_file_exist("other.zip"));
  // Every upload is typed as a zip archive, whatever its extension.
  const TransferResult head = raw("HEAD", "backups/daily/" + name);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, "application/zip");
}

TEST_F(AzureTest, ListingFollowsMarkersPastAThousandBlobs) {
  AzureDestination d = at("in");
  d.connect();
  // 1000 blobs before the wanted one in name order.
  for (int first = 0; first < 1000; first += 100) {
    std::vector<TransferRequest> puts;
    for (int i = first; i < first + 100; ++i) {
      char blob[32];
      std::snprintf(blob, sizeof blob, "in/a%04d.zip", i);
      puts.push_back(raw_request("PUT", blob, {}, {{"x-ms-blob-type", "BlockBlob"}}, "k"));
    }
    for (const TransferOutcome& o : perform_all(puts, 8)) ASSERT_TRUE(o.ok() && o.result.status == 201);
  }
  write("z.zip", "last");
  d.send_backup_to_destination(out_, "z.zip");
  const std::vector<std::string> names = d.get_file_names_placed_at_destination();
  ASSERT_EQ(names.size(), 1001u);
  EXPECT_EQ(names.front(), "a0000.zip");
  EXPECT_EQ(names.back(), "z.zip");
  EXPECT_TRUE(d.is_file_exist("z.zip"));
}

TEST_F(AzureTest, FiftyMegabytesGoInBlocksAndComeBackIntact) {
  const std::string data = write("big.zip", random_bytes(50'000'000));
  TransferTuning tuning;
  tuning.single_request_limit = 5 << 20;
  tuning.min_part_size = 5 << 20;
  AzureDestination d = at("m", tuning);
  d.connect();
  d.send_backup_to_destination(out_, "big.zip");
  EXPECT_EQ(d.get_uploaded_file_size("big.zip"), 50'000'000);
  const TransferResult blocks = raw("GET", "m/big.zip", {{"comp", "blocklist"}});
  EXPECT_EQ(blocks.status, 200);
  size_t count = 0;
  for (size_t at = 0; (at = blocks.body.find("<Block>", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(raw("HEAD", "m/big.zip").content_type, "application/zip");
  d.download_file("big.zip", in_);
  EXPECT_TRUE(read_file(in_ + "big.zip") == data);
}

// A blob with a snapshot is deleted together with it.
TEST_F(AzureTest, DeletesABlobThatHasSnapshots) {
  write("a.zip", "one");
  AzureDestination d = at("");
  d.connect();
  d.send_backup_to_destination(out_, "a.zip");
  ASSERT_EQ(raw("PUT", "a.zip", {{"comp", "snapshot"}}).status, 201);
  d.delete_file("a.zip");
  EXPECT_TRUE(d.get_file_names_placed_at_destination().empty());
  const TransferResult listed = raw("GET", "", {{"comp", "list"}, {"include", "snapshots"}, {"restype", "container"}});
  EXPECT_EQ(listed.body.find("a.zip"), std::string::npos) << listed.body;
}

TEST_F(AzureTest, ServiceErrorsCarryTheCode) {
  AzureDestination d = at("d");
  d.connect();
  EXPECT_EQ(error_of([&] { d.get_uploaded_file_size("absent.zip"); }),
            "Azure Get Blob Properties of '" + container_ + "/d/absent.zip' failed: 404 BlobNotFound");
  EXPECT_EQ(error_of([&] { d.delete_file("absent.zip"); }),
            "Azure Delete Blob of '" + container_ + "/d/absent.zip' failed: 404 BlobNotFound: The specified blob does not exist.");
  EXPECT_EQ(error_of([&] { d.download_file("absent.zip", in_); }),
            "Azure Get Blob of '" + container_ + "/d/absent.zip' failed: 404 BlobNotFound: The specified blob does not exist.");
  EXPECT_TRUE(fs::is_empty(in_));
  EXPECT_NE(log_text().find("404 BlobNotFound"), std::string::npos);

  AzureDestination bad(azure_settings("d", "Bad_Name"));
  const auto error = error_of([&] { bad.connect(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->find("Azure Create Container 'Bad_Name' failed: 400 InvalidResourceName"), 0u) << *error;
  // The object stays usable after failures.
  write("a.zip", "abc");
  d.send_backup_to_destination(out_, "a.zip");
  EXPECT_EQ(d.get_uploaded_file_size("a.zip"), 3);
}

}  // namespace
}  // namespace korvex::test
