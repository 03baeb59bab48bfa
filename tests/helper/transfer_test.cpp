// The transfer layer against a small HTTP(S) server on loopback: streaming
// both ways in flat memory, the reply cap, certificates, redirects (none, or
// one on request), downloads into files, the low-speed limit, the one-shot
// deadline, callbacks that fail, and several transfers at once.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "helper/oneshot.h"
#include "helper/transfer.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBig = 200LL << 20;  // the streamed body
constexpr long kFlatGrowthKib = 48 << 10;   // allowed peak-memory growth
// AddressSanitizer keeps freed memory in quarantine (256 MB by default), so
// peak memory says nothing about buffering there; the plain build checks it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The byte at `offset` of the served pattern.
char pattern(std::int64_t offset) { return static_cast<char>('a' + offset % 23); }

// A scratch file descriptor, removed with the object; its name is this
// process's own, as other test processes may use the same at once.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot create " + path_.string());
  }
  ~ScratchFile() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The loopback server: streamed bodies both ways, a redirect, stalls, delays.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(kBig), "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string chunk(std::min<size_t>(length, 1 << 16), '\0');
                                 for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(offset + i);
                                 sink.write(chunk.data(), chunk.size());
                                 return true;
                               });
    });
    server_->Post("/sink", [this](const httplib::Request&, httplib::Response& res,
                                  const httplib::ContentReader& read) {
      std::int64_t count = 0;
      bool all_zero = true;
      read([&](const char* data, size_t length) {
        for (size_t i = 0; i < length; ++i) all_zero = all_zero && data[i] == 0;
        count += static_cast<std::int64_t>(length);
        return true;
      });
      received_ = count;
      res.set_content(std::to_string(count) + (all_zero ? " zero" : " other"), "text/plain");
    });
    server_->Get("/text", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.set_content("hello " + req.get_header_value("X-Probe"), "text/plain; charset=utf-8");
    });
    server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/text");
    });
    // A redirect to the address in ?to=, and what the request's Authorization was.
    server_->Get("/away", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
      res.set_content("redirect body", "text/plain");
    });
    server_->Get("/auth", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.set_content(req.has_header("Authorization") ? req.get_header_value("Authorization") : "(none)",
                      "text/plain");
    });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\": \"not here\"}", "application/json");
    });
    // Announces 100000 bytes, sends 1000 and drops the connection.
    server_->Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(std::string(1000, 'x').data(), 1000);
                                 return true;
                               });
    });
    server_->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("x", 1);
          return true;
        }
        for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
        sink.done();
        return true;
      });
    });
    server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 10 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
      res.set_content("late", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(5ms);
  }
  ~LoopbackServer() {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() const { return hits_; }
  std::int64_t received() const { return received_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hits_{0};
  std::atomic<std::int64_t> received_{0};
};

TransferRequest plain(const std::string& url) {
  TransferRequest r;
  r.url = url;
  r.protocols = "http";
  return r;
}

// The failure a request ends with: its reason and text.
std::pair<TransferError::Reason, std::string> failure_of(const TransferRequest& request) {
  try {
    perform_transfer(request);
  } catch (const TransferError& e) {
    return {e.reason(), e.what()};
  }
  ADD_FAILURE() << "the transfer succeeded";
  return {TransferError::Reason::Failed, ""};
}

TEST(Transfer, LargeBodiesStreamBothWaysInFlatMemory) {
  LoopbackServer server;
  ScratchFile source("korvex-transfer-up");
  ASSERT_EQ(::ftruncate(source.fd(), kBig), 0);  // sparse: 200 MB of zeros, no disk traffic
  ScratchFile target("korvex-transfer-down");
  const long before = peak_rss_kib();

  TransferRequest up = plain(server.url("/sink"));
  up.method = "POST";
  up.body = TransferBody::from_descriptor(source.fd(), 0, kBig);
  up.headers = {"Content-Type: application/octet-stream", "Expect:"};
  TransferResult sent = perform_transfer(up);
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, std::to_string(kBig) + " zero");
  EXPECT_EQ(sent.uploaded, kBig);

  TransferRequest down = plain(server.url("/big"));
  down.sink = TransferSink::to_descriptor(target.fd());
  TransferResult got = perform_transfer(down);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.downloaded, kBig);
  EXPECT_EQ(got.content_length, kBig);
  EXPECT_EQ(::lseek(target.fd(), 0, SEEK_END), kBig);
  for (std::int64_t at : {std::int64_t{0}, std::int64_t{12345}, kBig / 2 + 7, kBig - 1}) {
    char c = 0;
    ASSERT_EQ(::pread(target.fd(), &c, 1, at), 1);
    EXPECT_EQ(c, pattern(at)) << at;
  }
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(peak_rss_kib() - before, kFlatGrowthKib);
  }
}

