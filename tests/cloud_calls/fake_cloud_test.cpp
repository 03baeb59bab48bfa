// The fake's own promises that later tests build on: its state, its control
// interface and the standalone program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "cloud_calls/cloud_calls.h"
#include "support/cloud_env.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

TEST_F(CloudTest, AgentRegistryFollowsTheCalls) {
  RemoteServerRequest client;
  Map settings{{"major_version", 1}, {"minor_version", 2}, {"patch_version", 3}, {"utils_path", Map::array()}};
  EXPECT_EQ(client.register_agent("wrong", "host", settings)["IsSuccess"], false);

  Map reg = client.register_agent(FakeCloud::kSecretKey, "host & one", settings);
  ASSERT_EQ(reg["IsSuccess"], true) << reg.dump();
  const std::string key = reg["Data"]["AgentKey"];
  EXPECT_EQ(reg["Data"]["AgentName"], "host & one");
  EXPECT_EQ(reg["Data"]["AccountName"], FakeCloud::kAccountName);
  EXPECT_TRUE(reg["Data"]["Profile"].contains("WorkingDir"));

  EXPECT_EQ(client.get_ex(FakeCloud::kSecretKey, key)["Data"]["AgentId"], reg["Data"]["AgentId"]);
  cloud().add_account("Other-Account-Key", "Other");
  Map other = client.get_ex("Other-Account-Key", key);
  EXPECT_EQ(other["IsSuccess"], true);
  EXPECT_TRUE(other["Data"].is_null());

  client.update_agent_settings(key, reg["Data"]["AgentId"], "renamed");
  client.set_agent_activity(key);
  Map status = client.get_agent_status(key);
  EXPECT_EQ(status["Data"]["AgentName"], "renamed");
  EXPECT_EQ(status["Data"]["IsActive"], false);
  EXPECT_EQ(client.get_agent_status("unknown")["IsSuccess"], false);
  EXPECT_EQ(cloud().agents().size(), 1u);
}

TEST_F(CloudTest, IdsIncreaseAndMessagesQueue) {
  RemoteServerRequest client;
  Map begin = Map::array({nullptr, "k", 1, "f", "b", 2});
  const long long first = client.trace_begin_job(begin)["Data"]["BackupId"];
  const long long second = client.trace_begin_job(begin)["Data"]["BackupId"];
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(client.save_job_credentials("k", 1, "n", 1, 77)["Data"], 77);

  EXPECT_EQ(client.quick_listener_check("k")["Data"]["HasMessages"], false);
  Map queued = cloud().enqueue_message({{"MessageType", 2001}, {"Data", {{"JobId", 5}}}});
  cloud().set_request_parameters({{"CheckInterval", 5000}, {"CheckDuration", 60000}});
  Map check = client.quick_listener_check("k");
  EXPECT_EQ(check["Data"]["HasMessages"], true);
  EXPECT_EQ(check["Data"]["RequestParameters"]["CheckInterval"], 5000);
  Map fetched = client.get_simple_receiver("k");
  ASSERT_EQ(fetched["Data"]["Messages"].size(), 1u);
  EXPECT_EQ(fetched["Data"]["Messages"][0]["MessageId"], queued["MessageId"]);
  EXPECT_EQ(fetched["Data"]["Messages"][0]["Data"], R"({"JobId":5})");
  EXPECT_TRUE(fetched["Data"]["Messages"][0]["CreatedDateUtc"].is_string());
  EXPECT_TRUE(client.get_simple_receiver("k")["Data"]["Messages"].empty());
}

TEST_F(CloudTest, RedeliveryKeepsAMessageUntilItIsAnswered) {
  RemoteServerRequest client;
  cloud().set_redeliver(true);
  const long long before = now_ms();
  Map first = cloud().enqueue_message({{"MessageType", 202}, {"Data", {{"Path", "/x"}}}, {"DataCarriesHeader", true}});
  Map second = cloud().enqueue_message({{"MessageType", 14004}, {"Data", {{"Path", "/y"}}}});
  EXPECT_FALSE(first.contains("DataCarriesHeader"));
  EXPECT_EQ(Map::parse(first["Data"].get<std::string>()),
            (Map{{"Path", "/x"}, {"MessageType", 202}, {"CreatedDateUtc", first["CreatedDateUtc"]}}));
  EXPECT_EQ(second["Data"], R"({"Path":"/y"})");

  EXPECT_EQ(client.get_simple_receiver("k")["Data"]["Messages"].size(), 2u);
  EXPECT_EQ(client.get_simple_receiver("k")["Data"]["Messages"].size(), 2u);
  client.send_message("k", {{"MessageId", first["MessageId"]}, {"MessageType", 202}, {"MessageData", ""}});
  Map left = client.get_simple_receiver("k")["Data"]["Messages"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["MessageId"], second["MessageId"]);
  EXPECT_GE(cloud().requests().back().arrived_ms, before);
  EXPECT_LE(cloud().requests().back().arrived_ms, now_ms());
}

TEST_F(CloudTest, UploadReplyNamesTheRemoteIdsOfTheKeys) {
  const std::string doc =
      R"(<Backup BackupId="3" BackupKey="bk"><BackupObjectResultRecords><Record BackupObjectResultKey="r1"/>)"
      R"(</BackupObjectResultRecords><BackupObjectRecords><Record BackupObjectKey="o1"><BackupObjectFileRecords/>)"
      R"(</Record><Record BackupObjectKey="o2"/></BackupObjectRecords><BackupLogRecords><Record BackupLogKey="l1">)"
      R"(<BackupLogParamRecords/></Record></BackupLogRecords></Backup>)";
  RemoteServerRequest client;
  Map got = client.upload_job_backup_x(Map::array({"k", doc}));
  ASSERT_EQ(got["IsSuccess"], true) << got.dump();
  pugi::xml_document reply;
  ASSERT_TRUE(reply.load_string(got["Data"].get<std::string>().c_str()));
  pugi::xml_node root = reply.document_element();
  EXPECT_STREQ(root.attribute("BackupKey").value(), "bk");
  EXPECT_GT(root.attribute("BackupId").as_llong(), 0);
  std::vector<std::string> keys;
  for (pugi::xml_node container : root.children()) {
    for (pugi::xml_node record : container.children()) {
      keys.push_back(std::string(container.name()) + ":" + record.attribute(record.first_attribute().name()).value() +
                     ":" + record.first_attribute().next_attribute().value());
      EXPECT_GT(record.first_attribute().as_llong(), 0);
    }
  }
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].substr(0, 28), "BackupObjectResultResponses:");
  EXPECT_NE(keys[0].find(":r1"), std::string::npos);
  EXPECT_NE(keys[1].find("BackupObjectResponses:"), std::string::npos);
  EXPECT_NE(keys[2].find(":o2"), std::string::npos);
  EXPECT_NE(keys[3].find("BackupLogResponses:"), std::string::npos);
  EXPECT_NE(keys[3].find(":l1"), std::string::npos);

  EXPECT_EQ(client.upload_job_backup_x(Map::array({"k", "<not xml"}))["IsSuccess"], false);
}

TEST_F(CloudTest, FakeRejectsMalformedRequests) {
  RemoteServerRequest client;
  const std::string base = cloud().root() + "Client/Service/";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"JobTrace.svc/rest/BeginJob?agentKey=k", true},   // GET on a POST endpoint
      {"Sender.svc/rest/BeginJob?agentKey=k", false},    // wrong service
      {"JobTrace.svc/rest/BeginJob", false},             // no agent key
      {"JobTrace.svc/rest/NoSuchCall?agentKey=k", false},
  };
  for (const auto& [path, get] : cases) {
    SCOPED_TRACE(path);
    Map got = client.make_request(get, base + path, get ? Map() : Map{{"a", 1}});
    EXPECT_EQ(got["IsSuccess"], false);
    EXPECT_NE(got["ErrorMessage"].get<std::string>().find("Status code - 4"), std::string::npos);
  }
}

TEST_F(CloudTest, ControlInterfaceScriptsAndReports) {
  RemoteServerRequest control("");
  const std::string c = cloud().root() + "_control/";
  control.make_request(false, c + "script",
                       Map{{"endpoint", "BeginJob"}, {"reply", {{"failure", "busy"}}}, {"always", true}});
  control.make_request(false, c + "messages", Map::array({Map{{"MessageType", 2001}}, Map{{"MessageType", 2002}}}));
  control.make_request(false, c + "accounts", Map{{"secretKey", "K2"}, {"accountName", "Second"}});
  RemoteServerRequest client;
  EXPECT_EQ(client.trace_begin_job(Map::array({nullptr, "k", 1, "f", "b", 2}))["ErrorMessage"], "busy");
  EXPECT_EQ(client.trace_begin_job(Map::array({nullptr, "k", 1, "f", "b", 2}))["ErrorMessage"], "busy");
  EXPECT_EQ(client.get_simple_receiver("k")["Data"]["Messages"].size(), 2u);
  EXPECT_EQ(client.get_ex("K2", "none")["IsSuccess"], true);

  Map log = control.make_request(true, c + "requests");
  ASSERT_EQ(log.size(), 4u);  // control calls are not recorded
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/Client/Service/JobTrace.svc/rest/BeginJob");
  EXPECT_EQ(log[0]["query"], "agentKey=k");
  EXPECT_EQ(log[0]["contentType"], "application/json");
  EXPECT_EQ(Map::parse(log[0]["body"].get<std::string>()).begin().key(), "MessageId");
  control.make_request(false, c + "reset");
  EXPECT_TRUE(control.make_request(true, c + "requests").empty());
}

TEST(FakeCloudProgram, ServesUntilTerminated) {
  const std::string port_file = temp_root() + "fake.port";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(KORVEX_FAKE_CLOUD_BIN, "fake_cloud", "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !std::filesystem::exists(port_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string port;
  std::ifstream(port_file) >> port;
  ASSERT_FALSE(port.empty());
  RemoteServerRequest client("http://127.0.0.1:" + port + "/");
  EXPECT_EQ(client.trace_begin_job(Map::array({nullptr, "k", 1, "f", "b", 2}))["Data"]["BackupId"], 1);
  EXPECT_EQ(client.make_request(true, "http://127.0.0.1:" + port + "/_control/requests").size(), 1u);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace korvex::test
