#include "destinations/s3_sink/sigv4.h"

#include <gtest/gtest.h>

namespace korvex::test {
namespace {

// AWS's published S3 signing examples: examplebucket in us-east-1 on
// 2013-05-24 with the documentation's example key pair.
const SigV4Scope kScope{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
const std::string kDate = "20130524T000000Z";
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SigV4Request get_request(std::string path, NameValues query, NameValues extra) {
  SigV4Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", kDate}, {"x-amz-content-sha256", kEmptyHash}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.payload_hash = kEmptyHash;
  return r;
}

TEST(SigV4, GetObjectExampleGivesThePublishedCanonicalRequestAndSignature) {
  const SigV4Request r = get_request("/test.txt", {}, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(sigv4_canonical_request(r),
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + kEmptyHash + "\nx-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptyHash);
  const std::string to_sign = sigv4_string_to_sign(sigv4_canonical_request(r), kDate, kScope);
  EXPECT_EQ(to_sign.substr(0, to_sign.rfind('\n')),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request");
  EXPECT_EQ(sigv4_authorization(r, kDate, kScope),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PublishedExamplesSign) {
  struct Case {
    const char* what;
    SigV4Request request;
    const char* signature;
  };
  SigV4Request put;
  put.method = "PUT";
  put.path = "/test$file.text";
  put.payload_hash = sha256_hex("Welcome to Amazon S3.");
  put.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                 {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"x-amz-date", kDate},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                 {"x-amz-content-sha256", put.payload_hash}};
  const Case cases[] = {
      // Query given unsorted: the signer sorts it.
      {"list objects", get_request("/", {{"prefix", "J"}, {"max-keys", "2"}}, {}),
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      // A parameter without value signs as "lifecycle=".
      {"bucket lifecycle", get_request("/", {{"lifecycle", ""}}, {}),
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      // "$" in the key is encoded in the canonical path.
      {"put object", put, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
  };
  EXPECT_EQ(put.payload_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  for (const auto& c : cases) {
    const std::string to_sign = sigv4_string_to_sign(sigv4_canonical_request(c.request), kDate, kScope);
    EXPECT_EQ(sigv4_signature(to_sign, kDate, kScope), c.signature) << c.what;
  }
}

TEST(SigV4, EncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(uri_encode("a b/c+d~e_f.g-h%", false), "a%20b%2Fc%2Bd~e_f.g-h%25");
  EXPECT_EQ(uri_encode("dir/n\xc3\xa9 1.zip", true), "dir/n%C3%A9%201.zip");
  SigV4Request r = get_request("/", {{"marker", "a b"}}, {{"X-Amz-Meta-Note", "  two   words  "}});
  const std::string canonical = sigv4_canonical_request(r);
  EXPECT_NE(canonical.find("\nmarker=a%20b\n"), std::string::npos) << canonical;
  EXPECT_NE(canonical.find("\nx-amz-meta-note:two words\n"), std::string::npos) << canonical;
}

}  // namespace
}  // namespace korvex::test
