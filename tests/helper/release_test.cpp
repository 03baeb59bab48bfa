// Release tooling against a release index on loopback, and the distribution
// folder's archives.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "definitions/error.h"
#include "helper/installation/release.h"
#include "helper/host_support.h"
#include "support/test_env.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

int g_index_port = 0;

// The index's address goes into the installation settings before anything
// reads them.
class IndexAddress : public ::testing::Environment {
 public:
  void SetUp() override {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    g_index_port = ntohs(a.sin_port);
    ::close(s);
    std::ofstream conf(std::getenv("KORVEX_CONF"), std::ios::app);
    conf << "ReleaseIndexUrl=http://127.0.0.1:" << g_index_port << "\n";
  }
};
const auto* const kIndexAddress = ::testing::AddGlobalTestEnvironment(new IndexAddress);

class ReleaseIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    test::prepare_app_dir();
    server_.Get("/korvex/json", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    thread_ = std::thread([this] { server_.listen("127.0.0.1", g_index_port); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  void publish(const std::string& body, int status = 200) {
    body_ = body;
    status_ = status;
  }

  httplib::Server server_;
  std::thread thread_;
  std::string body_;
  int status_ = 200;
  int requests_ = 0;
};

const char* const kPublished =
    R"({"info": {}, "releases": {"1.0.0": [], "1.1.0": [], "1.2.0rc1": [], "1.2.0.dev3": [],
        "1.9.0": [], "not a version": []}})";

TEST_F(ReleaseIndex, GreatestPublishedVersionOfEachKind) {
  publish(kPublished);
  struct Case {
    const char* mode;
    const char* current;
  };
  for (const Case& c : {Case{"fr", "1.9.0"}, Case{"rc", "1.2.0rc1"}, Case{"dev", "1.2.0.dev3"}, Case{"b", "0"},
                        Case{"a", "0"}}) {
    EXPECT_EQ(get_current_app_version(c.mode), c.current) << c.mode;
  }
  // Ordering by version: 1.10.0 is above 1.9.0.
  publish(R"({"releases": {"1.9.0": [], "1.10.0": [], "1.2.0": []}})");
  EXPECT_EQ(get_current_app_version("fr"), "1.10.0");
  // A list of version texts serves as well; no "releases" means nothing published.
  publish(R"({"releases": ["2.0.0", "2.0.1rc2"]})");
  EXPECT_EQ(get_current_app_version("rc"), "2.0.1rc2");
  publish(R"({"info": {}})");
  EXPECT_EQ(get_current_app_version("fr"), "0");
}

TEST_F(ReleaseIndex, NextVersionOfEachKind) {
  publish(R"({"releases": {"2.3.9": [], "1.2.0rc1": [], "1.2.0.dev3": [], "2.3.9.post1": []}})");
  EXPECT_EQ(get_app_next_version("fr"), "2.3.10");
  EXPECT_EQ(get_app_next_version("rc"), "1.2.0rc2");
  EXPECT_EQ(get_app_next_version("dev"), "1.2.0.dev4");
  // Nothing published of that kind; a version without a third part.
  EXPECT_EQ(test::error_of([] { get_app_next_version("b"); }), "Cannot make the next version from '0'");
  publish(R"({"releases": {"3.1": []}})");
  EXPECT_EQ(test::error_of([] { get_app_next_version("fr"); }), "Cannot make the next version from '3.1'");
}

TEST_F(ReleaseIndex, FailuresAreRaisedAndLogged) {
  publish("{}", 404);
  try {
    get_current_app_version("fr");
    FAIL() << "a 404 must fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Bad request result code was received during getting current app version");
  }
  EXPECT_NE(test::log_text().find("ERROR - "), std::string::npos);
  // A reply that is not JSON is named by position, never repeated.
  publish("<html>secret body</html>", 200);
  EXPECT_EQ(test::error_of([] { get_current_app_version("fr"); }),
            "The release index reply is not valid JSON (at byte 1)");
  EXPECT_EQ(test::error_of([] { get_current_app_version("beta"); }), "Unknown release kind 'beta'");
  EXPECT_EQ(requests_, 2);  // an unknown kind asks nothing
}

// A scratch working directory holding the distribution folder "./dist/".
class DistFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    work_ = test::temp_root() + "work-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_ + "/dist");
    fs::current_path(work_);
  }
  void TearDown() override { fs::current_path(old_); }
  void touch(const std::string& name) { std::ofstream(work_ + "/dist/" + name) << name; }
  std::set<std::string> files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(work_ + "/dist")) out.insert(e.path().filename().string());
    return out;
  }
  fs::path old_;
  std::string work_;
};

TEST_F(DistFolder, ClearsOldSourceArchivesOnlyOnceTheNewOneExists) {
  touch("korvex-1.0.0.tar.gz");
  touch("korvex-0.9.0_all.deb");
  clear_old_dist_versions("korvex", kSourceArchiveCommand, "1.0.1");
  EXPECT_EQ(files(), (std::set<std::string>{"korvex-1.0.0.tar.gz", "korvex-0.9.0_all.deb"}));
  touch("korvex-1.0.1.tar.gz");
  clear_old_dist_versions("korvex", kSourceArchiveCommand, "1.0.1");
  EXPECT_EQ(files(), (std::set<std::string>{"korvex-1.0.1.tar.gz", "korvex-0.9.0_all.deb"}));
}

TEST_F(DistFolder, RenamesTheNewestBuiltArchiveThenClearsTheOlderOnes) {
  touch("korvex-1.0.0_all.deb");
  touch("notes.txt");
  fs::last_write_time(work_ + "/dist/korvex-1.0.0_all.deb", fs::file_time_type::clock::now() - std::chrono::hours(1));
  touch("korvex_1.0.1_amd64.deb");
  rename_bdist_file("korvex", "1.0.1");
  EXPECT_EQ(files(), (std::set<std::string>{"korvex-1.0.0_all.deb", "korvex-1.0.1_all.deb", "notes.txt"}));
  // The renamed archive is newer than what is left: it stays.
  rename_bdist_file("korvex", "1.0.1");
  EXPECT_EQ(test::read_file(work_ + "/dist/korvex-1.0.1_all.deb"), "korvex_1.0.1_amd64.deb");
  // A rebuild of the same version replaces it.
  fs::last_write_time(work_ + "/dist/korvex-1.0.1_all.deb", fs::file_time_type::clock::now() - std::chrono::minutes(1));
  touch("korvex_1.0.1_amd64.deb");
  std::ofstream(work_ + "/dist/korvex_1.0.1_amd64.deb") << "rebuilt";
  rename_bdist_file("korvex", "1.0.1");
  EXPECT_EQ(test::read_file(work_ + "/dist/korvex-1.0.1_all.deb"), "rebuilt");
  clear_old_dist_versions("korvex", "binary", "1.0.1");
  EXPECT_EQ(files(), (std::set<std::string>{"korvex-1.0.1_all.deb", "notes.txt"}));
}

TEST_F(DistFolder, MissingFolderIsPrintedInRedNotRaised) {
  fs::remove_all(work_ + "/dist");
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(clear_old_dist_versions("korvex", kSourceArchiveCommand, "1.0.1"));
  EXPECT_NO_THROW(rename_bdist_file("korvex", "1.0.1"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\x1b[0;31m", 0), 0u) << out;
  EXPECT_NE(out.find("dist"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvex
