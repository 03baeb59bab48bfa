// The S3 destination against the signature-checking S3 emulator.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "destinations/driver_suite.h"
#include "destinations/s3_sink/amazon_destination.h"
#include "support/fault_proxy.h"
#include "support/log_file.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

const std::string kSuiteBucket = "kx-suite";

// A request to the emulator signed apart from the destination (set-up only).
TransferRequest s3_request(const std::string& method, const std::string& path, TransferBody body = TransferBody::none()) {
  SigV4Request sig;
  sig.method = method;
  sig.path = path;
  sig.payload_hash = body.kind == TransferBody::Kind::Text ? sha256_hex(body.text) : sha256_hex("");
  const std::string date = utc_now("%Y%m%dT%H%M%SZ");
  const std::string host = service_fact("S3_HOST") + ":" + service_fact("S3_PORT");
  sig.headers = {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", sig.payload_hash}};
  TransferRequest r;
  r.method = method;
  r.url = "http://" + host + uri_encode(path, true);
  r.protocols = "http";
  for (const auto& [n, v] : sig.headers) r.headers.push_back(n + ": " + v);
  r.headers.push_back("Authorization: " +
                      sigv4_authorization(sig, date,
                                          {service_fact("S3_ACCESS_KEY"), service_fact("S3_SECRET_KEY"), "us-east-1"}));
  r.body = std::move(body);
  return r;
}

TransferResult s3_call(const std::string& method, const std::string& path) {
  return perform_transfer(s3_request(method, path));
}

void make_bucket(const std::string& bucket) {
  const long status = s3_call("PUT", "/" + bucket).status;
  ASSERT_TRUE(status == 200 || status == 409) << status;
}

// Every request of the destination goes through the fault proxy, which
// passes it unchanged unless a test cues a fault.
FaultProxy& s3_proxy() {
  static FaultProxy proxy({std::stoi(service_fact("S3_PORT"))}, false, true);
  return proxy;
}

class S3Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    const int port = s3_proxy().port_for(std::stoi(service_fact("S3_PORT")));
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "S3Endpoint=http://" << s3_proxy().host() << ":" << port << "\nS3Region=" << service_fact("S3_REGION")
        << "\n";
    make_bucket(kSuiteBucket);
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new S3Environment);

DestinationParams s3_settings(const Map& path, const std::string& bucket = kSuiteBucket,
                              const std::string& secret = service_fact("S3_SECRET_KEY")) {
  return {{"AccessKey", service_fact("S3_ACCESS_KEY")},
          {"SecretKey", secret},
          {"DestinationPath", path},
          {"BucketName", bucket}};
}

DriverBackend s3_backend() {
  DriverBackend b;
  b.name = "s3";
  b.settings = [](const std::string& folder) { return s3_settings(folder); };
  b.make = [](const DestinationParams& p, const TransferTuning& t) -> DestinationPtr {
    return std::make_unique<AmazonDestination>(p, t);
  };
  b.wrong_login = [](const std::string& folder) { return s3_settings(folder, kSuiteBucket, "Wrong-S3cret-Key"); };
  b.login_error = "403 SignatureDoesNotMatch";
  b.wrong_secret = "Wrong-S3cret-Key";
  b.proxy = s3_proxy;
  b.proxied = b.settings;
  b.break_listing = [](FaultProxy& proxy) { proxy.fail_request(2); };
  return b;
}

INSTANTIATE_TEST_SUITE_P(S3, DriverSuite, ::testing::Values(s3_backend()), backend_name);

// A bucket of this test alone (the listing of a bucket's root sees every key).
class AmazonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir(true);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bucket_ = "kx" + std::to_string(::getpid()) + "-" + name.substr(0, 40);
    make_bucket(bucket_);
    out_ = temp_root() + "out/";
    in_ = temp_root() + "in/";
    fs::create_directories(out_);
    fs::create_directories(in_);
  }
  AmazonDestination at(const Map& path, const TransferTuning& tuning = {}) {
    return AmazonDestination(s3_settings(path, bucket_), tuning);
  }
  std::string write(const std::string& name, const std::string& data) {
    write_file(out_ + name, data);
    return data;
  }

  std::string bucket_, out_, in_;
};