TEST(Transfer, ReplyOverTheCapFailsInFlatMemory) {
  LoopbackServer server;
  const long before = peak_rss_kib();
  // 200 MB offered, collected in memory: cut at the cap.
  const auto [reason, text] = failure_of(plain(server.url("/big")));
  EXPECT_EQ(reason, TransferError::Reason::ReplyTooLarge);
  EXPECT_EQ(text, "the reply is larger than the 8 MiB allowed in memory");
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(peak_rss_kib() - before, kFlatGrowthKib);
  }

  TransferRequest small = plain(server.url("/text"));
  small.sink = TransferSink::collect(3);
  EXPECT_EQ(failure_of(small).second, "the reply is larger than the 3 bytes allowed in memory");
}

TEST(Transfer, HeadersGoOutAndRepliesComeBack) {
  LoopbackServer server;
  TransferRequest r = plain(server.url("/text"));
  r.headers = {"X-Probe: one"};
  TransferResult got = perform_transfer(r);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello one");
  EXPECT_EQ(got.content_type, "text/plain; charset=utf-8");
  bool seen = false;
  for (const auto& [name, value] : got.headers) seen = seen || (name == "Content-Type" && value == got.content_type);
  EXPECT_TRUE(seen);
}

// Nothing but the request's own protocols, no redirects followed, paths not
// rewritten, no proxy taken from the environment.
TEST(Transfer, SafeDefaults) {
  LoopbackServer server;
  TransferRequest https_only = plain(server.url("/text"));
  https_only.protocols = "https";
  const auto [reason, text] = failure_of(https_only);
  EXPECT_EQ(reason, TransferError::Reason::Failed);
  EXPECT_EQ(text, "Protocol \"http\" not supported or disabled in libcurl");

  TransferResult moved = perform_transfer(plain(server.url("/moved")));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(server.hits(), 0);

  // Dot segments go out as written (what was signed is what is sent): the
  // server sees no "/text" here.
  EXPECT_EQ(perform_transfer(plain(server.url("/a/../text"))).status, 404);
  EXPECT_EQ(server.hits(), 0);

  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  EXPECT_EQ(perform_transfer(plain(server.url("/text"))).body, "hello ");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
}

// One redirect on request: to the same origin with the Authorization header,
// to another port without it, never a second one, never to a protocol the
// request does not allow.
TEST(Transfer, FollowsOneRedirectOnRequestWithoutCarryingAuthorizationAway) {
  LoopbackServer server;
  LoopbackServer other;
  auto followed = [](const std::string& url) {
    TransferRequest r = plain(url);
    r.follow_one_redirect = true;
    r.headers = {"Authorization: Bearer t0ken"};
    return r;
  };
  TransferResult same = perform_transfer(followed(server.url("/away?to=/auth")));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "Bearer t0ken");
  EXPECT_EQ(same.content_type, "text/plain");  // the final reply's headers only

  TransferResult away = perform_transfer(followed(server.url("/away?to=" + percent_encode(other.url("/auth")))));
  EXPECT_EQ(away.status, 200);
  EXPECT_EQ(away.body, "(none)");
  EXPECT_EQ(other.hits(), 1);

  // Off by default: the redirect is the reply.
  TransferRequest off = followed(server.url("/away?to=/auth"));
  off.follow_one_redirect = false;
  EXPECT_EQ(perform_transfer(off).status, 302);

  const std::string twice = other.url("/away?to=/auth");
  EXPECT_EQ(failure_of(followed(server.url("/away?to=" + percent_encode(twice)))).second,
            "Maximum (1) redirects followed");

  // An https request is not led to http.
  TransferRequest https_only = followed(server.url("/away?to=/auth"));
  https_only.protocols = "https";
  https_only.url = "https" + https_only.url.substr(4);
  EXPECT_EQ(failure_of(https_only).first, TransferError::Reason::Failed);
  EXPECT_EQ(server.hits() + other.hits(), 2);
}

