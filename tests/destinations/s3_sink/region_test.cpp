// The S3 destination's region rule against a loopback stand-in for the
// service's documented answers to a request signed for the wrong region: 301
// PermanentRedirect naming the bucket's region in x-amz-bucket-region, and 400
// AuthorizationHeaderMalformed naming it in <Region>.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "destinations/s3_sink/amazon_destination.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

constexpr const char* kListing =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name><IsTruncated>false</IsTruncated>"
    "<Contents><Key>a.zip</Key><Size>1</Size></Contents></ListBucketResult>";

// The region of a request's credential scope.
std::string signed_region(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  const size_t end = auth.find("/s3/aws4_request");
  const size_t start = auth.rfind('/', end - 1);
  return end == std::string::npos ? "" : auth.substr(start + 1, end - start - 1);
}

class RegionServer {
 public:
  RegionServer() {
    server_.Get(R"(/([a-z-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string bucket = req.matches[1];
      const std::string region = signed_region(req);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(bucket + " " + region);
      }
      if (bucket == "moved" && region != "eu-west-1") {
        res.status = 301;
        res.set_header("x-amz-bucket-region", "eu-west-1");
        res.set_content("<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must "
                        "be addressed using the specified endpoint.</Message></Error>",
                        "application/xml");
      } else if (bucket == "malformed" && region != "ap-south-1") {
        res.status = 400;
        res.set_content("<Error><Code>AuthorizationHeaderMalformed</Code><Message>The authorization header is "
                        "malformed; the region '" + region + "' is wrong; expecting 'ap-south-1'</Message>"
                        "<Region>ap-south-1</Region></Error>",
                        "application/xml");
      } else if (bucket == "stubborn") {
        res.status = 301;
        res.set_header("x-amz-bucket-region", region == "eu-central-1" ? "sa-east-1" : "eu-central-1");
        res.set_content("<Error><Code>PermanentRedirect</Code><Message>Elsewhere.</Message></Error>",
                        "application/xml");
      } else {
        res.set_content(kListing, "application/xml");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~RegionServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(S3Region, OneRetryInTheRegionTheReplyNamesAndTheRegionIsKept) {
  prepare_app_dir(true);
  RegionServer server;
  std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
      << "S3Endpoint=http://127.0.0.1:" << server.port() << "\n";
  auto make = [](const std::string& bucket) {
    return AmazonDestination({{"AccessKey", "AKID"}, {"SecretKey", "Secret"}, {"DestinationPath", ""},
                              {"BucketName", bucket}});
  };

  AmazonDestination moved = make("moved");
  moved.connect();
  EXPECT_EQ(moved.get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
  EXPECT_TRUE(moved.is_file_exist("a.zip"));
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"moved us-east-1", "moved eu-west-1", "moved eu-west-1"}));

  AmazonDestination malformed = make("malformed");
  malformed.connect();
  EXPECT_EQ(malformed.get_file_names_placed_at_destination(), std::vector<std::string>{"a.zip"});
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"malformed us-east-1", "malformed ap-south-1"}));

  // Only one retry: a second move is an error with the service's code.
  AmazonDestination stubborn = make("stubborn");
  stubborn.connect();
  EXPECT_EQ(error_of([&] { stubborn.get_file_names_placed_at_destination(); }),
            "S3 ListObjects of 'stubborn' failed: 301 PermanentRedirect: Elsewhere.");
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"stubborn us-east-1", "stubborn eu-central-1"}));
}

}  // namespace
}  // namespace korvex::test
