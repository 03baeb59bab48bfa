#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "definitions/definitions.h"
#include "helper/console.h"
#include "support/console_run.h"
#include "state_store/local_db.h"
#include "support/fake_cloud.h"

namespace korvex::test {
namespace {

class ConsoleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(app_dir());
    prepare_app_dir();
  }
  // A registered agent; null fields stay null.
  static void register_agent(const Map& name = "office-pc", const Map& account = "Test Account",
                             const Map& active = 1) {
    LocalDB db;
    db.create_db_tables_and_update_db_version();
    db.add_new_agent("agent-key-1", 7, name, account, active, Map::array(), false, 1, 0, 0, "");
  }
  static std::string settings() { return read_file(app_dir() + "dynamic_settings.txt"); }
  // The logging switch's line. Every start rewrites both switches (keeping
  // their values), so the file's line order is no sign of a change.
  static std::string logging_switch() {
    const std::string text = settings();
    const size_t at = text.find("is_logging_activated=");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  }
};

const std::string kUsageHint = "korvex --help --command=<command name> or korvex -h -c <command name>";

TEST_F(ConsoleProcess, HelpListsEveryCommand) {
  for (const char* form : {"--help", "-h"}) {
    const ConsoleRun run = run_console({form});
    EXPECT_EQ(run.status, 0) << form;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 22u) << run.out;
    EXPECT_EQ(lines[0], kGreen + "[--register] [-r] : connect the computer to Korvex account\x1b[0m");
    EXPECT_EQ(lines[18], kGreen + "[--agent_info] [-ai] : get an agent info\x1b[0m");
    EXPECT_EQ(lines[19], kGreen);
    EXPECT_EQ(lines[20], "In order to get a command description use:\x1b[0m");
    EXPECT_EQ(lines[21], kGreen + kUsageHint + "\x1b[0m");
  }
}

TEST_F(ConsoleProcess, HelpForOneCommand) {
  const std::string register_help =
      green("[--register] [-r] : connect the computer to Korvex account") + green("  Required params:") +
      green("  [--key] [-k] : The required argument with a secret key.") + green("  Optional params:") +
      green("  --computer-name [-n] : The optional argument with a specified computer name. Default value: current "
            "computer name.") +
      green("  --mysqldump-path [-m] : The optional argument with a path to a mysqldump tool. Default value: .") +
      green("  --pgdump-path [-p] : The optional argument with a path to a pgdump tool. Default value: .") +
      green("  --pgbasebackup-path [-pb] : The optional argument with a path to a pgbasebackup tool. Default "
            "value: .") +
      green("  --no-prompt [-np] : The optional argument indicating if you need an agreement. Default value: "
            "\"N\".");
  const std::string not_found = red("There is not such a command");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"-h", "-c", "register"}, register_help, 0},
      {{"--help", "--command=--register"}, register_help, 0},
      {{"-h", "-c", "r"}, register_help, 0},
      {{"-h", "-c", "-r"}, register_help, 0},
      {{"-h", "-c", "rj"},
       green("[--run-job] [-rj] : run a job") + green("  Required params:") +
           green("  [--job-id] [-ji] : The required argument with a job id."),
       0},
      {{"-h", "-c", "help"},
       green("[--help] [-h] : list all available commands or a specific command") + green("  Optional params:") +
           green("  --command [-c] : The argument with a command name (full or short name)."),
       0},
      {{"-h", "-c", "--info"}, green("[--info] [-i] : get the app info"), 0},
      {{"-h", "-c", "list-connection"},
       green("[--list-connection] [-lc] : list connections") + green("  Optional params:") +
           green("  --server-type [-st] : The argument with a db server type. Default value: all."),
       0},
      {{"-h", "-c", "ALL"}, not_found, 1},
      {{"-h", "-c", "list-connections"}, not_found, 1},
      {{"-h", "-c", "list-jobs"}, not_found, 1},
      {{"-h", "-c", "-register"}, not_found, 1},
  };
  for (const Case& c : cases) {
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out) << c.args.back();
    EXPECT_EQ(run.status, c.status) << c.args.back();
  }
  // Conditional parameters are not listed.
  const ConsoleRun add = run_console({"-h", "-c", "add-connection"});
  EXPECT_EQ(std::count(add.out.begin(), add.out.end(), '\n'), 1 + 1 + 2 + 1 + 7);
  EXPECT_EQ(add.out.find("ssh-host"), std::string::npos);
}

