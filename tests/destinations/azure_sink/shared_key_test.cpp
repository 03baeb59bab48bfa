#include "destinations/azure_sink/shared_key.h"

#include <gtest/gtest.h>

#include "definitions/error.h"

namespace korvex::test {
namespace {

// Azurite's documented development account; expected signatures computed
// apart from this code with `openssl dgst -sha256 -mac HMAC`.
const std::string kAccount = "devstoreaccount1";
const std::string kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
const std::string kDate = "Thu, 17 Dec 2026 06:00:00 GMT";

TEST(SharedKey, PutBlobOnAPathStyleEndpointNamesTheAccountTwice) {
  SharedKeyRequest r;
  r.method = "PUT";
  r.path = "/devstoreaccount1/backups/db%201.zip";
  r.headers = {{"Content-Length", "11"},
               {"Content-Type", "application/zip"},
               {"x-ms-version", "2021-08-06"},
               {"X-Ms-Date", kDate},
               {"x-ms-blob-type", " BlockBlob "}};
  EXPECT_EQ(shared_key_string_to_sign(r, kAccount),
            "PUT\n\n\n11\n\napplication/zip\n\n\n\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:" + kDate + "\nx-ms-version:2021-08-06\n"
            "/devstoreaccount1/devstoreaccount1/backups/db%201.zip");
  EXPECT_EQ(shared_key_authorization(r, kAccount, kKey),
            "SharedKey devstoreaccount1:uQdJxP0YfZC2KIDTs2gtnENVhh+OOKx5Bs2jOVAu1FM=");
}

TEST(SharedKey, ListBlobsSortsTheQueryAndLeavesAZeroLengthEmpty) {
  SharedKeyRequest r;
  r.method = "GET";
  r.path = "/devstoreaccount1/backups";
  r.query = {{"restype", "container"}, {"comp", "list"}, {"prefix", "a"}, {"marker", "m"}};
  r.headers = {{"Content-Length", "0"}, {"x-ms-date", kDate}, {"x-ms-version", "2021-08-06"}};
  const std::string to_sign = shared_key_string_to_sign(r, kAccount);
  EXPECT_EQ(to_sign, "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:" + kDate +
                         "\nx-ms-version:2021-08-06\n/devstoreaccount1/devstoreaccount1/backups\n"
                         "comp:list\nmarker:m\nprefix:a\nrestype:container");
  EXPECT_EQ(shared_key_signature(to_sign, kKey), "pJr0czAd9Jjo8gLE3NlQ3kvqiAwR+yPzT5UhNtvk3g0=");
}

TEST(SharedKey, AKeyThatIsNotBase64IsRefusedWithoutShowingIt) {
  for (const std::string key : {"", "abc", "not*base64*key!!", "YWJj ZGVm"}) {
    try {
      shared_key_signature("x", key);
      ADD_FAILURE() << key;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "the storage account key is not base64");
    }
  }
}

}  // namespace
}  // namespace korvex::test
