#include "destinations/driver_suite.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "support/fault_proxy.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {

namespace {

namespace fs = std::filesystem;


std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Files left in a local folder (a download's temporary names included).
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return sorted(names);
}

}  // namespace

std::string backend_name(const ::testing::TestParamInfo<DriverBackend>& info) { return info.param.name; }

void DriverSuite::SetUp() {
  prepare_app_dir(true);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test->name();
  name = name.substr(0, name.find('/'));
  // Unique per run: servers outlive one test process.
  folder_ = "kx" + std::to_string(::getpid()) + "_" + name;
}

DestinationPtr DriverSuite::make(const std::string& folder, const TransferTuning& tuning) const {
  return GetParam().make(GetParam().settings(folder), tuning);
}

std::string DriverSuite::local(const std::string& sub) const {
  const std::string dir = temp_root() + "local/" + sub + "/";
  fs::create_directories(dir);
  return dir;
}

std::string DriverSuite::write_random(const std::string& dir, const std::string& name, size_t size) const {
  std::mt19937_64 rng(size * 7919 + name.size());
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  write_file(dir + name, data);
  return data;
}

// Store, measure, list, find, fetch and delete one file.
TEST_P(DriverSuite, StoresListsFetchesAndDeletesAFile) {
  const std::string out = local("out");
  const std::string in = local("in");
  const std::string data = write_random(out, "sales202401311200.zip", 300000);
  DestinationPtr d = make();
  d->connect();
  d->send_backup_to_destination(out, "sales202401311200.zip");
  EXPECT_EQ(d->get_uploaded_file_size("sales202401311200.zip"), 300000);
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"sales202401311200.zip"});
  EXPECT_TRUE(d->is_file_exist("sales202401311200.zip"));
  EXPECT_FALSE(d->is_file_exist("SALES202401311200.zip"));
  d->download_file("sales202401311200.zip", in);
  EXPECT_EQ(read_file(in + "sales202401311200.zip"), data);
  EXPECT_EQ(entries(in), std::vector<std::string>{"sales202401311200.zip"});
  EXPECT_EQ(mode_of(in + "sales202401311200.zip"), 0600u);
  d->delete_file("sales202401311200.zip");
  EXPECT_TRUE(d->get_file_names_placed_at_destination().empty());
  EXPECT_FALSE(d->is_file_exist("sales202401311200.zip"));
}

// The job's order: close_connection, then the clean-up on the same object;
// a later connect replaces the connection and everything still works.
TEST_P(DriverSuite, StaysUsableAfterCloseAndAcrossConnects) {
  const std::string out = local("out");
  write_random(out, "a.zip", 1000);
  write_random(out, "b file.7z", 2000);
  DestinationPtr d = make();
  d->connect();
  d->send_backup_to_destination(out, "a.zip");
  d->close_connection();
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
  d->connect();
  d->connect();
  d->send_backup_to_destination(out, "b file.7z");
  EXPECT_EQ(d->get_uploaded_file_size("b file.7z"), 2000);
  EXPECT_EQ(sorted(d->get_file_names_placed_at_destination()), (std::vector<std::string>{"a.zip", "b file.7z"}));
  d->delete_file("a.zip");
  d->delete_file("b file.7z");
  EXPECT_TRUE(d->get_file_names_placed_at_destination().empty());
}

// A name stored twice holds the second file, whatever the sizes.
TEST_P(DriverSuite, SendingAStoredNameReplacesIt) {
  const std::string out = local("out");
  const std::string in = local("in");
  write_random(out, "db.zip", 50000);
  DestinationPtr d = make();
  d->connect();
  d->send_backup_to_destination(out, "db.zip");
  const std::string second = write_random(out, "db.zip", 700);
  d->send_backup_to_destination(out, "db.zip");
  EXPECT_EQ(d->get_uploaded_file_size("db.zip"), 700);
  d->download_file("db.zip", in);
  EXPECT_EQ(read_file(in + "db.zip"), second);
  d->delete_file("db.zip");
}

TEST_P(DriverSuite, MovesTwentyMegabytesIntact) {
  const std::string out = local("out");
  const std::string in = local("in");
  const std::string data = write_random(out, "big.zip", 20u << 20);
  DestinationPtr d = make();
  d->connect();
  d->send_backup_to_destination(out, "big.zip");
  EXPECT_EQ(d->get_uploaded_file_size("big.zip"), 20 << 20);
  d->download_file("big.zip", in);
  EXPECT_TRUE(read_file(in + "big.zip") == data);
  d->delete_file("big.zip");
}

