// The fake Google Drive itself, spoken to request by request: it must hold
// the driver to the documented protocol (tokens, the query grammar, the
// chunk rule of resumable uploads, ranges, folders), or the driver's tests
// prove nothing.
#include <gtest/gtest.h>

#include "destinations/cloud_storage.h"
#include "helper/transfer.h"
#include "support/fake_gdrive.h"

namespace korvex::test {

FakeGoogleDrive& drive();

namespace {

std::string header_of(const TransferResult& reply, const std::string& name) {
  return reply_header(reply, name).value_or("");
}

class FakeGoogleDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive().reset();
    token = drive().mint_token();
  }
  TransferResult call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                      const std::string& body = "", bool authorised = true) {
    TransferRequest r;
    r.method = method;
    r.url = path.rfind("http", 0) == 0 ? path : drive().root() + path;
    r.protocols = "http";
    r.headers = std::move(headers);
    r.headers.push_back("Expect:");
    if (authorised) r.headers.push_back("Authorization: Bearer " + token);
    if (!body.empty() || method == "POST" || method == "PUT") r.body = TransferBody::from_text(body);
    return perform_transfer(r);
  }
  static Json json(const TransferResult& r) { return Json::parse(r.body); }
  std::string token;
};

TEST_F(FakeGoogleDriveTest, RefusesMissingAndExpiredTokensAsGoogleDoes) {
  TransferResult none = call("GET", "/drive/v3/files", {}, "", false);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(json(none)["error"]["status"], "UNAUTHENTICATED");
  EXPECT_EQ(json(none)["error"]["errors"][0]["reason"], "authError");
  EXPECT_EQ(header_of(none, "WWW-Authenticate").rfind("Bearer realm=", 0), 0u);
  EXPECT_EQ(call("GET", "/drive/v3/files").status, 200);
  drive().expire_tokens(token);
  EXPECT_EQ(call("GET", "/drive/v3/files").status, 401);
}

TEST_F(FakeGoogleDriveTest, SearchQueriesOutsideTheDocumentedGrammarAreRefused) {
  for (const std::string& q :
       {std::string("trashed=False and name=\"x\" and parents=\"root\""), std::string("title = 'x'"),
        std::string("name = 'x' or trashed = false"), std::string("name = 'unterminated")}) {
    SCOPED_TRACE(q);
    const TransferResult r = call("GET", "/drive/v3/files?q=" + percent_encode(q));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json(r)["error"]["message"], "Invalid Value");
  }
  EXPECT_EQ(call("GET", "/drive/v2/files?q=" + percent_encode("name = 'x'")).status, 400);
  const Json folder = drive().add_item({{"name", "a 'b'"}, {"folder", true}});
  drive().add_item({{"name", "f.zip"}, {"parent", folder["id"]}, {"content", "12345"}});
  const TransferResult v3 = call(
      "GET", "/drive/v3/files?q=" +
                 percent_encode("name = 'a \\'b\\'' and 'root' in parents and trashed=false and mimeType = '" +
                                std::string(FakeGoogleDrive::kFolderType) + "'"));
  ASSERT_EQ(v3.status, 200);
  EXPECT_EQ(json(v3)["files"].size(), 1u);
  EXPECT_EQ(json(v3)["files"][0]["id"], folder["id"]);
  const TransferResult v2 = call("GET", "/drive/v2/files?q=" + percent_encode("'" + folder["id"].get<std::string>() +
                                                                               "' in parents and trashed = false"));
  EXPECT_EQ(json(v2)["items"][0]["fileSize"], "5");
  EXPECT_EQ(json(v2)["items"][0]["originalFilename"], "f.zip");
}

TEST_F(FakeGoogleDriveTest, ContentRangesFoldersAndDeletion) {
  const Json file = drive().add_item({{"name", "f.zip"}, {"content", "0123456789"}});
  const Json folder = drive().add_item({{"name", "d"}, {"folder", true}});
  const std::string id = file["id"];
  const TransferResult part = call("GET", "/drive/v3/files/" + id + "?alt=media", {"Range: bytes=2-5"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(header_of(part, "Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(call("GET", "/drive/v3/files/" + folder["id"].get<std::string>() + "?alt=media").status, 403);
  EXPECT_EQ(call("DELETE", "/drive/v2/files/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/drive/v3/files/" + id).status, 404);
}

TEST_F(FakeGoogleDriveTest, MultipartUploadsOfBothFormsAndTheSizeCap) {
  const std::string related = "--b\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"r.zip\"}\r\n"
                              "--b\r\nContent-Type: application/zip\r\n\r\nrelated\r\n--b--\r\n";
  EXPECT_EQ(call("POST", "/upload/drive/v3/files?uploadType=multipart", {"Content-Type: multipart/related; boundary=b"},
                 related)
                .status,
            200);
  const std::string form = "--f\r\nContent-Disposition: form-data; name=\"data\"; filename=\"metadata\"\r\n"
                           "Content-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"f.zip\"}\r\n"
                           "--f\r\nContent-Disposition: form-data; name=\"file\"; filename=\"file\"\r\n\r\nform\r\n--f--\r\n";
  EXPECT_EQ(call("POST", "/upload/drive/v3/files?uploadType=multipart", {"Content-Type: multipart/form-data; boundary=f"},
                 form)
                .status,
            200);
  const Json items = drive().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(drive().content_of(items[0]["id"]), "related");
  EXPECT_EQ(drive().content_of(items[1]["id"]), "form");
  drive().set_size_cap(10);
  const TransferResult big = call("POST", "/upload/drive/v3/files?uploadType=multipart",
                                  {"Content-Type: multipart/related; boundary=b"}, related);
  EXPECT_EQ(big.status, 413);
}

TEST_F(FakeGoogleDriveTest, ResumableSessionsKeepTheChunkRuleAndExpire) {
  const TransferResult start = call("POST", "/upload/drive/v3/files?uploadType=resumable",
                                    {"Content-Type: application/json; charset=UTF-8", "X-Upload-Content-Length: 262154"},
                                    "{\"name\":\"s.zip\"}");
  ASSERT_EQ(start.status, 200);
  const std::string session = header_of(start, "Location");
  const std::string unit(FakeGoogleDrive::kChunkUnit, 'u');
  // Not a multiple of 256 KiB and not the last chunk: refused.
  EXPECT_EQ(call("PUT", session, {"Content-Range: bytes 0-999/262154"}, unit.substr(0, 1000), false).status, 400);
  const TransferResult first = call("PUT", session, {"Content-Range: bytes 0-262143/262154"}, unit, false);
  EXPECT_EQ(first.status, 308);
  EXPECT_EQ(header_of(first, "Range"), "bytes=0-262143");
  const TransferResult state = call("PUT", session, {"Content-Range: bytes */262154"}, "", false);
  EXPECT_EQ(state.status, 308);
  EXPECT_EQ(header_of(state, "Range"), "bytes=0-262143");
  const TransferResult last = call("PUT", session, {"Content-Range: bytes 262144-262153/262154"}, "0123456789", false);
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(json(last)["name"], "s.zip");

  const TransferResult again = call("POST", "/upload/drive/v3/files?uploadType=resumable",
                                    {"Content-Type: application/json; charset=UTF-8"}, "{\"name\":\"t.zip\"}");
  drive().expire_sessions();
  EXPECT_EQ(call("PUT", header_of(again, "Location"), {"Content-Range: bytes */10"}, "", false).status, 404);
}

}  // namespace
}  // namespace korvex::test
