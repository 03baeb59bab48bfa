// The pieces the S3 and Azure destinations share: part sizes, service error
// texts and endpoint settings.
#include "destinations/cloud_storage.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace korvex::test {
namespace {

constexpr std::int64_t kMiB = 1LL << 20;

TEST(CloudStorage, PartSizesStayWithinThePartLimit) {
  struct Case {
    std::int64_t size, max_parts, minimum, part;
  };
  const Case cases[] = {
      {20 * kMiB, 10000, 16 * kMiB, 16 * kMiB},
      {160000 * kMiB, 10000, 16 * kMiB, 16 * kMiB},           // exactly 10,000 parts of the minimum
      {160000 * kMiB + 1, 10000, 16 * kMiB, 17 * kMiB},       // one byte more: whole MiB larger
      {1LL << 42, 10000, 16 * kMiB, 420 * kMiB},              // 4 TiB
      {1LL << 42, 50000, 16 * kMiB, 84 * kMiB},               // Azure's block limit
      {50'000'000, 10000, 5 * kMiB, 5 * kMiB},
  };
  for (const Case& c : cases) {
    const std::int64_t part = part_size_for(c.size, c.max_parts, c.minimum);
    EXPECT_EQ(part, c.part) << c.size;
    EXPECT_LE((c.size + part - 1) / part, c.max_parts) << c.size;
  }
}

TEST(CloudStorage, ServiceErrorTexts) {
  auto reply = [](long status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    TransferResult r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
  };
  struct Case {
    TransferResult result;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {reply(403),
       "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we "
       "calculated does not match</Message><StringToSign>AWS4-HMAC-SHA256 secret-ish</StringToSign></Error>",
       "op failed: 403 SignatureDoesNotMatch: The request signature we calculated does not match"},
      // Azure's message carries the request id on further lines.
      {reply(404), "<Error><Code>BlobNotFound</Code><Message>The specified blob does not exist.\nRequestId:1\n"
                   "Time:2026</Message></Error>",
       "op failed: 404 BlobNotFound: The specified blob does not exist."},
      {reply(404, {{"x-ms-error-code", "BlobNotFound"}}), "", "op failed: 404 BlobNotFound"},
      {reply(404), "", "op failed: 404 NotFound"},
      {reply(502), "<html>Bad gateway</html", "op failed: 502"},
  };
  for (const Case& c : cases) EXPECT_EQ(service_error("op", c.result, c.body), c.text);
}

TEST(CloudStorage, EndpointSettings) {
  const Endpoint e = parse_endpoint("S3Endpoint", "https://s3.example.net:9000/base/");
  EXPECT_EQ(e.root(), "https://s3.example.net:9000");
  EXPECT_EQ(e.path, "/base");
  EXPECT_EQ(parse_endpoint("AzureBlobEndpoint", "HTTP://127.0.0.1:10000/devstoreaccount1").root(),
            "http://127.0.0.1:10000");
  for (const std::string bad : {"ftp://127.0.0.1:1", "127.0.0.1:9000", "http://user@127.0.0.1:1", "http://",
                                "http://h/a?b", "http://h/a b"}) {
    EXPECT_EQ(error_of([&] { parse_endpoint("S3Endpoint", bad); }),
              "S3Endpoint is not an http or https address: '" + bad + "'");
  }
}

}  // namespace
}  // namespace korvex::test
