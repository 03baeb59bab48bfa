// --register as the console program: a fresh computer, the paths of a known
// agent (already connected, re-activation, move), what a failed look-up may
// not do, the version triple, the secret key's safety, and bad input.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "cli_desk/agent_fixture.h"
#include "cli_desk/console_handler.h"
#include "helper/oneshot.h"

namespace korvex::test {
namespace {

const std::string kKey = FakeCloud::kSecretKey;
const std::string kNewAgentPaths =
    R"([{"Key": "mysqldump-path", "Value": ""}, {"Key": "pgdump-path", "Value": ""}, )"
    R"({"Key": "pgbasebackup-path", "Value": ""}])";

// What GetEx tells of the seeded agent.
Json remote_agent(bool active, const std::string& name) {
  return Json{{"AgentId", 7},         {"AgentKey", kStoredKey},  {"AgentName", name},
              {"AccountName", "Test Account"}, {"IsActive", active},
              {"Profile", {{"WorkingDir", "/opt/korvex/app/downloads/"}}}};
}

// The RegisterAgent body without its machine description, which must be there.
std::string body_without_system_info(const RecordedRequest& request) {
  Json body = request.json_body();
  EXPECT_NE(body.value("SystemInfo", std::string()).find("<SystemInfo"), std::string::npos) << request.body;
  body["SystemInfo"] = "...";
  return body.dump();
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, HOST_NAME_MAX);
  return name;
}

// A loopback port that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class Register : public AgentCommands {};

TEST_F(Register, FreshComputerRegistersUnderTheTypedOrTheHostName) {
  struct Case {
    std::vector<std::string> args;
    std::string name;  // the name sent and printed
    std::string no_prompt;
  };
  const Case cases[] = {
      {{"-n", "O'Brien \"lab\" pc\nZo\xc3\xab & co", "-np", "Y"}, "O'Brien \"lab\" pc\nZo\xc3\xab & co", "1"},
      {{"-np", "y"}, host_name(), "1"},
      {{"--key=" + kKey}, host_name(), "0"},
      {{"-np", "N"}, host_name(), "0"},
      {{"-np", "yes"}, host_name(), "0"},
      {{"-np", "true"}, host_name(), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    sql("DELETE FROM Agent");
    cloud().clear_requests();
    std::vector<std::string> args = c.args.front().starts_with("--") ? std::vector<std::string>{"--register"}
                                                                      : std::vector<std::string>{"-r", "-k", kKey};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ConsoleRun run = run_console(args);
    EXPECT_EQ(run.out, green(c.name + " has successfully connected to Test Account Korvex Cloud account."));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<RecordedRequest> sent = cloud().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("agentName"), c.name);
    EXPECT_EQ(sent[0].param("secretKey"), kKey);
    EXPECT_EQ(body_without_system_info(sent[0]),
              R"({"MajorVersion":"1","MinorVersion":"4","PatchVersion":"2","ApplicationType":2,"Settings":{"Paths":[)"
              R"({"Key":"mysqldump-path","Value":""},{"Key":"pgdump-path","Value":""},)"
              R"({"Key":"pgbasebackup-path","Value":""}]},"SystemInfo":"..."})");
    const Json registered = cloud().agents().back();
    EXPECT_EQ(column("AgentKey"), registered["AgentKey"].get<std::string>());
    EXPECT_EQ(column("AgentId"), std::to_string(registered["AgentId"].get<int>()));
    EXPECT_EQ(column("AgentName"), c.name);
    EXPECT_EQ(column("AccountName"), "Test Account");
    EXPECT_EQ(column("IsActive"), "1");
    EXPECT_EQ(column("UtilsPath"), kNewAgentPaths);
    EXPECT_EQ(column("NoPrompt"), c.no_prompt);
    EXPECT_EQ(column("MajorVersion") + column("MinorVersion") + column("PatchVersion"), "142");
    EXPECT_EQ(sql_text("SELECT typeof(MajorVersion) FROM Agent"), "integer");
    EXPECT_EQ(column("WorkingDir"), app_dir() + "downloads/");
  }
}

TEST_F(Register, ToolPathsOfANewAgentAreSentAndStoredInTheEncodersSpacedForm) {
  const ConsoleRun run = run_console({"-r", "-k", kKey, "-n", "pc", "-m", "/opt/zo\xc3\xab/mysqldump", "-pb", "/pb"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(column("UtilsPath"),
            R"([{"Key": "mysqldump-path", "Value": "/opt/zo\u00eb/mysqldump"}, {"Key": "pgdump-path", "Value": ""}, )"
            R"({"Key": "pgbasebackup-path", "Value": "/pb"}])");
  EXPECT_EQ(cloud().requests().at(0).json_body()["Settings"]["Paths"][0]["Value"], "/opt/zo\xc3\xab/mysqldump");
}

TEST_F(Register, RefusedRegistrationStoresNothingAndTheRightKeyThenRegisters) {
  const ConsoleRun refused = run_console({"-r", "-k", "wrong-key", "-n", "pc"});
  EXPECT_EQ(refused.out, red("The secret key is not valid."));
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(db.get_current_agent());
  const ConsoleRun accepted = run_console({"-r", "-k", kKey, "-n", "pc"});
  EXPECT_EQ(accepted.out, green("pc has successfully connected to Test Account Korvex Cloud account."));
  EXPECT_EQ(column("AgentName"), "pc");
  EXPECT_EQ(called(), (std::vector<std::string>{"RegisterAgent", "RegisterAgent"}));
}

// Every path of a computer whose agent row exists. The tool paths typed are
// stored again before GetEx, whatever follows.
TEST_F(Register, PathsOfAKnownAgent) {
  const std::string prefix = "request to a remote server occurred with error: ";
  const std::string get_ex_query = "GetEx?secretKey=***&agentKey=***";
  struct Case {
    const char* what;
    int stored_active;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, Reply>> replies;
    std::string out;  // exact, or the start of a red line when `starts` is set
    int status;
    std::vector<std::string> endpoints;
    // The row afterwards: "" for a key the fake gave; records kept or deleted.
    std::string key, name, account, active;
    bool records_kept = true;
    bool starts = false;
  };
  const Case cases[] = {
      {"active at the account, stored inactive", 0, {"-n", "lab-pc"},
       {{"GetEx", Reply::envelope(remote_agent(true, "remote-pc"))}},
       green("The computer already is connected to Test Account Korvex Cloud account with remote-pc name."), 0,
       {"GetEx"}, kStoredKey, "office-pc", "Old Account", "0"},
      {"inactive, typed name equal to the service's", 0, {"-n", "remote-pc"},
       {{"GetEx", Reply::envelope(remote_agent(false, "remote-pc"))}},
       green("remote-pc has successfully connected to  Korvex Cloud account."), 0, {"GetEx", "SetIsActive"},
       kStoredKey, "office-pc", "Old Account", "1"},
      {"inactive, stored name differs from the service's", 0, {},
       {{"GetEx", Reply::envelope(remote_agent(false, "remote-pc"))}},
       green("office-pc has successfully connected to  Korvex Cloud account."), 0,
       {"GetEx", "SetIsActive", "UpdateAgentSettings"}, kStoredKey, "office-pc", "Old Account", "1"},
      {"inactive, typed name differs", 0, {"-n", "lab-pc"},
       {{"GetEx", Reply::envelope(remote_agent(false, "remote-pc"))}},
       green("lab-pc has successfully connected to  Korvex Cloud account."), 0,
       {"GetEx", "SetIsActive", "UpdateAgentSettings"}, kStoredKey, "lab-pc", "Old Account", "1"},
      {"activation refused", 0, {"-n", "lab-pc"},
       {{"GetEx", Reply::envelope(remote_agent(false, "remote-pc"))},
        {"SetIsActive", Reply::failure("The agent can not be activated.")}},
       red("The agent can not be activated."), 1, {"GetEx", "SetIsActive"}, kStoredKey, "office-pc", "Old Account",
       "0"},
      {"rename refused", 0, {"-n", "lab-pc"},
       {{"GetEx", Reply::envelope(remote_agent(false, "remote-pc"))},
        {"UpdateAgentSettings", Reply::failure("The name is taken.")}},
       red("The name is taken."), 1, {"GetEx", "SetIsActive", "UpdateAgentSettings"}, kStoredKey, "office-pc",
       "Old Account", "1"},
      {"move keeping the identity", 1, {},
       {{"GetEx", Reply::envelope(nullptr)},
        {"RegisterAgent",
         Reply::envelope({{"AgentKey", kStoredKey}, {"AgentId", 7}, {"AgentName", "other"},
                          {"AccountName", "Second Account"}, {"IsActive", false},
                          {"Profile", {{"WorkingDir", "/elsewhere/"}}}})}},
       green("office-pc has successfully connected to Second Account Korvex Cloud account."), 0,
       {"GetEx", "RegisterAgent"}, kStoredKey, "office-pc", "Old Account", "1"},
      {"move to a new identity after GetEx refused in a 2xx reply", 1, {},
       {{"GetEx", Reply::failure("The agent is not known.")}},
       green("office-pc has successfully connected to Test Account Korvex Cloud account."), 0,
       {"GetEx", "RegisterAgent"}, "", "office-pc", "Test Account", "1", false},
      {"move refused", 1, {"-n", "lab-pc"},
       {{"GetEx", Reply::envelope(nullptr)}, {"RegisterAgent", Reply::failure("No licence is free.")}},
       red("No licence is free."), 1, {"GetEx", "RegisterAgent"}, kStoredKey, "office-pc", "Old Account", "1"},
      {"GetEx 401", 1, {}, {{"GetEx", Reply::with_status(401, "Unauthorized")}},
       red(status_failure(401, get_ex_query)), 1, {"GetEx"}, kStoredKey, "office-pc", "Old Account", "1"},
      {"GetEx 500", 1, {}, {{"GetEx", Reply::with_status(500, "Internal error")}},
       red(status_failure(500, get_ex_query)), 1, {"GetEx"}, kStoredKey, "office-pc", "Old Account", "1"},
      {"GetEx reply that is not JSON", 1, {}, {{"GetEx", Reply::not_json()}},
       kRed + prefix, 1, {"GetEx"}, kStoredKey, "office-pc", "Old Account", "1", true, true},
      {"GetEx connection closed", 1, {}, {{"GetEx", Reply::closed()}},
       kRed + prefix, 1, {"GetEx"}, kStoredKey, "office-pc", "Old Account", "1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state_file(db);
    cloud().reset();
    seed_agent("office-pc", c.stored_active);
    seed_client_records();
    for (const auto& [endpoint, reply] : c.replies) cloud().script(endpoint, reply);
    std::vector<std::string> args{"-r", "-k", kKey, "-m", "/opt/mysql/mysqldump", "-pb", "/usr/bin/pg_basebackup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ConsoleRun run = run_console(args);
    if (c.starts) {
      EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
      EXPECT_TRUE(run.out.ends_with(kReset)) << run.out;
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(called(), c.endpoints);
    if (c.key.empty()) {
      EXPECT_EQ(column("AgentKey"), cloud().agents().back()["AgentKey"].get<std::string>());
      EXPECT_EQ(column("AgentId"), std::to_string(cloud().agents().back()["AgentId"].get<int>()));
    } else {
      EXPECT_EQ(column("AgentKey"), c.key);
      EXPECT_EQ(column("AgentId"), "7");
    }
    EXPECT_EQ(column("AgentName"), c.name);
    EXPECT_EQ(column("AccountName"), c.account);
    EXPECT_EQ(column("IsActive"), c.active);
    EXPECT_EQ(column("NoPrompt"), "1");
    EXPECT_EQ(column("MajorVersion") + column("MinorVersion") + column("PatchVersion"), "314");
    EXPECT_EQ(column("WorkingDir"), app_dir() + "downloads/");
    // The stored list, its mysqldump entry replaced; no entry added.
    EXPECT_EQ(column("UtilsPath"),
              R"([{"Key": "mysqldump-path", "Value": "/opt/mysql/mysqldump"}, {"Key": "pgdump-path", "Value": ""}])");
    EXPECT_EQ(record_counts(), c.records_kept
                                   ? "Job=1 Destination=1 Connection=1 JobCredentials=1 JobDestination=1 JobSchedule=1 "
                                   : "Job=0 Destination=0 Connection=0 JobCredentials=0 JobDestination=0 JobSchedule=1 ");
    for (const RecordedRequest& request : cloud().requests_to("RegisterAgent")) {
      EXPECT_EQ(request.param("agentName"), c.args.empty() ? "office-pc" : c.args.back());
      EXPECT_EQ(body_without_system_info(request),
                R"({"MajorVersion":"1","MinorVersion":"4","PatchVersion":"2","ApplicationType":2,"Settings":{)"
                R"("Paths":[{"Key":"mysqldump-path","Value":"/opt/mysql/mysqldump"},{"Key":"pgdump-path","Value":""}]},)"
                R"("SystemInfo":"..."})");
    }
    for (const RecordedRequest& request : cloud().requests_to("SetIsActive")) {
      EXPECT_EQ(request.param("agentKey"), kStoredKey);
      EXPECT_EQ(request.param("isActive"), "True");
    }
    for (const RecordedRequest& request : cloud().requests_to("UpdateAgentSettings")) {
      EXPECT_EQ(request.param("agentKey"), kStoredKey);
      EXPECT_EQ(request.body, R"({"AgentId":"7","AgentName":")" + (c.args.empty() ? "office-pc" : c.args.back()) +
                                  R"("})");
    }
    for (const RecordedRequest& request : cloud().requests_to("GetEx")) {
      EXPECT_EQ(request.param("secretKey"), kKey);
      EXPECT_EQ(request.param("agentKey"), kStoredKey);
    }
  }
}

// A look-up that never reached the service moves nothing: neither a closed
// port nor a time-out.
TEST_F(Register, UnreachableServiceMovesNothing) {
  seed_agent();
  seed_client_records();
  const std::string conf = temp_root() + "closed.conf";
  write_file(conf, std::string("SECRET_KEY=") + kSecretKey + "\nWebApiPath=http://127.0.0.1:" +
                       std::to_string(closed_port()) + "/\n");
  const ConsoleRun closed = run_console({"-r", "-k", kKey, "-m", "/opt/m"}, "", {{"KORVEX_CONF", conf}});
  EXPECT_TRUE(closed.out.starts_with(kRed + "request to a remote server occurred with error: ")) << closed.out;
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(column("UtilsPath"), R"([{"Key": "mysqldump-path", "Value": "/opt/m"}, {"Key": "pgdump-path", "Value": ""}])");

  // The time-out, in this process: the exchange's deadline ends it.
  cloud().script("GetEx", Reply::delayed(std::chrono::milliseconds(30000)));
  ConsoleHandler handler;
  Map params{{"key", kKey},         {"mysqldump-path", ""}, {"pgdump-path", ""},
             {"pgbasebackup-path", ""}, {"no-prompt", "N"}};
  testing::internal::CaptureStdout();
  std::optional<int> status;
  {
    CallDeadline deadline(std::chrono::milliseconds(2000));
    try {
      handler.register_agent(params);
    } catch (const ExitRequest& exit) {
      status = exit.status;
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            red("request to a remote server occurred with error: Timeout exception!"));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(cloud().requests_to("RegisterAgent").empty());
  EXPECT_EQ(column("AgentKey"), kStoredKey);
  EXPECT_EQ(record_counts(), "Job=1 Destination=1 Connection=1 JobCredentials=1 JobDestination=1 JobSchedule=1 ");
}

// The move's two writes are one transaction: a failure in the second keeps
// the client records the first had deleted.
TEST_F(Register, FailureInTheMovesWritesKeepsTheOldIdentityWhole) {
  seed_agent();
  seed_client_records();
  sql("CREATE TRIGGER refuse_new_identity BEFORE UPDATE OF AgentKey ON Agent "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  cloud().script("GetEx", Reply::envelope(nullptr));
  const ConsoleRun run = run_console({"-r", "-k", kKey});
  EXPECT_EQ(run.out, red("injected failure. Please, contact Support."));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(column("AgentKey"), kStoredKey);
  EXPECT_EQ(column("AccountName"), "Old Account");
  EXPECT_EQ(record_counts(), "Job=1 Destination=1 Connection=1 JobCredentials=1 JobDestination=1 JobSchedule=1 ");
}

TEST_F(Register, VersionTriple) {
  // Development mode is the program started under its development name.
  const std::string dev = temp_root() + "bin/korvex_dev";
  put_console_on_path();
  std::filesystem::create_symlink(KORVEX_PROGRAM, dev);
  struct Case {
    const char* what;
    bool dev_mode;
    std::map<std::string, std::string> env;
    std::string sent;    // the body's three members, "" when nothing is sent
    std::string stored;  // the row's three columns
  };
  const Case cases[] = {
      {"development mode", true, {{"DPKG_QUERY_VERSION", "2.5.13"}},
       R"("MajorVersion":1,"MinorVersion":0,"PatchVersion":0)", "100"},
      {"final release", false, {{"DPKG_QUERY_VERSION", "2.5.13"}},
       R"("MajorVersion":"2","MinorVersion":"5","PatchVersion":"13")", "2513"},
      {"four parts", false, {{"DPKG_QUERY_VERSION", "2.5.13.4"}},
       R"("MajorVersion":"2","MinorVersion":"5","PatchVersion":"13")", "2513"},
      {"release candidate", false, {{"DPKG_QUERY_VERSION", "2.6.0rc1"}},
       R"("MajorVersion":1,"MinorVersion":0,"PatchVersion":0)", "100"},
      {"no package", false, {{"DPKG_QUERY_STANDIN", "missing"}},
       R"("MajorVersion":1,"MinorVersion":0,"PatchVersion":0)", "100"},
      {"two parts", false, {{"DPKG_QUERY_VERSION", "2.5"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM Agent");
    cloud().clear_requests();
    std::vector<std::string> argv{c.dev_mode ? "korvex_dev" : "korvex", "-r", "-k", kKey, "-n", "pc"};
    CommandOptions options;
    options.env = c.env;
    const CommandResult run = run_command_result(argv, options);
    if (c.sent.empty()) {
      EXPECT_EQ(run.out, red("the installed version 2.5 has fewer than three parts. Please, contact Support."));
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_TRUE(cloud().requests().empty());
      EXPECT_FALSE(db.get_current_agent());
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << run.out;
    ASSERT_EQ(cloud().requests().size(), 1u);
    EXPECT_TRUE(cloud().requests()[0].body.starts_with("{" + c.sent + ",\"ApplicationType\":2,"))
        << cloud().requests()[0].body;
    EXPECT_EQ(column("MajorVersion") + column("MinorVersion") + column("PatchVersion"), c.stored);
  }
}

// The account key reaches only GetEx's and RegisterAgent's queries: never the
// console, the log, or, typed as "-k -", any process's argument list.
TEST_F(Register, SecretKeyIsNeverShownLoggedOrInACommandLine) {
  const std::string secret = "Piped-S3cret-Key-42";
  cloud().add_account(secret, "Piped Account");
  seed_agent();
  cloud().script("GetEx", Reply::delayed(std::chrono::milliseconds(1500)));
  auto pending = std::async(std::launch::async, [&] { return run_console({"-r", "-k", "-"}, secret + "\n"); });
  ASSERT_TRUE(cloud().wait_for_requests(1, std::chrono::seconds(20)));
  // While the key is in use: no process shows it.
  std::vector<std::string> holders;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path().string() + "/cmdline").find(secret) != std::string::npos) holders.push_back(name);
  }
  EXPECT_TRUE(holders.empty()) << holders.front();
  const ConsoleRun piped = pending.get();
  EXPECT_EQ(cloud().requests_to("GetEx").at(0).param("secretKey"), secret);
  EXPECT_EQ(piped.out, "Enter a key: " + green("office-pc has successfully connected to Piped Account Korvex Cloud account."));
  EXPECT_EQ(piped.status, 0);

  // Failures that print the URL mask the key; none is logged.
  cloud().script("GetEx", Reply::with_status(500));
  const ConsoleRun failed = run_console({"-r", "-k", secret});
  EXPECT_EQ(failed.out, red(status_failure(500, "GetEx?secretKey=***&agentKey=***")));
  sql("DELETE FROM Agent");
  cloud().script("RegisterAgent", Reply::with_status(502));
  const ConsoleRun refused = run_console({"--register", "--key=" + secret, "--computer-name=pc"});
  EXPECT_EQ(refused.out, red(status_failure(502, "RegisterAgent?secretKey=***&agentName=pc")));
  for (const ConsoleRun* run : {&piped, &failed, &refused}) EXPECT_EQ(run->err.find(secret), std::string::npos);
  EXPECT_EQ(log_text().find(secret), std::string::npos);
  EXPECT_NE(log_text().find("secretKey=***"), std::string::npos);
}

TEST_F(Register, BadInputEndsBeforeAnythingIsSentOrWritten) {
  const std::string malformed =
      red("the stored tool paths (UtilsPath) are not a JSON array of {Key, Value} objects. Please, contact Support.");
  for (const char* stored : {"{", "{}", "[1]", R"([{"Key": "mysqldump-path"}])", R"([{"Key": 1, "Value": ""}])"}) {
    SCOPED_TRACE(stored);
    fresh_state_file(db);
    cloud().reset();
    seed_agent();
    sql(std::string("UPDATE Agent SET UtilsPath = '") + stored + "'");
    const ConsoleRun run = run_console({"-r", "-k", kKey, "-m", "/new"});
    EXPECT_EQ(run.out, malformed);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(column("UtilsPath"), stored);
  }

  // A reply without a field that is read: nothing is stored.
  struct Case {
    const char* what;
    bool seeded;
    Json data;
    std::string error;
  };
  Json without_id = remote_agent(true, "pc");
  without_id.erase("AgentId");
  Json without_profile = remote_agent(true, "pc");
  without_profile.erase("Profile");
  Json without_account = remote_agent(true, "pc");
  without_account.erase("AccountName");
  const Case cases[] = {
      {"new agent without AgentId", false, without_id, "the RegisterAgent reply's Data has no AgentId"},
      {"new agent without Profile", false, without_profile, "the RegisterAgent reply's Data has no Profile"},
      {"move without AgentId", true, without_id, "the RegisterAgent reply's Data has no AgentId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state_file(db);
    cloud().reset();
    if (c.seeded) {
      seed_agent();
      seed_client_records();
      cloud().script("GetEx", Reply::envelope(nullptr));
    }
    cloud().script("RegisterAgent", Reply::envelope(c.data));
    const ConsoleRun run = run_console({"-r", "-k", kKey, "-n", "pc"});
    EXPECT_EQ(run.out, red(c.error + ". Please, contact Support."));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(column("AgentKey"), c.seeded ? kStoredKey : "");
    if (c.seeded) {
      EXPECT_EQ(record_counts(), "Job=1 Destination=1 Connection=1 JobCredentials=1 JobDestination=1 JobSchedule=1 ");
    }
  }
  // Active at the account, without the names the line shows.
  fresh_state_file(db);
  cloud().reset();
  seed_agent();
  cloud().script("GetEx", Reply::envelope(without_account));
  const ConsoleRun run = run_console({"-r", "-k", kKey});
  EXPECT_EQ(run.out, red("the GetEx reply's Data has no AccountName. Please, contact Support."));
}

}  // namespace
}  // namespace korvex::test
