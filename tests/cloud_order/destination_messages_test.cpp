// SAVE_DESTINATION and TEST_DESTINATION end to end (queued at the Korvex
// Cloud stand-in, one poll step, answers read from its journal), and the
// destination helpers that save_job uses inside its own transaction.
#include <filesystem>

#include "cloud_order/server_message_fixture.h"
#include "helper/cipher.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSuccess = R"({"IsSuccess": true, "Message": "", "Error": null})";

Json destination(long long id, int type, const std::string& access, const std::string& name = "Dest") {
  return {{"DestinationId", id},
          {"DestinationName", name},
          {"DestinationType", type},
          {"DestinationSettings", "<S Path=\"/srv/backups\"/>"},
          {"AccessInfo", access}};
}

Json save_destination_message(long long message_id, const Json& data) {
  return {{"MessageId", message_id}, {"MessageType", 101}, {"Data", data}};
}

class DestinationMessagesTest : public ServerMessageTest {
 protected:
  // Every Destination and JobDestination row, for "nothing changed" checks.
  static std::vector<std::vector<std::string>> destination_tables() {
    auto all = rows("SELECT DestinationId, DestinationName, DestinationType, AccessTokenInfo FROM Destination "
                    "ORDER BY DestinationId");
    for (auto& row : rows("SELECT JobId, DestinationId, Ord, DestinationConfiguration FROM JobDestination "
                          "ORDER BY JobId, DestinationId")) {
      all.push_back(row);
    }
    return all;
  }
  static std::string links(long long job_id) {
    std::string out;
    for (const auto& row : rows("SELECT DestinationId FROM JobDestination WHERE JobId = " + std::to_string(job_id) +
                                " ORDER BY DestinationId")) {
      out += row[0] + " ";
    }
    return out;
  }
};

