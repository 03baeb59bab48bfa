// --show-status, --unregister and --update-computer as the console program:
// the agent check, the activity brought in line with the service, and the
// rename's check order and refusals.
#include <string>
#include <vector>

#include "cli_desk/agent_fixture.h"

namespace korvex::test {
namespace {

const std::string kUnregistered = green(
    "A computer was not registered in Korvex service yet. Please do it: korvex -r -k <your_secret_key> -n "
    "<your_computer_name>");
const std::string kNotConnected = green("The computer is NOT connected to Korvex Cloud service.");

class AgentStatus : public AgentCommands {};

TEST_F(AgentStatus, WithoutAnAgentEveryCommandSaysSoAndAsksNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--show-status"}, {"-ss"}, {"--unregister"}, {"-ur"}, {"-uc", "-n", "pc"}}) {
    SCOPED_TRACE(args.front());
    const ConsoleRun run = run_console(args);
    EXPECT_EQ(run.out, kUnregistered);
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(AgentStatus, StatusFollowsTheService) {
  const std::string connected =
      green("The computer is connected to Korvex Cloud service.User-Name: Old Account, Computer-Name: office-pc");
  struct Case {
    bool remote;
    int local;
    std::string out;
  };
  const Case cases[] = {
      {true, 1, connected},
      {true, 0, connected},
      {false, 1, kNotConnected},
      {false, 0, kNotConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.remote) + " remote, " + std::to_string(c.local) + " local");
    fresh_state_file(db);
    cloud().reset();
    seed_agent("office-pc", c.local);
    // The names shown are the row's, not the reply's.
    cloud().script("Get", Reply::envelope({{"IsActive", c.remote}, {"AgentName", "remote"}, {"AccountName", "r"}}));
    const ConsoleRun run = run_console({"--show-status"});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(column("IsActive"), c.remote ? "1" : "0");
    ASSERT_EQ(cloud().requests().size(), 1u);
    EXPECT_EQ(cloud().requests()[0].method, "GET");
    EXPECT_EQ(cloud().requests()[0].param("agentKey"), kStoredKey);
  }
}

TEST_F(AgentStatus, FailedOrIncompleteStatusLeavesTheRow) {
  struct Case {
    Reply reply;
    std::string out;
  };
  const Case cases[] = {
      {Reply::failure("The agent was not found."), red("The agent was not found.")},
      {Reply::with_status(503), red(status_failure(503, "Get?agentKey=***"))},
      {Reply::envelope(nullptr), red("the Get reply's Data has no IsActive. Please, contact Support.")},
  };
  seed_agent("office-pc", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    cloud().script("Get", c.reply);
    const ConsoleRun run = run_console({"-ss"});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(column("IsActive"), "1");
  }
}

TEST_F(AgentStatus, DeactivationRefusedAndRepeated) {
  seed_agent("office-pc", 1);
  cloud().script("SetIsActive", Reply::failure("The agent is busy."));
  const ConsoleRun refused = run_console({"--unregister"});
  EXPECT_EQ(refused.out, red("The agent is busy."));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(column("IsActive"), "1");
  // Accepted, then asked again of an agent already inactive.
  for (int round = 0; round < 2; ++round) {
    const ConsoleRun run = run_console({"-ur"});
    EXPECT_EQ(run.out, kNotConnected);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(column("IsActive"), "0");
  }
  const std::vector<RecordedRequest> sent = cloud().requests_to("SetIsActive");
  ASSERT_EQ(sent.size(), 3u);
  for (const RecordedRequest& request : sent) {
    EXPECT_EQ(request.query, "agentKey=agent-key-1&isActive=False");
    EXPECT_EQ(request.body, "");
  }
}

// The checks in order: name, agent, activity, same name. None asks the service.
TEST_F(AgentStatus, RenameChecksComeFirst) {
  struct Case {
    const char* what;
    bool seeded;
    int active;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"no name, only a path", true, 1, {"-uc", "-m", "/opt/m"},
       green("An update was not completed, a computer name is not passed."), 1},
      {"no name and no agent", false, 1, {"--update-computer"},
       green("An update was not completed, a computer name is not passed."), 1},
      {"a name and no agent", false, 1, {"-uc", "-n", "pc"}, kUnregistered, 1},
      {"inactive agent", true, 0, {"-uc", "-n", "pc"}, kNotConnected, 1},
      {"the stored name with a path", true, 1, {"-uc", "-n", "office-pc", "-m", "/opt/m"},
       green("Computer name was not updated. A current computer name is the same: office-pc."), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state_file(db);
    if (c.seeded) seed_agent("office-pc", c.active);
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
    if (c.seeded) {
      EXPECT_EQ(column("AgentName"), "office-pc");
      EXPECT_EQ(column("UtilsPath"), kStoredPaths);
    }
  }
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(AgentStatus, RenameThenToolPaths) {
  const std::string renamed_paths =
      R"([{"Key": "mysqldump-path", "Value": "/opt/zo\u00eb/mysqldump"}, {"Key": "pgdump-path", "Value": ""}])";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, Reply>> replies;
    std::string out;
    int status;
    std::vector<std::string> endpoints;
    std::string name, paths;  // the row afterwards
    std::string sent_paths;   // UpdateAgent's tool paths
  };
  const std::string typed_paths =
      R"([{"Key": "mysqldump-path", "Value": "/opt/m"}, {"Key": "pgdump-path", "Value": ""}])";
  const Case cases[] = {
      {"letter case differs, no path", {"-n", "Office-PC"}, {}, green("New computer name: Office-PC"), 0,
       {"UpdateAgentSettings", "UpdateAgent"}, "Office-PC", kStoredPaths, kStoredPaths},
      {"a name with quotes and a path", {"-n", "Lab \"2\" pc", "-m", "/opt/zo\xc3\xab/mysqldump", "-pb", "/pb"}, {},
       green("New computer name: Lab \"2\" pc"), 0, {"UpdateAgentSettings", "UpdateAgent"}, "Lab \"2\" pc",
       renamed_paths, renamed_paths},
      {"rename refused", {"-n", "lab", "-m", "/opt/m"}, {{"UpdateAgentSettings", Reply::failure("Name refused.")}},
       red("Name refused."), 1, {"UpdateAgentSettings"}, "office-pc", kStoredPaths, ""},
      {"settings refused", {"-n", "lab", "-m", "/opt/m"}, {{"UpdateAgent", Reply::failure("Paths refused.")}},
       green("New computer name: lab") + red("Paths refused."), 1, {"UpdateAgentSettings", "UpdateAgent"}, "lab",
       kStoredPaths, typed_paths},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state_file(db);
    cloud().reset();
    seed_agent("office-pc", 1);
    for (const auto& [endpoint, reply] : c.replies) cloud().script(endpoint, reply);
    std::vector<std::string> args{"-uc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ConsoleRun run = run_console(args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(called(), c.endpoints);
    EXPECT_EQ(column("AgentName"), c.name);
    EXPECT_EQ(column("UtilsPath"), c.paths);
    EXPECT_EQ(column("NoPrompt"), "1");
    const std::vector<RecordedRequest> rename = cloud().requests_to("UpdateAgentSettings");
    ASSERT_EQ(rename.size(), 1u);
    EXPECT_EQ(rename[0].param("agentKey"), kStoredKey);
    EXPECT_EQ(rename[0].json_body().dump(), Json({{"AgentId", "7"}, {"AgentName", c.args[1]}}).dump());
    for (const RecordedRequest& update : cloud().requests_to("UpdateAgent")) {
      Json body = update.json_body();
      EXPECT_NE(body.value("SystemInfo", std::string()).find("<SystemInfo"), std::string::npos);
      body.erase("SystemInfo");
      EXPECT_EQ(body.dump(), Json({{"MajorVersion", 3}, {"MinorVersion", 1}, {"PatchVersion", 4},
                                   {"Settings", {{"Paths", Json::parse(c.sent_paths)}}}})
                                 .dump());
    }
  }
}

TEST_F(AgentStatus, StoredVersionThatIsNotAWholeNumberStopsBeforeUpdateAgent) {
  seed_agent("office-pc", 1);
  sql("UPDATE Agent SET MajorVersion = '3.x'");
  const ConsoleRun run = run_console({"-uc", "-n", "lab", "-m", "/opt/m"});
  EXPECT_TRUE(run.out.starts_with(green("New computer name: lab") + kRed + "MajorVersion: ")) << run.out;
  EXPECT_TRUE(run.out.ends_with(". Please, contact Support." + kReset)) << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(called(), std::vector<std::string>{"UpdateAgentSettings"});
  EXPECT_EQ(column("AgentName"), "lab");
  EXPECT_EQ(column("UtilsPath"), kStoredPaths);
}

}  // namespace
}  // namespace korvex::test
