// The poll step against the fake Korvex Cloud: quick check, fetch, batch
// process, polling parameters stored and confirmed.
#include <unistd.h>

#include <ctime>
#include <thread>

#include "cloud_order/server_message_fixture.h"
#include "definitions/definitions.h"
#include "helper/app_dir.h"
#include "support/process_facts.h"

namespace korvex::test {
namespace {

constexpr const char* kStamp = "/Date(1700000000000)/";

// Local time of now + offset_ms as the stored expiry text (fraction dropped).
std::string local_text_in(long long offset_ms) {
  const auto at = std::chrono::system_clock::now() + std::chrono::milliseconds(offset_ms);
  return local_time_text(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at)));
}

Json check_data(bool has_messages, const Json& parameters) {
  return Json{{"HasMessages", has_messages}, {"RequestParameters", parameters}, {"CreatedDateUtc", kStamp}};
}

using PollStepTest = ServerMessageTest;

TEST_F(PollStepTest, WithoutAnActiveAgentNothingIsAskedAndTheParametersGo) {
  const std::vector<std::string> cases = {"DELETE FROM Agent", "UPDATE Agent SET IsActive = 0"};
  for (const std::string& sql : cases) {
    SetUp();
    db.save_request_params("2999-01-01 00:00:00", 5000);
    execute(sql);
    EXPECT_EQ(poll_once(), 0) << sql;
    EXPECT_TRUE(cloud().requests().empty()) << sql;
    EXPECT_FALSE(db.get_request_params()) << sql;
    EXPECT_EQ(log_text(), "") << sql;
  }
}

TEST_F(PollStepTest, ParametersAreStoredThenConfirmedWithTheSixValues) {
  struct Case {
    Json duration;
    Json interval;
    long long duration_ms;
  };
  const Case cases[] = {{60000, 5000, 60000}, {1500, "5000", 1500}, {"60000", 5000, 60000}};
  for (const Case& c : cases) {
    SetUp();
    cloud().script("Check2", {{"data", check_data(false, {{"CheckDuration", c.duration}, {"CheckInterval", c.interval}})}});
    const std::string earliest = local_text_in(c.duration_ms);
    ASSERT_EQ(poll_once(), 0);
    const std::string latest = local_text_in(c.duration_ms);

    const std::optional<Map> row = db.get_request_params();
    ASSERT_TRUE(row) << c.duration;
    const std::string expiry = row->at("RequestExpiration");
    EXPECT_GE(expiry, earliest);
    EXPECT_LE(expiry, latest);
    EXPECT_EQ(value_text(row->at("RequestInterval")), "5000");

    const auto confirms = cloud().requests_to("ConfirmCheck");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0].param("agentKey"), kAgentKey);
    EXPECT_EQ(confirms[0].body,
              R"({"AgentId":42,"HasMessages":false,"RequestParameters":{"CheckInterval":5000,"CheckDuration":)" +
                  std::to_string(c.duration_ms) + R"(},"CreatedDateUtc":"/Date(1700000000000)/","RequestTag":"test"})");
    EXPECT_TRUE(cloud().requests_to("GetSimple").empty());
  }
}

TEST_F(PollStepTest, ParametersAbsentOrNoneLeaveTheStoredRow) {
  for (const Json& data : {Json{{"HasMessages", false}, {"CreatedDateUtc", kStamp}}, check_data(false, nullptr)}) {
    SetUp();
    db.save_request_params("2999-01-01 00:00:00", 7000);
    cloud().script("Check2", {{"data", data}});
    ASSERT_EQ(poll_once(), 0);
    EXPECT_EQ(db.get_request_params(), (Map{{"RequestExpiration", "2999-01-01 00:00:00"}, {"RequestInterval", 7000}}));
    EXPECT_TRUE(cloud().requests_to("ConfirmCheck").empty());
  }
}

TEST_F(PollStepTest, AConfirmationThatFailsIsAWarningAndKeepsTheParameters) {
  const Json cases[] = {{{"failure", "Listener is down."}}, {{"notJson", true}}, {{"status", 500}, {"body", "Error"}}};
  for (const Json& reply : cases) {
    SetUp();
    cloud().script("Check2", {{"data", check_data(false, {{"CheckDuration", 60000}, {"CheckInterval", 5000}})}});
    cloud().script("ConfirmCheck", reply);
    ASSERT_EQ(poll_once(), 0) << reply;
    EXPECT_NE(log_text().find("WARNING"), std::string::npos) << reply;
    EXPECT_NE(log_text().find("the polling parameters were not confirmed -> params: {"), std::string::npos)
        << log_text();
    EXPECT_EQ(value_text(db.get_request_params().value_or(Map::object()).value("RequestInterval", Map())), "5000")
        << reply;
  }
}

