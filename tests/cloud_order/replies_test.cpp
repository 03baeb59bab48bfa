// The dispatch table and the answer sent to Korvex Cloud.
#include "cloud_order/server_message_fixture.h"

namespace korvex::test {
namespace {

using RepliesTest = ServerMessageTest;

TEST_F(RepliesTest, EachCodeOfTheTableYieldsItsHandler) {
  using H = ServerMessage::Handler;
  const std::vector<std::pair<long long, H>> table = {
      {1, &ServerMessage::save_job},
      {2, &ServerMessage::delete_job},
      {3, &ServerMessage::run_job},
      {4, &ServerMessage::cancel_job},
      {101, &ServerMessage::save_destination},
      {201, &ServerMessage::test_destination},
      {202, &ServerMessage::check_temp_folder},
      {1001, &ServerMessage::save_job_credential},
      {1050, &ServerMessage::upgrade_app},
      {1101, &ServerMessage::update_user_profile},
      {1501, &ServerMessage::download_backup},
      {1502, &ServerMessage::cancel_download},
      {1503, &ServerMessage::download_folder_backup},
      {2001, &ServerMessage::restore_backup},
      {2002, &ServerMessage::cancel_restore_backup},
      {11001, &ServerMessage::cancel_process},
      {14001, &ServerMessage::activate_logging},
      {14002, &ServerMessage::deactivate_logging},
      {14003, &ServerMessage::upload_logs},
      {18002, &ServerMessage::update_agent_configuration},
  };
  ServerMessage server_message;
  for (const auto& [code, handler] : table) {
    EXPECT_TRUE(server_message.get_message_handler_by_message_type(code) == handler) << code;
  }
  EXPECT_EQ(log_text(), "");
  for (long long code : {102LL, 14004LL, 14005LL, 14006LL, 0LL, -1LL, 99999LL}) {
    EXPECT_TRUE(server_message.get_message_handler_by_message_type(code) == nullptr) << code;
  }
  EXPECT_NE(log_text().find("INFO"), std::string::npos);
  EXPECT_NE(log_text().find("there is NO a message handler according to a message type"), std::string::npos);
}

TEST_F(RepliesTest, TheReplyMapAndItsData) {
  const Json header = {{"MessageId", 5}, {"MessageType", 201}, {"CreatedDateUtc", "/Date(1)/"}};
  auto with = [&](const char* key, const Json& value) {
    Json message = header;
    message[key] = value;
    return message;
  };
  struct Case {
    const char* name;
    Json message;
    Json data;
    Json message_id;
    std::string message_data;
  };
  const Case cases[] = {
      {"success", header, success_reply(), 5, R"({"IsSuccess": true, "Message": "", "Error": null})"},
      {"failure", header, failure_reply("Zugriff verweigert für /ß"), 5,
       R"({"IsSuccess": false, "Message": "Zugriff verweigert f\u00fcr /\u00df", "Error": "Zugriff verweigert f\u00fcr /\u00df"})"},
      {"own data, empty", with("Data", ""), nullptr, 5, ""},
      {"own data, null", with("Data", nullptr), nullptr, 5, "null"},
      {"own data, a JSON text", with("Data", R"({"a": "x"})"), nullptr, 5, R"("{\"a\": \"x\"}")"},
      {"id as decimal text", with("MessageId", "0012"), success_reply(), 12,
       R"({"IsSuccess": true, "Message": "", "Error": null})"},
  };
  for (const Case& c : cases) {
    SetUp();
    ServerMessage().mark_message_as_read(c.message, c.data);
    const auto bodies = cloud().requests_to("SendMessage");
    ASSERT_EQ(bodies.size(), 1u) << c.name;
    EXPECT_EQ(bodies[0].param("agentKey"), kAgentKey) << c.name;
    const Json body = bodies[0].json_body();
    EXPECT_EQ(body.at("MessageId"), c.message_id) << c.name;
    EXPECT_EQ(body.at("MessageType"), 201) << c.name;
    EXPECT_EQ(body.at("Data"), c.message_data) << c.name;
  }
}

TEST_F(RepliesTest, NoReplyWithoutAnActiveAgent) {
  for (const char* sql : {"DELETE FROM Agent", "UPDATE Agent SET IsActive = 0"}) {
    SetUp();
    execute(sql);
    // MessageId, MessageType and Data are not even read.
    ServerMessage().mark_message_as_read(Json::object());
    EXPECT_TRUE(cloud().requests().empty()) << sql;
    EXPECT_NE(log_text().find("an agent is not exists or it is not active"), std::string::npos) << sql;
  }
}

TEST_F(RepliesTest, ReplyFailures) {
  const Json header = {{"MessageId", 5}, {"MessageType", 201}, {"CreatedDateUtc", "/Date(1)/"}};
  auto without = [&](const char* key) {
    Json message = header;
    message.erase(key);
    return message;
  };
  struct Case {
    Json message;
    Json data;
    std::string error;
  };
  const Case cases[] = {
      {without("MessageType"), success_reply(), "missing key: MessageType"},
      {without("CreatedDateUtc"), success_reply(), "missing key: CreatedDateUtc"},
      {without("MessageId"), success_reply(), "missing key: MessageId"},
      {header, nullptr, "missing key: Data"},
      {Json{{"MessageId", "5a"}, {"MessageType", 201}, {"CreatedDateUtc", 1}}, success_reply(),
       "invalid literal for a whole number: '5a'"},
      {Json{{"MessageId", 5}, {"MessageType", "x"}, {"CreatedDateUtc", 1}}, success_reply(),
       "MessageType: invalid literal for a whole number: 'x'"},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(error_of([&] { ServerMessage().mark_message_as_read(c.message, c.data); }), c.error);
    EXPECT_TRUE(cloud().requests().empty()) << c.error;
    const std::string log = log_text();
    EXPECT_NE(log.find("send a request to a remote server to mark a message as processed"), std::string::npos);
    EXPECT_NE(log.find("ERROR"), std::string::npos) << c.error;
  }
}

TEST_F(RepliesTest, ARefusedReplyIsNotAnError) {
  cloud().script("SendMessage", {{"failure", "Message is unknown."}});
  ServerMessage().mark_message_as_read({{"MessageId", 5}, {"MessageType", 201}, {"CreatedDateUtc", 1}}, success_reply());
  EXPECT_EQ(cloud().requests_to("SendMessage").size(), 1u);
}

}  // namespace
}  // namespace korvex::test
