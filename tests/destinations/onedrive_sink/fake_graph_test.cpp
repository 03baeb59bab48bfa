// The fake Microsoft Graph itself, spoken to request by request: it must
// hold the driver to the documented protocol (tokens, path addressing,
// folder conflicts and names, the simple upload's cap, the fragment rules of
// upload sessions, the download redirect, pages), or the driver's tests
// prove nothing.
#include <gtest/gtest.h>

#include "destinations/cloud_storage.h"
#include "helper/transfer.h"
#include "support/fake_graph.h"

namespace korvex::test {

FakeGraph& graph();

namespace {

class FakeGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graph().reset();
    token = graph().mint_token();
  }
  // A request to an API path under /v1.0/me/drive/ or to a whole address.
  TransferResult call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
                      const std::string& body = "", bool authorised = true) {
    TransferRequest r;
    r.method = method;
    r.url = path.rfind("http", 0) == 0 ? path : graph().graph_root() + "/me/drive/" + path;
    r.protocols = "http";
    r.headers = std::move(headers);
    r.headers.push_back("Expect:");
    if (authorised) r.headers.push_back("Authorization: Bearer " + token);
    if (!body.empty() || method == "POST" || method == "PUT") r.body = TransferBody::from_text(body);
    return perform_transfer(r);
  }
  static Json json(const TransferResult& r) { return Json::parse(r.body); }
  static std::string code(const TransferResult& r) { return json(r)["error"]["code"]; }
  std::string token;
};

TEST_F(FakeGraphTest, RefusesMissingAndExpiredTokens) {
  const TransferResult none = call("GET", "root", {}, "", false);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(code(none), "InvalidAuthenticationToken");
  EXPECT_EQ(reply_header(none, "WWW-Authenticate").value_or("").rfind("Bearer realm=", 0), 0u);
  const TransferResult root = call("GET", "root");
  EXPECT_EQ(root.status, 200);
  EXPECT_TRUE(json(root).contains("root"));
  graph().expire_tokens(token);
  EXPECT_EQ(call("GET", "root").status, 401);
}

// Items by path, percent-decoded, with or without the trailing colon, names
// matched without case, from the root or from an item.
TEST_F(FakeGraphTest, AddressesItemsByPath) {
  const Json folder = graph().add_item({{"name", "Kopie #1"}, {"folder", true}});
  const Json file = graph().add_item({{"name", "a b?.zip"}, {"parent", folder["id"]}, {"content", "12345"}});
  const std::string folder_id = percent_encode(folder["id"].get<std::string>());
  for (const std::string& path : std::vector<std::string>{"root:/Kopie%20%231/a%20b%3F.zip", "root:/Kopie%20%231/a%20b%3F.zip:",
                                  "root:/kopie%20%231/A%20B%3F.ZIP", "items/" + folder_id + ":/a%20b%3F.zip:",
                                  "items/" + percent_encode(file["id"].get<std::string>())}) {
    SCOPED_TRACE(path);
    const TransferResult r = call("GET", path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["id"], file["id"]);
    EXPECT_EQ(json(r)["name"], "a b?.zip");
    EXPECT_EQ(json(r)["size"], 5);
    EXPECT_EQ(json(r)["parentReference"]["id"], folder["id"]);
    EXPECT_TRUE(json(r).contains("@microsoft.graph.downloadUrl"));
  }
  const TransferResult missing = call("GET", "root:/Kopie%20%231/none.zip");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(code(missing), "itemNotFound");
  EXPECT_EQ(call("GET", "items/" + folder_id + "/nonsense").status, 400);
}