TEST_F(ConsoleProcess, MisusedCommandsExitOneWithTheirLineAndNoErrorLog) {
  const std::string incorrect_command =
      red("You entered an incorrect command. Please make a request one more time with a correct command.");
  const std::string incorrect_params =
      red("Your params are not correct. Parameters must be like: --<param_name>=<param_value> or "
          "-<param_name> <param_value>");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--HELP"}, incorrect_command},
      {{"--restore-db"}, incorrect_command},
      {{"--versio"}, incorrect_command},
      {{"--run-job"},
       green("Required params were not applied to the command. Please make a request one more time with correct "
             "parameters. Usage: korvex --run-job --job-id=value ")},
      {{"-rd"},
       green("Required params were not applied to the command. Please make a request one more time with correct "
             "parameters. Usage: korvex -rd -ji value ")},
      {{"--run-job", "--job-id"}, incorrect_params},
      {{"--version", "extra"}, incorrect_params},
      {{"--list-job", "-a", "1"}, incorrect_params},
      {{"--add-connection", "--server-type=mysql", "--user=sa", "--password=p", "--use-ssh=y"},
       red("Parameter <use-ssh> with <y> value requires <ssh-host> parameter with correct value. Please make a "
           "request one more time with correct parameters.")},
  };
  for (const Case& c : cases) {
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out) << c.args.front();
    EXPECT_EQ(run.status, 1) << c.args.front();
  }
  EXPECT_EQ(log_text().find("ERROR"), std::string::npos) << log_text();
}

TEST_F(ConsoleProcess, PasswordPromptReadsPipedAnswers) {
  // The password reaches the handler, which finds no registered computer.
  LocalDB().create_db_tables_and_update_db_version();
  const ConsoleRun run = run_console({"-ac", "-st", "mysql", "-u", "sa"}, " \nsecret\n");
  EXPECT_EQ(run.out, "Enter a password: " +
                         red("password parameter can not be empty. Please make a request one more time with "
                             "correct parameters.") +
                         "Enter a password: " +
                         green("A computer was not registered in Korvex service yet. Please do it: korvex -r -k "
                               "<your_secret_key> -n <your_computer_name>"));
  EXPECT_EQ(run.status, 1);

  const ConsoleRun ended = run_console({"-ac", "-st", "mysql", "-u", "sa"}, "");
  EXPECT_EQ(ended.out, "Enter a password: " +
                           red("standard input ended before a password was entered. Please, contact Support."));
  EXPECT_EQ(ended.status, 1);
}

TEST_F(ConsoleProcess, VersionAndInfoFromThePackageTool) {
  const std::string block =
      "Package: korvex\nStatus: install ok installed\nPriority: optional\nSection: admin\nInstalled-Size: 5120\n"
      "Maintainer: Korvex Support <support@korvex.net>\nArchitecture: amd64\nVersion: 1.4.2\n"
      "Description: database backup agent\n";
  struct Case {
    const char* scenario;
    const char* command;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"installed", "--version", green("Current korvex version: 1.4.2"), 0},
      {"installed", "-i", green(block), 0},
      // No line holding "Version": not installed, whatever the tool said.
      {"missing", "-v", red("korvex app is not installed yet"), 1},
      {"missing", "--info", red("korvex app is not installed yet"), 1},
      {"quiet", "--version", red("korvex app is not installed yet"), 1},
      {"quiet", "--info", red("korvex app is not installed yet"), 1},
      {"empty", "--version", red("korvex app is not installed yet"), 1},
      {"empty", "--info", red("Korvex app is not installed yet"), 1},
      {"bare", "--version", red("An error was occurred during getting app version Failed to get korvex version."),
       1},
  };
  for (const Case& c : cases) {
    write_file(app_dir() + "korvex.log", "");
    const ConsoleRun run = run_console({c.command}, "", {{"DPKG_QUERY_STANDIN", c.scenario}});
    EXPECT_EQ(run.out, c.out) << c.scenario << " " << c.command;
    EXPECT_EQ(run.status, c.status) << c.scenario << " " << c.command;
    // Failures reach the log at error level; an empty answer to --info is no error.
    const bool logged = log_text().find("ERROR") != std::string::npos;
    EXPECT_EQ(logged, c.status != 0 && std::string(c.out) != red("Korvex app is not installed yet"))
        << c.scenario << " " << c.command << "\n" << log_text();
  }
}