TEST_F(PollStepTest, AQuickCheckThatFailsClearsTheParametersAndPollingFallsBack) {
  struct Case {
    const char* name;
    Json reply;
  };
  const Case cases[] = {
      {"status 500", {{"status", 500}, {"body", "Internal error"}}},
      {"not JSON", {{"notJson", true}}},
      {"connection closed", {{"close", true}}},
      {"past the deadline", {{"delayMs", 2500}}},
      {"IsSuccess false", {{"failure", "The agent is not known."}}},
  };
  for (const Case& c : cases) {
    SetUp();
    db.save_request_params("2999-01-01 00:00:00", 5000);
    cloud().set_request_parameters({{"CheckDuration", 60000}, {"CheckInterval", 5000}});
    cloud().enqueue(Json{{"MessageType", 14004}});
    cloud().script("Check2", c.reply);
    EXPECT_EQ(poll_once(std::chrono::seconds(1)), 0) << c.name;
    EXPECT_NE(log_text().find("INFO"), std::string::npos) << c.name;
    EXPECT_NE(log_text().find("a request is not success"), std::string::npos) << c.name;
    EXPECT_FALSE(db.get_request_params()) << c.name;
    EXPECT_EQ(get_pin_interval(), PIN_INTERVAL) << c.name;
    EXPECT_TRUE(cloud().requests_to("GetSimple").empty()) << c.name;
    EXPECT_TRUE(cloud().requests_to("ConfirmCheck").empty()) << c.name;
  }
}

TEST_F(PollStepTest, ASuccessWithoutDataIsAnErrorThatKeepsTheParameters) {
  db.save_request_params("2999-01-01 00:00:00", 5000);
  cloud().script("Check2", {{"data", nullptr}});
  EXPECT_EQ(poll_once(), 1);
  EXPECT_NE(log_text().find("missing key: HasMessages"), std::string::npos);
  EXPECT_TRUE(db.get_request_params());
}

TEST_F(PollStepTest, AFetchWithoutUsableDataIsAWarningAndChangesNothing) {
  const std::string secret = "S3cret-Pa55w0rd";
  const std::string payload = Json{{"Password", secret}}.dump();
  struct Case {
    const char* name;
    Json reply;
  };
  const Case cases[] = {
      {"IsSuccess false", {{"failure", "Receiver is down."}}},
      {"Data none", {{"data", nullptr}}},
      {"refused with its messages",
       {{"body", Json{{"IsSuccess", false},
                      {"ErrorMessage", "late"},
                      {"Data", {{"Messages", {{{"MessageId", 9}, {"MessageType", 201}, {"Data", payload}}}}}}}
                     .dump()}}},
  };
  for (const Case& c : cases) {
    SetUp();
    db.save_request_params("2999-01-01 00:00:00", 7000);
    cloud().script("Check2", {{"data", check_data(true, {{"CheckDuration", 60000}, {"CheckInterval", 5000}})}});
    cloud().script("GetSimple", c.reply);
    ASSERT_EQ(poll_once(), 0) << c.name;
    const std::string log = log_text();
    EXPECT_NE(log.find("WARNING"), std::string::npos) << c.name;
    EXPECT_NE(log.find("messages does not have an appropriate data to handle -> params: {"), std::string::npos)
        << c.name;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(db.get_request_params(), (Map{{"RequestExpiration", "2999-01-01 00:00:00"}, {"RequestInterval", 7000}}));
    EXPECT_TRUE(cloud().requests_to("ConfirmCheck").empty()) << c.name;
    EXPECT_TRUE(cloud().requests_to("SendMessage").empty()) << c.name;
  }
  EXPECT_NE(log_text().find(R"("Data":"<)" + std::to_string(payload.size()) + R"( bytes>")"), std::string::npos)
      << log_text();
}

TEST_F(PollStepTest, BadPollingParameters) {
  struct Case {
    const char* name;
    Json parameters;
    bool stored;
    int interval_in_force;
  };
  const Case cases[] = {
      {"duration with a fraction", {{"CheckDuration", 1500.5}, {"CheckInterval", 5000}}, false, 45},
      {"duration not a number", {{"CheckDuration", "soon"}, {"CheckInterval", 5000}}, false, 45},
      {"duration beyond the calendar", {{"CheckDuration", 9000000000000000LL}, {"CheckInterval", 5000}}, false, 45},
      {"interval missing", {{"CheckDuration", 60000}}, false, 45},
      {"interval 0", {{"CheckDuration", 60000}, {"CheckInterval", 0}}, true, 1},
      {"interval negative", {{"CheckDuration", 60000}, {"CheckInterval", -5000}}, true, 1},
      {"interval under a second", {{"CheckDuration", 60000}, {"CheckInterval", 999}}, true, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    cloud().script("Check2", {{"data", check_data(false, c.parameters)}});
    EXPECT_EQ(poll_once(), c.stored ? 0 : 1) << c.name;
    EXPECT_EQ(db.get_request_params().has_value(), c.stored) << c.name;
    EXPECT_EQ(cloud().requests_to("ConfirmCheck").size(), c.stored ? 1u : 0u) << c.name;
    EXPECT_EQ(get_pin_interval(), c.interval_in_force) << c.name;
  }
}

TEST_F(PollStepTest, TwentyBatchesLeaveNoZombie) {
  ChildProcess poller = run_subprocess([] {
    ServerMessage poll_worker;
    for (int i = 0; i < 20; ++i) {
      Json queued = cloud().enqueue(Json::array({{{"MessageType", 102}}, {{"MessageType", 14004}}}));
      poll_worker.pin_remote_server();
    }
    for (int i = 0; i < 500 && cloud().requests_to("SendMessage").size() < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    poll_worker.pin_remote_server();  // reaps the batches that have ended
    throw ExitRequest{static_cast<int>(zombie_children(::getpid()).size())};
  });
  poller.join();
  EXPECT_EQ(poller.exit_code(), 0);
  EXPECT_EQ(answers().size(), 40u);
}

}  // namespace
}  // namespace korvex::test