// Names that are not bare never reach the storage.
TEST_P(DriverSuite, RefusesNamesThatAreNotBare) {
  const std::string out = local("out");
  const std::string in = local("in");
  write_random(out, "keep.zip", 10);
  DestinationPtr d = make();
  d->connect();
  d->send_backup_to_destination(out, "keep.zip");
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "'' is not a bare file name"},
      {".", "'.' is not a bare file name"},
      {"..", "'..' is not a bare file name"},
      {"../keep.zip", "'../keep.zip' is not a bare file name"},
      {"sub/keep.zip", "'sub/keep.zip' is not a bare file name"},
      {"/etc/passwd", "'/etc/passwd' is not a bare file name"},
      {"x\r\nDELE keep.zip", "'x??DELE keep.zip' is not a bare file name"},
      {"x\nrm keep.zip", "'x?rm keep.zip' is not a bare file name"},
      {std::string("keep.zip\0.txt", 13), "'keep.zip?.txt' is not a bare file name"},
  };
  for (const auto& [name, text] : names) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of([&] { d->send_backup_to_destination(out, name); }), text);
    EXPECT_EQ(error_of([&] { d->get_uploaded_file_size(name); }), text);
    EXPECT_EQ(error_of([&] { d->delete_file(name); }), text);
    EXPECT_EQ(error_of([&] { d->is_file_exist(name); }), text);
    EXPECT_EQ(error_of([&] { d->download_file(name, in); }), text);
  }
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"keep.zip"});
  EXPECT_TRUE(entries(in).empty());
  d->delete_file("keep.zip");
}

TEST_P(DriverSuite, TestDestinationLeavesNothingBehind) {
  const std::string work = local("work");
  DestinationPtr d = make();
  d->test_destination(work);
  EXPECT_TRUE(entries(work).empty());
  DestinationPtr look = make();
  look->connect();
  EXPECT_TRUE(look->get_file_names_placed_at_destination().empty());
}

// A name that is not stored fails every operation that needs it, and its
// download leaves no local file, not even a temporary one.
TEST_P(DriverSuite, MissingFileFailsAndIsNeitherFetchedNorMeasured) {
  const std::string in = local("in");
  const std::string out = local("out");
  write_random(out, "other.zip", 10);
  DestinationPtr d = make();
  d->connect();
  d->send_backup_to_destination(out, "other.zip");
  EXPECT_FALSE(d->is_file_exist("absent.zip"));
  std::vector<std::pair<std::string, std::function<void()>>> failing = {
      {"download", [&] { d->download_file("absent.zip", in); }},
      {"delete", [&] { d->delete_file("absent.zip"); }},
      {"size", [&] { d->get_uploaded_file_size("absent.zip"); }}};
  for (const auto& [what, op] : failing) {
    SCOPED_TRACE(what);
    const auto error = error_of(op);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
  }
  EXPECT_TRUE(entries(in).empty());
  EXPECT_EQ(d->get_file_names_placed_at_destination(), std::vector<std::string>{"other.zip"});
  d->delete_file("other.zip");
}

// Sockets this process holds open.
size_t open_sockets() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// At most one connection per object: kept between operations, replaced by a
// new connect, closed when the object goes.
TEST_P(DriverSuite, HoldsOneConnectionUntilItGoes) {
  const std::string out = local("out");
  write_random(out, "a.zip", 1000);
  const size_t before = open_sockets();
  {
    DestinationPtr d = make();
    d->connect();
    const size_t held = open_sockets() - before;
    EXPECT_LE(held, 1u);
    d->send_backup_to_destination(out, "a.zip");
    d->get_uploaded_file_size("a.zip");
    d->close_connection();
    d->get_file_names_placed_at_destination();
    EXPECT_EQ(open_sockets() - before, held);
    d->connect();
    EXPECT_EQ(open_sockets() - before, held);
    d->delete_file("a.zip");
  }
  EXPECT_EQ(open_sockets(), before);
}