// Before the service ever ran, the state file is empty: each command that
// reads it brings its schema up first (the service's step) and gives its own
// "not registered" answer instead of a missing table.
TEST_F(ConsoleProcess, CommandsThatReadTheStateFileBringItsSchemaUpFirst) {
  const std::string unregistered = console_message("UNREGISTERED_COMP");
  const std::string not_registered = red("You were not registered in Korvex service yet.");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--list-job"}, green(unregistered)},
      {{"--run-job", "--job-id=1"}, green(unregistered)},
      {{"--restore_db", "--job_id=1"}, red("Job with id <1> does not exist. Please, run command with correct job id")},
      {{"--set_logs", "--action=yes"}, not_registered},
      {{"--upload_logs"}, not_registered},
      {{"--agent_info"}, not_registered},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(app_dir() + "korvex.db");
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out) << c.args.front();
    EXPECT_EQ(run.status, 1) << c.args.front();
    EXPECT_EQ(LocalDB().get_current_db_version(), CONFIG["LAST_DB_VERSION"].get<long long>()) << c.args.front();
  }
  // The help and the package queries leave the state file as it is.
  std::filesystem::remove(app_dir() + "korvex.db");
  run_console({"--help"});
  run_console({"--version"});
  EXPECT_EQ(LocalDB().get_current_db_version(), std::nullopt);
}

TEST_F(ConsoleProcess, AgentInfo) {
  LocalDB().create_db_tables_and_update_db_version();
  const ConsoleRun none_registered = run_console({"--agent_info"});
  EXPECT_EQ(none_registered.out, red("You were not registered in Korvex service yet."));
  EXPECT_EQ(none_registered.status, 1);

  std::filesystem::remove(app_dir() + "korvex.db");
  register_agent(nullptr, nullptr, nullptr);
  write_file(app_dir() + "dynamic_settings.txt", "is_dev_mode=False\nis_logging_activated=False\n");
  const ConsoleRun nulls = run_console({"-ai"});
  EXPECT_EQ(nulls.out, green("Current agent info:\nagent name: None\naccount name: None\nagent status: the "
                             "computer is unconnected Korvex Cloud service\nlogging status: the app logging is "
                             "deactivated"));
  EXPECT_EQ(nulls.status, 0);
}

TEST_F(ConsoleProcess, AgentInfoOnAnActiveAgentWithLoggingOn) {
  register_agent();
  write_file(app_dir() + "dynamic_settings.txt", "is_logging_activated=tRUE\n");
  EXPECT_EQ(run_console({"--agent_info"}).out,
            green("Current agent info:\nagent name: office-pc\naccount name: Test Account\nagent status: the "
                  "computer is connected Korvex Cloud service\nlogging status: the app logging is activated"));
}

TEST_F(ConsoleProcess, SetLogsWords) {
  register_agent();
  struct Case {
    std::vector<std::string> args;
    const char* stored;  // nullptr: unchanged
  };
  const Case cases[] = {
      {{"--set_logs"}, "True"},        {{"-sl", "-a", "n"}, "False"},   {{"-sl", "-a", "YES"}, "True"},
      {{"--set_logs", "--action=No"}, "False"}, {{"-sl", "-a", "true"}, "True"}, {{"-sl", "-a", "FALSE"}, "False"},
      {{"-sl", "-a", "y"}, "True"},    {{"-sl", "-a", "maybe"}, nullptr}, {{"-sl", "-a", ""}, nullptr},
      {{"-sl", "-a", "yes "}, nullptr},
  };
  for (const Case& c : cases) {
    const std::string before = logging_switch();
    const ConsoleRun run = run_console(c.args);
    const std::string shown = c.args.size() > 1 ? c.args.back() : "(default)";
    if (!c.stored) {
      EXPECT_EQ(run.out, red("Your params are not correct. Parameters must be like: --<param_name>=<param_value> "
                             "or -<param_name> <param_value>"))
          << shown;
      EXPECT_EQ(run.status, 1) << shown;
      EXPECT_EQ(logging_switch(), before) << shown;
      continue;
    }
    const bool on = std::string(c.stored) == "True";
    EXPECT_EQ(run.out, green(std::string("The app logging is ") + (on ? "activated" : "deactivated") + "."))
        << shown;
    EXPECT_EQ(run.status, 0) << shown;
    EXPECT_NE(settings().find(std::string("is_logging_activated=") + c.stored + "\n"), std::string::npos) << shown;
  }
}

TEST_F(ConsoleProcess, SetLogsWithoutAgentChangesNothing) {
  LocalDB().create_db_tables_and_update_db_version();
  const std::string before = logging_switch();
  ASSERT_EQ(before, "is_logging_activated=True");
  const ConsoleRun run = run_console({"--set_logs", "--action=n"});
  EXPECT_EQ(run.out, red("You were not registered in Korvex service yet."));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(logging_switch(), before);
}