TEST_F(FakeGraphTest, FolderCreationKeepsToItsConflictBehaviourAndNameRules) {
  const auto create = [&](const std::string& parent, const Json& record) {
    return call("POST", parent + "/children", {"Content-Type: application/json"}, record.dump());
  };
  const TransferResult made = create("root", {{"name", "b"}, {"folder", Json::object()}});
  ASSERT_EQ(made.status, 201);
  EXPECT_TRUE(json(made).contains("folder"));
  EXPECT_EQ(code(create("root", {{"name", "B"}, {"folder", Json::object()}})), "nameAlreadyExists");
  const TransferResult renamed =
      create("root", {{"name", "b"}, {"folder", Json::object()}, {"@microsoft.graph.conflictBehavior", "rename"}});
  EXPECT_EQ(json(renamed)["name"], "b 1");
  const TransferResult replaced =
      create("root", {{"name", "b"}, {"folder", Json::object()}, {"@microsoft.graph.conflictBehavior", "replace"}});
  EXPECT_EQ(replaced.status, 201);
  EXPECT_NE(json(replaced)["id"], json(made)["id"]);
  const TransferResult nested = create("root:/b:", {{"name", "c"}, {"folder", Json::object()}});
  EXPECT_EQ(json(nested)["parentReference"]["id"], json(replaced)["id"]);
  for (const char* bad : {"a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b"}) {
    SCOPED_TRACE(bad);
    const TransferResult r = create("root", {{"name", bad}, {"folder", Json::object()}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(code(r), "invalidRequest");
  }
  EXPECT_EQ(create("root", {{"name", "no facet"}}).status, 400);
  EXPECT_EQ(create("root:/none:", {{"name", "x"}, {"folder", Json::object()}}).status, 404);
}

TEST_F(FakeGraphTest, SimpleUploadsStopAtTheCap) {
  const std::string cap(FakeGraph::kSimpleUploadCap, 'x');
  EXPECT_EQ(call("PUT", "items/root:/s.zip:/content", {}, cap).status, 201);
  EXPECT_EQ(call("PUT", "items/root:/s.zip:/content", {}, "short").status, 200);
  const TransferResult over = call("PUT", "items/root:/s.zip:/content", {}, cap + "x");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(json(call("GET", "root:/s.zip"))["size"], 5);
  EXPECT_EQ(call("PUT", "items/root:/none/s.zip:/content", {}, "x").status, 404);
}

// Fragments in order, each a multiple of 320 KiB but the last; no token at
// the upload address; the state asked, a cancelled session gone.
TEST_F(FakeGraphTest, UploadSessionsKeepTheFragmentRules) {
  const long long unit = FakeGraph::kFragmentUnit;
  const std::string total = std::to_string(unit + 10);
  const TransferResult created = call("POST", "items/root:/big.zip:/createUploadSession", {},
                                      R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})");
  ASSERT_EQ(created.status, 200);
  const std::string upload = json(created)["uploadUrl"];
  EXPECT_EQ(upload.rfind(graph().content_root() + "/up/", 0), 0u);
  EXPECT_EQ(json(created)["nextExpectedRanges"], Json::array({"0-"}));
  const auto put = [&](long long first, const std::string& data, bool authorised = false) {
    return call("PUT", upload,
                {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + data.size() - 1) +
                 "/" + total},
                data, authorised);
  };
  EXPECT_EQ(put(0, std::string(unit, 'a'), true).status, 401);
  EXPECT_EQ(code(put(0, std::string(100, 'a'))), "invalidRequest");
  EXPECT_EQ(put(unit, std::string(10, 'b')).status, 416);
  const TransferResult first = put(0, std::string(unit, 'a'));
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(json(first)["nextExpectedRanges"], Json::array({std::to_string(unit) + "-"}));
  EXPECT_EQ(json(call("GET", upload, {}, "", false))["nextExpectedRanges"], json(first)["nextExpectedRanges"]);
  EXPECT_EQ(put(0, std::string(unit, 'a')).status, 416);
  const TransferResult last = put(unit, std::string(10, 'b'));
  EXPECT_EQ(last.status, 201);
  EXPECT_EQ(json(last)["size"], unit + 10);
  EXPECT_EQ(put(unit, std::string(10, 'b')).status, 404);

  const std::string other = json(call("POST", "items/root:/c.zip:/createUploadSession"))["uploadUrl"];
  EXPECT_EQ(call("DELETE", other, {}, "", false).status, 204);
  EXPECT_EQ(call("GET", other, {}, "", false).status, 404);
  EXPECT_EQ(call("POST", "items/root:/none/c.zip:/createUploadSession").status, 404);
}

// /content answers with a redirect to an address that takes no token and
// serves ranges.
TEST_F(FakeGraphTest, ContentRedirectsToAnAddressWithoutToken) {
  const Json file = graph().add_item({{"name", "f.zip"}, {"content", "0123456789"}});
  const TransferResult redirect = call("GET", "items/" + percent_encode(file["id"].get<std::string>()) + "/content");
  EXPECT_EQ(redirect.status, 302);
  const std::string location = reply_header(redirect, "Location").value_or("");
  EXPECT_EQ(location.rfind(graph().content_root() + "/dl/", 0), 0u);
  const TransferResult part = call("GET", location, {"Range: bytes=2-4"}, "", false);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(call("GET", location, {}, "", false).body, "0123456789");
  EXPECT_EQ(call("GET", location).status, 400);
}

TEST_F(FakeGraphTest, ChildrenComeInPagesLinkedByNextLink) {
  for (const char* name : {"a", "b", "c"}) graph().add_item({{"name", name}, {"content", name}});
  const TransferResult first = call("GET", "items/root/children?$top=2");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(json(first)["value"].size(), 2u);
  const std::string next = json(first)["@odata.nextLink"];
  EXPECT_EQ(next.rfind(graph().graph_root() + "/me/drive/items/", 0), 0u);
  const TransferResult second = call("GET", next);
  EXPECT_EQ(json(second)["value"].size(), 1u);
  EXPECT_EQ(json(second)["value"][0]["name"], "c");
  EXPECT_FALSE(json(second).contains("@odata.nextLink"));
  EXPECT_EQ(call("GET", "items/root/children?$top=0").status, 400);
}

}  // namespace
}  // namespace korvex::test
