// Batches fetched from the fake Korvex Cloud: order, processes, once-only
// claims and the answers, also for malformed messages.
#include <set>

#include "cloud_order/server_message_fixture.h"

namespace korvex::test {
namespace {

std::string stamp(long long ms) { return "/Date(" + std::to_string(ms) + ")/"; }

// The registry as {MessageId: Pid}.
std::map<std::string, std::string> registry() {
  std::map<std::string, std::string> out;
  for (const auto& row : ServerMessageTest::rows("SELECT MessageId, Pid FROM MessageProcess")) out[row[0]] = row[1];
  return out;
}

using MessageBatchTest = ServerMessageTest;

TEST_F(MessageBatchTest, AnUnhandledTypeIsAnsweredWithItsOwnDataAsOneJsonString) {
  const std::string data = "{\"Path\": \"/srv/Zürich €\", \"Note\": \"\xF0\x9F\x98\x80 \\\"q\\\"\"}";
  cloud().enqueue(Json::array({{{"MessageId", 11}, {"MessageType", 14004}, {"Data", data}},
                               {{"MessageId", 12}, {"MessageType", 102}, {"Data", ""}}}));
  ASSERT_EQ(poll_once(), 0);
  const auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("11"),
            R"("{\"Path\": \"/srv/Z\u00fcrich \u20ac\", \"Note\": \"\ud83d\ude00 \\\"q\\\"\"}")");
  EXPECT_EQ(got.at("12"), "");
  const Json body = sent()[0].at("MessageId") == 11 ? sent()[0] : sent()[1];
  EXPECT_EQ(body, (Json{{"MessageId", 11},
                        {"MessageType", 14004},
                        {"AgentKey", kAgentKey},
                        {"ReceiverId", nullptr},
                        {"IsToServer", true},
                        {"Data", got.at("11")},
                        {"IsResponseExpected", false},
                        {"CreatedDateUtc", nullptr}}));
  // 102 is handled in the batch process, 14004 in a process of its own.
  const auto pids = registry();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids.at("11"), pids.at("12"));
  EXPECT_NE(log_text().find("message does not have a handler. a message type: 14004"), std::string::npos);
}

TEST_F(MessageBatchTest, SynchronousMessagesRunInTheBatchInCreatedOrder) {
  cloud().enqueue(Json::array({{{"MessageId", 1}, {"MessageType", 102}, {"CreatedDateUtc", stamp(1700000003000)}},
                               {{"MessageId", 2}, {"MessageType", 102}, {"CreatedDateUtc", stamp(1700000001000)}},
                               {{"MessageId", 3}, {"MessageType", 102}, {"CreatedDateUtc", stamp(1700000002000)}},
                               {{"MessageId", 4}, {"MessageType", 102}, {"CreatedDateUtc", stamp(1700000001000)}}}));
  ASSERT_EQ(poll_once(), 0);
  std::vector<Json> order;
  for (const Json& body : sent()) order.push_back(body.at("MessageId"));
  EXPECT_EQ(order, (std::vector<Json>{2, 4, 3, 1}));  // equal times keep the reply's order
  const auto pids = registry();
  ASSERT_EQ(pids.size(), 4u);
  const std::set<std::string> distinct = {pids.at("1"), pids.at("2"), pids.at("3"), pids.at("4")};
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(pids.at("1"), std::to_string(::getpid()));
}

TEST_F(MessageBatchTest, PollersThatFetchTheSameMessagesHandleEachOnce) {
  cloud().set_redeliver(true);
  Json batch = Json::array();
  for (int i = 1; i <= 8; ++i) batch.push_back({{"MessageId", i}, {"MessageType", i % 2 ? 102 : 14004}});
  cloud().enqueue(batch);
  // Each fetch is answered after the others have arrived: all three get every message.
  for (int i = 0; i < 3; ++i) cloud().script("GetSimple", {{"delayMs", 300}});
  std::vector<ChildProcess> pollers;
  for (int i = 0; i < 3; ++i) pollers.push_back(run_subprocess([] { ServerMessage().pin_remote_server(); }));
  for (ChildProcess& poller : pollers) poller.join();

  EXPECT_EQ(cloud().requests_to("GetSimple").size(), 3u);
  EXPECT_EQ(answers().size(), 8u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MessageProcess")[0][0], "8");
  // Every message was answered, so none is delivered again.
  ASSERT_EQ(poll_once(), 0);
  EXPECT_EQ(cloud().requests_to("GetSimple").size(), 3u);
  EXPECT_EQ(answers().size(), 8u);
}

TEST_F(MessageBatchTest, MalformedMessagesAreSetAsideOrAnsweredOnceAndNeverStopTheOthers) {
  const std::string secret = "S3cret-Pa55w0rd";
  const std::string created = stamp(1700000000000);
  auto message = [&](const Json& id, const Json& type, const Json& data) {
    return Json{{"MessageId", id}, {"MessageType", type}, {"CreatedDateUtc", created}, {"Data", data}};
  };
  Json batch = Json::array({
      message("77", 14004, "{}"),                                       // id as text
      message(-5, 14005, ""),                                           // negative id, empty data
      message(Json::parse("99999999999999999999"), 14006, "{}"),        // id beyond 64 bits
      message(20, "3", Json{{"JobId", 7}}.dump()),                      // type as text: its own process
      message(21, 999, Json{{"Password", secret}}.dump()),              // unknown type
      message(22, 201, "[1, 2]"),                                       // data a list
      message(23, 1001, "5"),                                           // data a number
      message(24, 1101, "null"),                                        // data null
      message(25, 2001, "{\"Password\": \"" + secret + "\" oops"),      // data not JSON
      message(26, 14001, "{oops"),                                      // never answered
      message(27, 202, R"({"Path": "/nowhere"})"),                      // data without the header
      message(28, 11001, Json{{"MessageId", 555}}.dump()),              // data names another id
      message(29, 14004, "{}"),
      message(29, 14004, "{}"),                                         // the same id twice
      message(30, true, "{}"),                                          // true is no synchronous type
  });
  batch.push_back({{"MessageId", 40}, {"CreatedDateUtc", created}, {"Data", "{}"}});  // no type
  batch.push_back({{"MessageType", 14004}, {"CreatedDateUtc", created}, {"Data", "{}"}});  // no id
  batch.push_back({{"MessageId", 42}, {"MessageType", 14004}, {"Data", "{}"}});  // no time
  batch.push_back({{"MessageId", 43}, {"MessageType", 14004}, {"CreatedDateUtc", 5}, {"Data", "{}"}});  // number
  cloud().script("Check2", {{"data", {{"HasMessages", true}, {"CreatedDateUtc", created}}}});
  cloud().script("GetSimple", {{"data", {{"Messages", batch}}}});
  ASSERT_EQ(poll_once(), 0);

  auto failure = [](const std::string& text) {
    return R"({"IsSuccess": false, "Message": ")" + text + R"(", "Error": ")" + text + R"("})";
  };
  const std::map<std::string, std::string> expected = {
      {"77", R"("{}")"},
      {"-5", ""},
      {"20", failure("Job with id <7> does not exist. Please, run command with correct job id")},
      {"21", Json(Json{{"Password", secret}}.dump()).dump()},
      {"22", failure("the data of message 22 (a message type 201) is not a JSON object")},
      {"23", failure("the data of message 23 (a message type 1001) is not a JSON object")},
      {"24", failure("the data of message 24 (a message type 1101) is not a JSON object")},
      {"25", failure("the data of message 25 (a message type 2001) is not valid JSON (at byte 32)")},
      {"27", R"({"IsSuccess": true, "Message": "", "Error": null})"},
      {"555", R"({"IsSuccess": true, "Message": "", "Error": null})"},  // CANCEL_PROCESS
      {"29", R"("{}")"},
      {"30", R"({"IsSuccess": true, "Message": "", "Error": null})"},  // a SAVE_JOB with nothing to save
  };
  EXPECT_EQ(answers(), expected);
  for (const Json& body : sent()) {
    if (body.at("MessageId") == 20) {
      EXPECT_EQ(body.at("MessageType"), 3);
    }
    if (body.at("MessageId") == 27) {
      EXPECT_EQ(body.at("MessageType"), 202);
    }
  }

  const auto claimed = registry();
  for (const char* id : {"77", "-5", "20", "21", "22", "25", "26", "27", "28", "29", "30"}) {
    EXPECT_EQ(claimed.count(id), 1u) << id;
  }
  for (const char* id : {"40", "42", "43", "555"}) EXPECT_EQ(claimed.count(id), 0u) << id;

  const std::string log = log_text();
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find("oops"), std::string::npos) << log;
  for (const char* aside : {"a message is set aside: it lacks MessageType. MessageId 40, a message type none",
                            "a message is set aside: it lacks MessageId. MessageId none, a message type 14004",
                            "a message is set aside: it lacks CreatedDateUtc. MessageId 42, a message type 14004",
                            "a message is set aside: its CreatedDateUtc does not compare with the others. "
                            "MessageId 43, a message type 14004"}) {
    EXPECT_NE(log.find(aside), std::string::npos) << aside;
  }
}

TEST_F(MessageBatchTest, AThousandMessagesAreEachAnsweredOnce) {
  Json batch = Json::array();
  for (int i = 1; i <= 1000; ++i) batch.push_back({{"MessageId", i}, {"MessageType", i % 100 ? 102 : 14004}});
  cloud().enqueue(batch);
  ASSERT_EQ(poll_once(), 0);
  EXPECT_EQ(answers().size(), 1000u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MessageProcess")[0][0], "1000");
}

}  // namespace
}  // namespace korvex::test