// A refused login fails connect, or the first request where connect sends
// nothing.
TEST_P(DriverSuite, RefusedLoginFailsWithTheServersTextAndNoSecret) {
  const DriverBackend& b = GetParam();
  if (!b.wrong_login) GTEST_SKIP() << "no login";
  DestinationPtr d = b.make(b.wrong_login(folder()), {});
  const auto error = error_of([&] {
    d->connect();
    d->get_file_names_placed_at_destination();
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(b.login_error), std::string::npos) << *error;
  EXPECT_EQ(error->find(b.wrong_secret), std::string::npos) << *error;
  EXPECT_EQ(log_text().find(b.wrong_secret), std::string::npos);
  // Nothing reported as done: a refused connect leaves nothing to use.
  EXPECT_TRUE(error_of([&] { d->get_file_names_placed_at_destination(); }).has_value());
}

// ---- Storage faults, through the proxy in front of the backend's server ----

namespace {

// Small parts and a short low-speed limit, so a fault shows within seconds.
// Small parts, and pages of two names where the service pages its listing.
TransferTuning fault_tuning(std::chrono::seconds low_speed_time) {
  TransferTuning tuning;
  tuning.single_request_limit = 256 << 10;
  tuning.min_part_size = 256 << 10;
  tuning.low_speed_time = low_speed_time;
  tuning.listing_page_size = 2;
  return tuning;
}

// The proxy for one test: passing everything at its start and its end.
struct ProxyCue {
  explicit ProxyCue(FaultProxy& p) : proxy(p) { proxy.clear(); }
  ~ProxyCue() { proxy.clear(); }
  FaultProxy& proxy;
};

}  // namespace

DestinationPtr DriverSuite::through_proxy(std::chrono::seconds low_speed_time) const {
  return GetParam().make(GetParam().proxied(folder()), fault_tuning(low_speed_time));
}

std::vector<std::pair<std::string, long long>> DriverSuite::stored() const {
  DestinationPtr d = make();
  d->connect();
  std::vector<std::pair<std::string, long long>> out;
  for (const std::string& name : sorted(d->get_file_names_placed_at_destination())) {
    out.emplace_back(name, d->get_uploaded_file_size(name));
  }
  return out;
}

// A connection dropped mid-upload fails the upload; the stored file of that
// name stays as it was, no stored size of the new one passes, and no
// temporary file or part is left where the server still answers.
TEST_P(DriverSuite, FaultConnectionDroppedMidUploadStoresNothing) {
  if (!GetParam().proxy) GTEST_SKIP() << "no fault proxy stands before this backend";
  const ProxyCue cue(GetParam().proxy());
  FaultProxy& proxy = cue.proxy;
  const std::string out = local("out");
  write_random(out, "db.zip", 1000);
  DestinationPtr d = through_proxy();
  d->connect();
  d->send_backup_to_destination(out, "db.zip");
  write_random(out, "db.zip", 3 << 20);
  proxy.cut_after(1 << 20);
  const auto error = error_of([&] { d->send_backup_to_destination(out, "db.zip"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_TRUE(proxy.fired());
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, long long>>{{"db.zip", 1000}}));
  // The object stays usable: the next upload opens a new connection.
  d->connect();
  d->send_backup_to_destination(out, "db.zip");
  EXPECT_EQ(d->get_uploaded_file_size("db.zip"), 3 << 20);
  d->delete_file("db.zip");
}

// A server that stops answering mid-upload is left by the low-speed limit,
// not waited for; nothing takes the file's name.
TEST_P(DriverSuite, FaultStalledUploadEndsAtTheLowSpeedLimit) {
  if (!GetParam().proxy) GTEST_SKIP() << "no fault proxy stands before this backend";
  const ProxyCue cue(GetParam().proxy());
  FaultProxy& proxy = cue.proxy;
  const std::string out = local("out");
  write_random(out, "db.zip", 3 << 20);
  DestinationPtr d = through_proxy(std::chrono::seconds(3));
  d->connect();
  proxy.stall_after(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  const auto error = error_of([&] { d->send_backup_to_destination(out, "db.zip"); });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(proxy.fired());
  // One low-speed limit for the transfer, one clean-up call: far less than
  // a limit for every part.
  EXPECT_LT(waited, std::chrono::seconds(20));
  proxy.clear();
  for (const auto& [name, size] : stored()) EXPECT_NE(name, "db.zip");
}

// A listing that breaks part-way fails whole: no partial list, no answer
// that a stored file is absent, and nothing is deleted.
TEST_P(DriverSuite, FaultListingBrokenPartWayFailsAndDeletesNothing) {
  if (!GetParam().proxy) GTEST_SKIP() << "no fault proxy stands before this backend";
  const ProxyCue cue(GetParam().proxy());
  FaultProxy& proxy = cue.proxy;
  const std::string out = local("out");
  for (const char* name : {"a202401011200.zip", "b202401011200.zip", "c202401011200.zip"}) {
    write_random(out, name, 100);
  }
  DestinationPtr d = through_proxy();
  d->connect();
  for (const char* name : {"a202401011200.zip", "b202401011200.zip", "c202401011200.zip"}) {
    d->send_backup_to_destination(out, name);
  }
  ASSERT_EQ(sorted(d->get_file_names_placed_at_destination()).size(), 3u);
  GetParam().break_listing(proxy);
  EXPECT_TRUE(error_of([&] { d->get_file_names_placed_at_destination(); }).has_value());
  EXPECT_TRUE(proxy.fired());
  GetParam().break_listing(proxy);
  EXPECT_TRUE(error_of([&] { d->is_file_exist("c202401011200.zip"); }).has_value());
  proxy.clear();
  EXPECT_EQ(stored().size(), 3u);
  for (const char* name : {"a202401011200.zip", "b202401011200.zip", "c202401011200.zip"}) d->delete_file(name);
}

}  // namespace korvex::test
