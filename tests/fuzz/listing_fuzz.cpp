// S3 and Azure listing replies: the input is every page a loopback stand-in
// serves, so the drivers' listing loops read it (and follow the markers it
// names until one repeats). A list of bare names or a clear Error.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>

#include "destinations/azure_sink/azure_destination.h"
#include "destinations/s3_sink/amazon_destination.h"
#include "fuzz/fuzz_support.h"

using namespace korvex::fuzz;

namespace {

class PageServer {
 public:
  PageServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      res.set_content(page_, "application/xml");
    });
    server_.Put(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return port_; }
  void serve(std::string page) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_ = std::move(page);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string page_;
};

PageServer& server() {
  static PageServer* const instance = [] {
    root();
    static PageServer s;
    std::ofstream(root() + "korvex.conf", std::ios::app)
        << "S3Endpoint=http://127.0.0.1:" << s.port() << "\nAzureBlobEndpoint=http://127.0.0.1:" << s.port()
        << "/acct\n";
    return &s;
  }();
  return *instance;
}

void check_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    check(!name.empty(), "an empty name was listed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server().serve(input_text(data, size));
  korvex::TransferTuning tuning;
  tuning.max_listing_pages = 50;
  korvex::AmazonDestination s3({{"AccessKey", "AKID"}, {"SecretKey", "Secret"}, {"DestinationPath", "p/"},
                                {"BucketName", "b"}},
                               tuning);
  succeeds_or_fails_clearly([&] {
    s3.connect();
    check_names(s3.get_file_names_placed_at_destination());
  });
  korvex::AzureDestination azure({{"DestinationPath", "p/"}, {"ContainerName", "c"}, {"AccountName", "acct"},
                                  {"AccountKey", "a2V5"}},
                                 tuning);
  succeeds_or_fails_clearly([&] {
    azure.connect();
    check_names(azure.get_file_names_placed_at_destination());
  });
  root();  // trims the log
  return 0;
}