TEST_F(DestinationMessagesTest, SavesTheListFetchesMissingTokensAndDropsOnlyThisJobsLinks) {
  // Job 7 links 3 (shared with job 8) and 9 (its own); the new list names neither.
  db.add_destination(3, "Shared", 1, "<S Path=\"/a\"/>", "<A/>");
  db.add_destination(9, "Own", 1, "<S Path=\"/b\"/>", "<A/>");
  db.add_job_destination(7, 3, nullptr, 1);
  db.add_job_destination(8, 3, nullptr, 1);
  db.add_job_destination(7, 9, nullptr, 2);
  cloud().enqueue(save_destination_message(
      31, {{"JobId", 7},
           {"Destinations",
            Json::array({destination(1, 1, "<A Password=\"Folder-Pw-1\"/>", "Nas 'x'); DROP TABLE Destination;--"),
                         // The last TokenInfo decides: it has no AccessToken, so a token is due.
                         destination(2, 5, "<A><TokenInfo AccessToken=\"stale\"/><TokenInfo/></A>"),
                         // Read as the text it is, whatever encoding it declares.
                         destination(4, 6,
                                     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                     "<A><TokenInfo AccessToken=\"Drive-Token-4 \xC3\xBC\"/></A>"),
                         // Only the root's own children count, and an empty token is none.
                         destination(5, 7, "<A><TokenInfo AccessToken=\"\"/><X><TokenInfo AccessToken=\"deep\"/></X></A>"),
                         destination(6, 1, "<A/>")})}}));
  ASSERT_EQ(poll_once(), 0);

  EXPECT_EQ(answers().at("31"), kSuccess);
  const auto token_requests = cloud().requests_to("GetTokenInfo");
  ASSERT_EQ(token_requests.size(), 2u);
  EXPECT_EQ(token_requests[0].param("destinationId"), "2");
  EXPECT_EQ(token_requests[0].param("agentKey"), kAgentKey);
  EXPECT_EQ(token_requests[1].param("destinationId"), "5");

  const auto folder = db.get_destination_by_id(1);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->at("DestinationName"), "Nas 'x'); DROP TABLE Destination;--");
  EXPECT_EQ(folder->at("AccessInfo"), "<A Password=\"Folder-Pw-1\"/>");
  EXPECT_EQ(db.get_destination_by_id(4)->at("AccessInfo"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><A><TokenInfo AccessToken=\"Drive-Token-4 \xC3\xBC\"/></A>");
  // The token information is the reply's Data, stored encrypted.
  const auto token_info = rows("SELECT AccessTokenInfo FROM Destination WHERE DestinationId = 2");
  const Json data = Json::parse(decrypt_password(token_info.at(0).at(0)));
  EXPECT_EQ(data.at("AccessToken"), "access-token-2");
  EXPECT_EQ(data.at("TokenType"), "Bearer");
  EXPECT_EQ(rows("SELECT AccessTokenInfo FROM Destination WHERE DestinationId IN (1, 4, 6)"),
            (std::vector<std::vector<std::string>>{{"NULL"}, {"NULL"}, {"NULL"}}));

  // 9 was job 7's alone: gone. 3 keeps its row and job 8's link.
  EXPECT_FALSE(db.get_destination_by_id(9));
  EXPECT_TRUE(db.get_destination_by_id(3));
  EXPECT_EQ(links(7), "");
  EXPECT_EQ(links(8), "3 ");

  // No secret of the run lies in the state file in the clear.
  const std::string raw = read_file(app_dir() + "korvex.db");
  for (const char* secret : {"Folder-Pw-1", "Drive-Token-4", "access-token-2", "access-token-5"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DestinationMessagesTest, AFailedTokenRequestIsLoggedAndLeavesTheStoredTokenInformation) {
  db.add_destination(2, "Drive", 5, "<S/>", "<A/>");
  db.update_destination_access_token_info("previous", 2);
  cloud().script("GetTokenInfo", {{"status", 500}, {"body", "down"}});
  cloud().script("GetTokenInfo", {{"failure", "The destination has no token."}});
  cloud().enqueue(save_destination_message(
      32, {{"JobId", 7}, {"Destinations", Json::array({destination(2, 5, "<A/>"), destination(3, 6, "<A/>")})}}));
  ASSERT_EQ(poll_once(), 0);

  EXPECT_EQ(answers().at("32"), kSuccess);
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 2u);
  EXPECT_EQ(rows("SELECT DestinationId, AccessTokenInfo FROM Destination ORDER BY DestinationId"),
            (std::vector<std::vector<std::string>>{{"2", "previous"}, {"3", "NULL"}}));
  EXPECT_EQ(count_of(log_text(), "the access token of destination"), 2u);
  EXPECT_NE(log_text().find("the access token of destination 3 was not received - The destination has no token."),
            std::string::npos);
}

TEST_F(DestinationMessagesTest, ABadEntryStoresNothingAndIsAnsweredWithTheProblem) {
  db.add_destination(3, "Kept", 1, "<S Path=\"/a\"/>", "<A/>");
  db.add_job_destination(7, 3, "<C/>", 1);
  const auto before = destination_tables();
  const Json good = destination(1, 5, "<A/>");
  struct Case {
    long long id;
    Json data;
    std::string answer_message;
  };
  const std::vector<Case> cases = {
      {41, {{"JobId", 7}, {"Destinations", Json::array({good, good, destination(5, 1, "<A><broken></A>")})}},
       "AccessInfo of destination 5 is not well-formed XML"},
      {42, {{"Destinations", Json::array({good})}}, "missing key: JobId"},
      {43, {{"JobId", 7}}, "missing key: Destinations"},
      {44, {{"JobId", 7}, {"Destinations", Json::array({destination(1, 1, "<A/>"), {{"DestinationType", 1}}})}},
       "missing key: DestinationId"},
      {45, {{"JobId", 7}, {"Destinations", Json::array({{{"DestinationId", "x1"}, {"DestinationType", 1}}})}},
       "DestinationId: invalid literal for a whole number: 'x1'"},
      {46, {{"JobId", 7}, {"Destinations", Json::array({{{"DestinationId", 8}, {"DestinationType", 1}}})}},
       "missing key: AccessInfo"},
      {47,
       {{"JobId", 7},
        {"Destinations",
         Json::array({destination(8, 1, "<!DOCTYPE A [<!ENTITY e \"x\">]><A P=\"&e;\"/>")})}},
       "AccessInfo of destination 8 refused: document type declarations are not accepted"},
  };
  for (const Case& c : cases) cloud().enqueue(save_destination_message(c.id, c.data));
  ASSERT_EQ(poll_once(), 0);

  const auto got = answers();
  for (const Case& c : cases) {
    const Json reply = Json::parse(got.at(std::to_string(c.id)));
    EXPECT_EQ(reply.at("IsSuccess"), false) << c.id;
    const std::string message = reply.at("Message").get<std::string>();
    EXPECT_EQ(message.substr(0, c.answer_message.size()), c.answer_message) << c.id;
    EXPECT_EQ(reply.at("Error"), reply.at("Message")) << c.id;
  }
  EXPECT_EQ(destination_tables(), before);
  // Only the first message reached its token requests; the missing JobId was seen first.
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 2u);
}

