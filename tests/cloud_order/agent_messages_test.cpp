// AGENT_CONFIGURATION_CHANGED and UPDATE_PROFILE end to end, against the
// Korvex Cloud stand-in.
#include "cloud_order/server_message_fixture.h"
#include "helper/app_dir.h"

namespace korvex::test {
namespace {

class AgentMessagesTest : public ServerMessageTest {
 protected:
  void SetUp() override {
    ServerMessageTest::SetUp();
    db.update_agent_settings(kAgentKey, {{"utils_path", Json::array({{{"Key", "mysql"}, {"Value", "/usr/bin/"}}})},
                                         {"no_prompt", false}});
  }
  static std::vector<std::string> agent_row() {
    return rows("SELECT AgentKey, AgentId, AgentName, AccountName, IsActive, UtilsPath, WorkingDir FROM Agent").at(0);
  }
  static Json configuration_changed(long long id) {
    return {{"MessageId", id}, {"MessageType", 18002}, {"Data", Json::object()}};
  }
};

TEST_F(AgentMessagesTest, TheAgentRowFollowsTheWebServicesRecord) {
  const auto before = agent_row();
  cloud().script("Get", {{"data",
                          {{"AgentId", 43},
                           {"AgentKey", kAgentKey},
                           {"AgentName", "renamed-host"},
                           {"AccountName", "Someone Else"},
                           {"IsActive", true},
                           {"Profile", {{"WorkingDir", "/srv/elsewhere/"}}}}}});
  cloud().enqueue(configuration_changed(61));
  ASSERT_EQ(poll_once(), 0);

  EXPECT_EQ(answers().at("61"), R"({"IsSuccess": true, "Message": "", "Error": null})");
  ASSERT_EQ(cloud().requests_to("Get").size(), 1u);
  EXPECT_EQ(cloud().requests_to("Get")[0].param("agentKey"), kAgentKey);
  // The key, the account name and the tool paths stay; the working folder is the local one.
  EXPECT_EQ(agent_row(), (std::vector<std::string>{kAgentKey, "43", "renamed-host", "Ann Admin", "1", before[5],
                                                   parse_working_dir()}));
}

TEST_F(AgentMessagesTest, ARecordThatCannotBeHadLeavesTheRowAsItWas) {
  const auto before = agent_row();
  struct Case {
    long long id;
    Json reply;
    std::string message;  // the answer's Message; "" for the client's own text
  };
  const std::vector<Case> cases = {
      {71, {{"failure", "The agent was blocked."}}, "The agent was blocked."},
      {72, {{"status", 500}, {"body", "oops"}}, ""},
      {73, {{"close", true}}, ""},
      {74, {{"data", {{"AgentId", 43}, {"AgentName", "x"}, {"IsActive", true}}}}, "missing key: Profile"},
  };
  for (const Case& c : cases) {
    cloud().script("Get", c.reply);
    cloud().enqueue(configuration_changed(c.id));
    ASSERT_EQ(poll_once(), 0);
    const Json answer = Json::parse(answers().at(std::to_string(c.id)));
    EXPECT_EQ(answer.at("IsSuccess"), false) << c.id;
    EXPECT_TRUE(answer.at("Error").is_null()) << c.id;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.at("Message"), c.message) << c.id;
    } else {
      EXPECT_FALSE(answer.at("Message").get<std::string>().empty()) << c.id;
    }
    EXPECT_EQ(agent_row(), before) << c.id;
  }
}

TEST_F(AgentMessagesTest, AnInactiveRecordIsStoredAndNotAnswered) {
  cloud().script("Get", {{"data",
                          {{"AgentId", 42},
                           {"AgentName", "db-host"},
                           {"IsActive", false},
                           {"Profile", {{"WorkingDir", "/srv/elsewhere/"}}}}}});
  cloud().enqueue(configuration_changed(81));
  ASSERT_EQ(poll_once(), 0);
  EXPECT_EQ(agent_row()[4], "0");
  EXPECT_TRUE(sent().empty());
}

TEST_F(AgentMessagesTest, AProfileUpdateIsAnsweredAndChangesNothing) {
  const auto before = agent_row();
  cloud().enqueue(Json{{"MessageId", 91}, {"MessageType", 1101}, {"Data", {{"Anything", Json::array({1, 2})}}}});
  ASSERT_EQ(poll_once(), 0);
  EXPECT_EQ(answers().at("91"), R"({"IsSuccess": true, "Message": "", "Error": null})");
  EXPECT_EQ(agent_row(), before);
  EXPECT_TRUE(cloud().requests_to("Get").empty());
}

}  // namespace
}  // namespace korvex::test