TEST(Transfer, DownloadToFileIsPutInPlaceOnlyWhenAcceptedAndWhole) {
  LoopbackServer server;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvex-download-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string folder = dir.string() + "/";
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto read = [&](const std::string& name) {
    std::ifstream in(folder + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto ok = [](long status) { return status == 200; };

  FileDownload got = download_to_file(plain(server.url("/text")), folder, "a.bin", ok, 6);
  EXPECT_TRUE(got.stored);
  EXPECT_EQ(got.result.status, 200);
  EXPECT_EQ(read("a.bin"), "hello ");
  EXPECT_EQ(std::filesystem::status(folder + "a.bin").permissions(), std::filesystem::perms(0600));

  // A refused status: no file, the reply's text for the caller's error.
  FileDownload missing = download_to_file(plain(server.url("/missing")), folder, "b.bin", ok);
  EXPECT_FALSE(missing.stored);
  EXPECT_EQ(missing.result.status, 404);
  EXPECT_EQ(missing.result.body, "{\"error\": \"not here\"}");

  // Not the size the caller expects: an existing file stays as it was.
  try {
    download_to_file(plain(server.url("/text")), folder, "a.bin", ok, 7);
    ADD_FAILURE() << "a download of the wrong size was stored";
  } catch (const TransferError& e) {
    EXPECT_STREQ(e.what(), "the download brought 6 bytes instead of 7");
  }
  // A connection dropped mid-body.
  EXPECT_THROW(download_to_file(plain(server.url("/short")), folder, "a.bin", ok), TransferError);
  EXPECT_EQ(read("a.bin"), "hello ");
  EXPECT_EQ(files(), std::vector<std::string>{"a.bin"});
  std::filesystem::remove_all(dir);
}

TEST(Transfer, StalledLongTransferIsCutByTheLowSpeedLimit) {
  LoopbackServer server;
  TransferRequest r = plain(server.url("/stall"));
  r.low_speed_time = 1s;
  const auto start = std::chrono::steady_clock::now();
  const auto [reason, text] = failure_of(r);
  EXPECT_EQ(reason, TransferError::Reason::TimedOut);
  EXPECT_EQ(text, "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Transfer, OneShotDeadlineBoundsShortAndLongTransfers) {
  LoopbackServer server;
  for (const char* path : {"/slow", "/stall"}) {
    SCOPED_TRACE(path);
    TransferRequest r = plain(server.url(path));
    if (std::string(path) == "/slow") r.time_limit = 300s;
    CallDeadline deadline(200ms);
    const auto start = std::chrono::steady_clock::now();
    const auto [reason, text] = failure_of(r);
    EXPECT_EQ(reason, TransferError::Reason::Deadline);
    EXPECT_EQ(text, "Timeout exception!");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // A deadline already passed sends nothing.
  {
    CallDeadline deadline(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(failure_of(plain(server.url("/text"))).second, "Timeout exception!");
  }
  EXPECT_EQ(server.hits(), 0);
}

TEST(Transfer, CallbacksNeverThrowThroughTheLibrary) {
  LoopbackServer server;
  TransferRequest r = plain(server.url("/big"));
  r.sink = TransferSink::discard();
  r.progress = [](const TransferProgress& p) -> bool {
    if (p.downloaded > (1 << 20)) throw std::out_of_range("progress check failed");
    return true;
  };
  EXPECT_THROW(
      {
        try {
          perform_transfer(r);
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "progress check failed");
          throw;
        }
      },
      std::out_of_range);

  r.progress = [](const TransferProgress& p) { return p.downloaded < (1 << 20); };
  const auto [reason, text] = failure_of(r);
  EXPECT_EQ(reason, TransferError::Reason::Aborted);
  EXPECT_EQ(text, "the transfer was stopped by its progress check");

  // A sink that cannot be written fails the transfer with the write's error.
  TransferRequest closed = plain(server.url("/text"));
  closed.sink = TransferSink::to_descriptor(-1);
  try {
    perform_transfer(closed);
    ADD_FAILURE() << "a write to a closed descriptor succeeded";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "writing a received body: Bad file descriptor");
  }
}

// Several transfers in flight at once in this thread; a failing one leaves the
// others alone, and outcomes keep the requests' order.
TEST(Transfer, PerformAllRunsTransfersTogether) {
  LoopbackServer server;
  std::vector<TransferRequest> requests;
  for (int i = 0; i < 4; ++i) requests.push_back(plain(server.url("/slow")));
  requests.push_back(plain("http://127.0.0.1:1/refused"));
  requests.push_back(plain(server.url("/text")));
  const auto start = std::chrono::steady_clock::now();
  std::vector<TransferOutcome> outcomes = perform_all(requests, 6);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(outcomes.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(outcomes[i].ok());
    EXPECT_EQ(outcomes[i].result.body, "late");
  }
  ASSERT_FALSE(outcomes[4].ok());
  EXPECT_THROW(std::rethrow_exception(outcomes[4].error), TransferError);
  EXPECT_EQ(outcomes[5].result.body, "hello ");
  EXPECT_LT(took, 1500ms);  // four half-second replies overlapped
}

// ---- https -------------------------------------------------------------------

class TransferTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("korvex-transfer-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ip.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    const std::string script =
        "set -e; cd '" + dir_.string() + "'\n"
        "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=KorvexTestCA\n"
        "openssl req $ec -keyout good.key -out good.csr -subj /CN=127.0.0.1\n"
        "openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ip.ext "
        "-out good.pem\n";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::filesystem::path dir_;
};
std::filesystem::path TransferTls::dir_;

TEST_F(TransferTls, PeerIsVerifiedAgainstTheGivenCa) {
  LoopbackServer server(std::make_unique<httplib::SSLServer>((dir_ / "good.pem").c_str(),
                                                             (dir_ / "good.key").c_str()));
  TransferRequest r;
  r.url = server.url("/text", "https");
  // Unknown to the system's CAs: refused.
  const auto [reason, text] = failure_of(r);
  EXPECT_EQ(reason, TransferError::Reason::Failed);
  EXPECT_EQ(text.rfind("SSL certificate problem: ", 0), 0u) << text;
  EXPECT_EQ(server.hits(), 0);
  // With the CA file it is trusted.
  r.ca_file = (dir_ / "ca.pem").string();
  EXPECT_EQ(perform_transfer(r).body, "hello ");
}

}  // namespace
}  // namespace korvex::test