TEST_F(AmazonTest, ConstructorNamesTheMissingKeyAndSendsNothing) {
  const Map full = s3_settings("/d", bucket_);
  for (const char* key : {"AccessKey", "SecretKey", "DestinationPath", "BucketName"}) {
    Map params = full;
    params.erase(key);
    EXPECT_EQ(error_of([&] { AmazonDestination d(params); }), "'" + std::string(key) + "'");
  }
  // Keys are read in a fixed order: the first missing key is named.
  EXPECT_EQ(error_of([&] { AmazonDestination d(Map::object()); }), "'AccessKey'");
  Map bad_path = full;
  bad_path["DestinationPath"] = 5;
  EXPECT_EQ(error_of([&] { AmazonDestination d(bad_path); }), "Failed to get correct path. Path 5 is not a string");
  Map header_break = full;
  header_break["AccessKey"] = "S3RVER\r\nX-Evil: 1";
  EXPECT_EQ(error_of([&] { AmazonDestination d(header_break); }), "AccessKey holds a control character");
  EXPECT_NE(log_text().find("'BucketName'"), std::string::npos);

  // Nothing works before connect, and nothing is sent.
  AmazonDestination d(full);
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
TEST_F(AmazonTest, DotSegmentsAreRefusedBeforeAnyRequest) {
  write("a.zip", "x");
  const size_t before = s3_proxy().request_lines().size();
  for (const char* path : {"..", "/a/..", "/a/../b", "./a", "a/./b/", "a/.", "/a/b/../../.."}) {
    SCOPED_TRACE(path);
    auto d = at(path);
    EXPECT_EQ(error_of([&] { d.connect(); }),
              "'" + d.destination_path + "' holds a '.' or '..' segment, which an object name cannot carry");
    EXPECT_EQ(error_of([&] { d.send_backup_to_destination(out_, "a.zip"); }), "the destination is not connected");
  }
  EXPECT_EQ(s3_proxy().request_lines().size(), before);
  // Dots inside a segment are names like any other.
  auto d = at("/a..b/.c/..d");
  d.connect();
  d.send_backup_to_destination(out_, "a.zip");
  EXPECT_EQ(d.get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
}

// Where a file lands and how it is listed, for each form of the folder.
TEST_F(AmazonTest, KeyPrefixTable) {
  const std::string name = "sales202401011200.zip";
  write(name, "data");
  const std::vector<std::pair<Map, std::string>> cases = {
      {"", ""}, {"   ", ""}, {"/", ""}, {"//", ""}, {"daily", "daily/"}, {"/daily/", "daily/"}, {"/db/daily", "db/daily/"}};
  for (const auto& [path, prefix] : cases) {
    SCOPED_TRACE(path.dump());
    AmazonDestination d = at(path);
    EXPECT_EQ(d.destination_path, prefix);
    d.connect();
    d.send_backup_to_destination(out_, name);
    EXPECT_EQ(d.get_file_names_placed_at_destination(), std::vector<std::string>{name});
    EXPECT_TRUE(d.is_file_exist(name));
    EXPECT_EQ(d.get_uploaded_file_size(name), 4);
  }
  // The root sees full keys; a shallower folder keeps the sub-path of deeper ones.
  AmazonDestination root = at("");
  root.connect();
  std::vector<std::string> keys = root.get_file_names_placed_at_destination();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"daily/" + name, "db/daily/" + name, name}));
  AmazonDestination db = at("/db");
  db.connect();
  EXPECT_EQ(db.get_file_names_placed_at_destination(), std::vector<std::string>{"daily/" + name});
  EXPECT_FALSE(db.is_file_exist(name));
  AmazonDestination daily = at("daily");
  daily.connect();
  daily.delete_file(name);
  EXPECT_TRUE(daily.get_file_names_placed_at_destination().empty());
  keys = root.get_file_names_placed_at_destination();
  EXPECT_EQ(keys.size(), 2u);
}

// The listing follows every page: a key past the first thousand is found.
TEST_F(AmazonTest, ListingPagesPastTheFirstThousandKeys) {
  // 1000 keys before the wanted one in key order.
  for (int first = 0; first < 1000; first += 100) {
    std::vector<TransferRequest> puts;
    for (int i = first; i < first + 100; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "/in/a%04d.zip", i);
      puts.push_back(s3_request("PUT", "/" + bucket_ + key, TransferBody::from_text("k")));
    }
    for (const TransferOutcome& o : perform_all(puts, 8)) ASSERT_TRUE(o.ok() && o.result.status == 200);
  }
  write("z.zip", "last");
  AmazonDestination d = at("in");
  d.connect();
  d.send_backup_to_destination(out_, "z.zip");
  const std::vector<std::string> names = d.get_file_names_placed_at_destination();
  ASSERT_EQ(names.size(), 1001u);
  EXPECT_EQ(names.front(), "a0000.zip");
  EXPECT_EQ(names.back(), "z.zip");
  EXPECT_TRUE(d.is_file_exist("z.zip"));
}

// Five-MiB parts, as the service's smallest.
TransferTuning five_mib_parts() {
  TransferTuning tuning;
  tuning.single_request_limit = 5 << 20;
  tuning.min_part_size = 5 << 20;
  return tuning;
}

TEST_F(AmazonTest, FiftyMegabytesGoInPartsAndComeBackIntact) {
  const std::string data = write("big.zip", random_bytes(50'000'000));
  AmazonDestination d = at("m", five_mib_parts());
  d.connect();
  d.send_backup_to_destination(out_, "big.zip");
  EXPECT_EQ(d.get_uploaded_file_size("big.zip"), 50'000'000);
  d.download_file("big.zip", in_);
  EXPECT_TRUE(read_file(in_ + "big.zip") == data);
}

// Requests of one kind seen by the proxy since `first` (an index into its lines).
size_t requests_with(const std::string& text, size_t first = 0) {
  const std::vector<std::string> lines = s3_proxy().request_lines();
  return static_cast<size_t>(std::count_if(lines.begin() + static_cast<long>(std::min(first, lines.size())),
                                           lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A multipart upload cut part-way is aborted, so its parts are not kept; one
// whose service stalls starts none of its queued parts once a part failed.
TEST_F(AmazonTest, BrokenMultipartUploadsAreAbortedAndStartNoQueuedPart) {
  write("big.zip", random_bytes(3 << 20));
  TransferTuning tuning;
  tuning.single_request_limit = 256 << 10;
  tuning.min_part_size = 256 << 10;  // twelve parts
  tuning.low_speed_time = std::chrono::seconds(3);
  AmazonDestination d = at("m", tuning);
  d.connect();

  s3_proxy().clear();
  size_t first = s3_proxy().request_lines().size();
  s3_proxy().cut_after(1 << 20);
  EXPECT_TRUE(error_of([&] { d.send_backup_to_destination(out_, "big.zip"); }).has_value());
  EXPECT_EQ(requests_with("DELETE /" + bucket_ + "/m/big.zip?uploadId=", first), 1u);

  const long before = s3_proxy().connections();
  s3_proxy().stall_after(600 << 10);
  EXPECT_TRUE(error_of([&] { d.send_backup_to_destination(out_, "big.zip"); }).has_value());
  s3_proxy().clear();
  // CreateMultipartUpload, the four parts in flight when the service
  // stalled, and the abort: no queued part started.
  EXPECT_LE(s3_proxy().connections() - before, 6);
  EXPECT_TRUE(d.get_file_names_placed_at_destination().empty());
}

TEST_F(AmazonTest, ServiceErrorsCarryTheCodeAndNoSecret) {
  const std::string wrong = "Wrong-S3cret-Key";
  write("a.zip", "abc");
  AmazonDestination bad(s3_settings("d", bucket_, wrong));
  bad.connect();  // sends nothing: the refusal shows at the first request
  const std::string refused = "failed: 403 SignatureDoesNotMatch: ";
  EXPECT_EQ(error_of([&] { bad.send_backup_to_destination(out_, "a.zip"); }).value_or("").find(
                "S3 PutObject of '" + bucket_ + "/d/a.zip' " + refused),
            0u);
  EXPECT_EQ(error_of([&] { bad.get_file_names_placed_at_destination(); }).value_or("").find(
                "S3 ListObjects of '" + bucket_ + "' " + refused),
            0u);
  EXPECT_EQ(log_text().find(wrong), std::string::npos);
  EXPECT_EQ(log_text().find("Signature="), std::string::npos);
  EXPECT_EQ(log_text().find("Authorization"), std::string::npos);
  AmazonDestination good = at("d");
  good.connect();
  EXPECT_TRUE(good.get_file_names_placed_at_destination().empty());  // the bucket is unchanged

  EXPECT_EQ(error_of([&] { good.get_uploaded_file_size("absent.zip"); }),
            "S3 HeadObject of '" + bucket_ + "/d/absent.zip' failed: 404 NotFound");
  EXPECT_EQ(error_of([&] { good.download_file("absent.zip", in_); }),
            "S3 GetObject of '" + bucket_ + "/d/absent.zip' failed: 404 NoSuchKey: The specified key does not exist.");
  // The service accepts deleting a key it does not hold: the name is checked first.
  EXPECT_EQ(error_of([&] { good.delete_file("absent.zip"); }),
            "S3 DeleteObject of '" + bucket_ + "/d/absent.zip' failed: 404 NotFound");
  EXPECT_TRUE(fs::is_empty(in_));

  // A missing bucket: the test fails at the upload and keeps its local file.
  AmazonDestination none(s3_settings("d", "kx-no-such-bucket"));
  const std::string work = temp_root() + "work/";
  const auto error = error_of([&] { none.test_destination(work); });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("404 NoSuchBucket"), std::string::npos) << *error;
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
  // The object stays usable after failures.
  good.send_backup_to_destination(out_, "a.zip");
  EXPECT_EQ(good.get_uploaded_file_size("a.zip"), 3);
}

// AddressSanitizer keeps freed memory in quarantine; the plain build checks.
#if !defined(__SANITIZE_ADDRESS__)
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(AmazonTest, MemoryStaysFlatWhileAQuarterGigabyteUploads) {
  {
    std::ofstream sparse(out_ + "huge.zip");
  }
  fs::resize_file(out_ + "huge.zip", 256LL << 20);
  AmazonDestination d = at("h");
  d.connect();
  d.send_backup_to_destination(out_, "huge.zip");
  EXPECT_EQ(d.get_uploaded_file_size("huge.zip"), 256LL << 20);
  EXPECT_LT(peak_rss_kib(), 32 << 10);
  d.delete_file("huge.zip");
}
#endif

}  // namespace
}  // namespace korvex::test