TEST_F(DestinationMessagesTest, TheDestinationTestIsAlwaysAnswered) {
  const std::string writable = temp_root() + "dest-test/ok";
  const std::string blocker = temp_root() + "dest-test/plain-file";
  fs::create_directories(temp_root() + "dest-test");
  write_file(blocker, "x");
  const Json info = destination(4, 1, "<A/>");
  cloud().enqueue(Json::array({{{"MessageId", 51},
                                {"MessageType", 201},
                                {"Data", {{"DestinationInfo", info}, {"Parameters", {{"Path", writable}}}}}},
                               {{"MessageId", 52},
                                {"MessageType", 201},
                                {"Data", {{"DestinationInfo", info}, {"Parameters", {{"Path", blocker + "/sub"}}}}}},
                               {{"MessageId", 53}, {"MessageType", 201}, {"Data", {{"Parameters", {{"Path", "/x"}}}}}}}));
  ASSERT_EQ(poll_once(), 0);

  const auto got = answers();
  EXPECT_EQ(got.at("51"), kSuccess);
  EXPECT_TRUE(fs::is_empty(writable));
  const Json blocked = Json::parse(got.at("52"));
  EXPECT_EQ(blocked.at("IsSuccess"), false);
  EXPECT_EQ(blocked.at("Error"), blocked.at("Message"));
  const std::string reason = blocked.at("Message").get<std::string>();
  EXPECT_NE(reason.find(blocker), std::string::npos) << reason;
  EXPECT_EQ(got.at("53"),
            R"({"IsSuccess": false, "Message": "the test message has no DestinationInfo", "Error": "the test message has no DestinationInfo"})");
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "run a destination test"), 3u);
  EXPECT_EQ(count_of(log, "a destination test success"), 1u);
  EXPECT_NE(log.find("a destination test failed: " + reason), std::string::npos);
  EXPECT_NE(log.find("a destination test failed: the test message has no DestinationInfo"), std::string::npos);
}

TEST_F(DestinationMessagesTest, TheSaveHelpersJoinTheCallersTransaction) {
  ServerMessage server_message;
  const Json message = {{"JobId", 7}, {"Destinations", Json::array({destination(1, 1, "<A/>"), destination(2, 6, "<A/>")})}};
  // The tokens are fetched before any transaction: reading writes nothing.
  const ReceivedDestinations received = server_message.read_destinations(message);
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 1u);
  EXPECT_FALSE(db.get_destination_by_id(1));

  const Json links = Json::array({{{"DestinationId", 1}, {"Configuration", "<C Path=\"in\"/>"}, {"Ord", 2}},
                                   {{"DestinationId", 2}}});
  // A failure later in the caller's transaction takes the destinations with it.
  const auto failed = error_of([&] {
    db.run_in_transaction([&] {
      server_message.store_destinations(received, 7);
      server_message.save_job_destination(links, 7);
      throw Error("the job row could not be written");
    });
  });
  EXPECT_EQ(failed, "the job row could not be written");
  EXPECT_EQ(destination_tables().size(), 0u);

  db.run_in_transaction([&] {
    server_message.store_destinations(received, 7);
    server_message.save_job_destination(links, 7);
  });
  // Without Ord the link takes order 0; without Configuration it has none.
  EXPECT_EQ(rows("SELECT DestinationId, Ord, DestinationConfiguration FROM JobDestination WHERE JobId = 7 "
                 "ORDER BY DestinationId"),
            (std::vector<std::vector<std::string>>{{"1", "2", "<C Path=\"in\"/>"}, {"2", "0", "NULL"}}));
  EXPECT_NE(rows("SELECT AccessTokenInfo FROM Destination WHERE DestinationId = 2")[0][0], "NULL");

  EXPECT_EQ(error_of([&] { server_message.save_job_destination(Json::array({{{"DestinationId", 1}, {"Ord", "first"}}}), 7); }),
            "Ord: invalid literal for a whole number: 'first'");
  EXPECT_EQ(error_of([&] { server_message.save_job_destination(Json::array({{{"Ord", 1}}}), 7); }),
            "missing key: DestinationId");
}

}  // namespace
}  // namespace korvex::test