class UploadLogs : public ConsoleProcess {
 protected:
  void SetUp() override {
    ConsoleProcess::SetUp();
    register_agent();
    write_file(app_dir() + "dynamic_settings.txt", "is_logging_activated=False\n");
    write_file(app_dir() + "korvex.log", kLog);
  }
  ConsoleRun upload(const std::string& web_root) {
    const std::string conf = temp_root() + "upload.conf";
    write_file(conf, std::string("SECRET_KEY=") + kSecretKey + "\nWebApiPath=" + web_root + "\n");
    return run_console({"--upload_logs"}, "", {{"KORVEX_CONF", conf}});
  }
  static constexpr const char* kLog = "WARNING - one\nERROR - two \"quoted\" $x;\nlast line without end";
  FakeCloud cloud;
};

TEST_F(UploadLogs, SendsTheWholeLogOnce) {
  const ConsoleRun run = upload(cloud.root());
  EXPECT_EQ(run.out, green("The app logs were uploaded."));
  EXPECT_EQ(run.status, 0);
  const auto requests = cloud.requests_to("UploadLogChunk");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].param("agentKey"), "agent-key-1");
  const Json body = requests[0].json_body();
  EXPECT_TRUE(std::regex_match(body["SessionId"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(body["FileName"], "korvex.log");
  EXPECT_EQ(body["FileStream"].dump(),
            R"(["WARNING - one\n","ERROR - two \"quoted\" $x;\n","last line without end"])");
  EXPECT_EQ(log_text(), kLog);

  upload(cloud.root());
  const auto both = cloud.requests_to("UploadLogChunk");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0].json_body()["SessionId"], both[1].json_body()["SessionId"]);
}

TEST_F(UploadLogs, FailuresAreRedAndLeaveTheLog) {
  const std::string prefix = kRed + "The app logs were not uploaded: ";
  cloud.script("UploadLogChunk", Reply::with_status(500, "boom"));
  const ConsoleRun server_error = upload(cloud.root());
  EXPECT_EQ(server_error.out.rfind(prefix, 0), 0u) << server_error.out;
  EXPECT_EQ(server_error.status, 1);

  cloud.script("UploadLogChunk", Reply::failure("agent unknown"));
  EXPECT_EQ(upload(cloud.root()).out, red("The app logs were not uploaded: agent unknown"));

  const ConsoleRun down = upload("http://127.0.0.1:9/");
  EXPECT_EQ(down.out.rfind(prefix, 0), 0u) << down.out;
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(log_text().rfind(kLog, 0), 0u);

  // A slow service is waited for.
  cloud.script("UploadLogChunk", Reply::delayed(std::chrono::milliseconds(1500)));
  const ConsoleRun slow = upload(cloud.root());
  EXPECT_EQ(slow.out, green("The app logs were uploaded."));
  EXPECT_EQ(slow.status, 0);
}

TEST_F(UploadLogs, InvalidBytesMissingLogOrNoAgent) {
  // A byte that is not UTF-8 travels as U+FFFD; it no longer stops every later upload.
  write_file(app_dir() + "korvex.log", "bad \xff byte\n");
  const ConsoleRun bad = upload(cloud.root());
  EXPECT_EQ(bad.out, green("The app logs were uploaded."));
  EXPECT_EQ(bad.status, 0);
  ASSERT_EQ(cloud.requests_to("UploadLogChunk").size(), 1u);
  EXPECT_EQ(cloud.requests_to("UploadLogChunk")[0].json_body()["FileStream"].at(0), "bad \xef\xbf\xbd byte\n");
  cloud.clear_requests();

  // A log removed before the start: every start makes it anew, so an empty log is sent.
  std::filesystem::remove(app_dir() + "korvex.log");
  const ConsoleRun missing = upload(cloud.root());
  EXPECT_EQ(missing.out, green("The app logs were uploaded."));
  EXPECT_EQ(missing.status, 0);
  cloud.clear_requests();

  std::filesystem::remove(app_dir() + "korvex.db");
  LocalDB().create_db_tables_and_update_db_version();
  const ConsoleRun unregistered = upload(cloud.root());
  EXPECT_EQ(unregistered.out, red("You were not registered in Korvex service yet."));
  EXPECT_EQ(unregistered.status, 1);
  EXPECT_TRUE(cloud.requests_to("UploadLogChunk").empty());
}

}  // namespace
}  // namespace korvex::test
