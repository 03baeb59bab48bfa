#include <string>
#include <vector>

#include "parser_fixture.h"

namespace korvex::test {
namespace {

const std::string kIncorrectCommand =
    kRed + "You entered an incorrect command. Please make a request one more time with a correct command." + kReset;

struct RequestCase {
  std::vector<std::string> argv;
  std::string request;  // the stored request as JSON; "" when none
  std::string printed;
  int exit_status = -1;
};

TEST_F(ParserTest, LookupAndRequest) {
  const RequestCase cases[] = {
      {{"korvex", "--show-status"},
       R"({"is_get_request":true,"path":"getAgentStatus","params":null,"command":"--show-status"})", ""},
      {{"korvex", "-h"},
       R"({"is_get_request":false,"path":"showConsoleCommands","params":{"command":"all"},"command":"--help"})", ""},
      {{"korvex", "-r", "-k", "KEY"},
       R"({"is_get_request":false,"path":"registerAgent","params":{"key":"KEY","computer-name":null,)"
       R"("mysqldump-path":"","pgdump-path":"","pgbasebackup-path":"","no-prompt":"N"},"command":"--register"})",
       ""},
      {{"korvex", "--list-connections", "--server-type=mysql"},
       R"({"is_get_request":false,"path":"getAgentConnections","params":{"server-type":"mysql"},)"
       R"("command":"--list-connection"})",
       ""},
      {{"korvex", "-lc", "-st", "mysql"},
       R"({"is_get_request":false,"path":"getAgentConnections","params":{"server-type":"mysql"},)"
       R"("command":"--list-connection"})",
       ""},
      // A long form keeps every long-form token; a short form only the row's names.
      {{"korvex", "--run-job", "--job-id=7", "--other=1"},
       R"({"is_get_request":false,"path":"runJob","params":{"job-id":"7","other":"1"},"command":"--run-job"})", ""},
      {{"korvex", "-rj", "-ji", "7", "-x", "1"},
       R"({"is_get_request":false,"path":"runJob","params":{"job-id":"7"},"command":"--run-job"})", ""},
      {{"korvex", "-sl", "-a", "n"},
       R"({"is_get_request":true,"path":"setAppLogs","params":{"action":"n"},"command":"--set_logs"})", ""},
      // Forms are exact: case, dashes, prefixes, underscores.
      {{"korvex", "--Help"}, "", kIncorrectCommand, 1},
      {{"korvex", "help"}, "", kIncorrectCommand, 1},
      {{"korvex", "--regist"}, "", kIncorrectCommand, 1},
      {{"korvex", "--set-logs"}, "", kIncorrectCommand, 1},
      {{"korvex", ""}, "", kIncorrectCommand, 1},
      // Usage failures: their one message, no request.
      {{"korvex", "--run-job"}, "",
       kGreen + "Required params were not applied to the command. Please make a request one more time with correct "
                "parameters. Usage: korvex --run-job --job-id=value " + kReset},
      {{"korvex", "--run-job", "job-id=7"}, "", kIncorrectParams},
      {{"korvex", "-rj", "-ji"}, "", kIncorrectParams},
      // Tokens after a command that takes no parameters are refused.
      {{"korvex", "--version", "--x=1"}, "", kIncorrectParams},
      {{"korvex", "-ss", "-a", "1"}, "", kIncorrectParams},
      {{"korvex", "--list-jobs", "oops"}, "", kIncorrectParams},
  };
  for (const RequestCase& c : cases) {
    ConsoleParser fresh;
    fresh.prompt_input = parser.prompt_input;
    const Outcome outcome = capture([&] { fresh.prepare_command_and_params(c.argv); });
    const std::string shown = c.argv[1];
    EXPECT_EQ(outcome.out, c.printed) << shown;
    EXPECT_EQ(outcome.exit_status, c.exit_status) << shown;
    const std::optional<Map>& request = fresh.get_parsed_command_and_params();
    EXPECT_EQ(request ? request->dump() : "", c.request) << shown;
  }
}

TEST_F(ParserTest, AddConnectionRequestHoldsTheAnsweredPasswordAndTheSshSwitch) {
  answer("secret\n");
  const Outcome outcome =
      capture([&] { parser.prepare_command_and_params({"korvex", "-ac", "-st", "mysql", "-u", "sa"}); });
  EXPECT_EQ(outcome.out, "Enter a password: ");
  ASSERT_TRUE(parser.get_parsed_command_and_params());
  EXPECT_EQ((*parser.get_parsed_command_and_params())["params"].dump(),
            R"({"server-type":"mysql","user":"sa","connection-type":"tcp","host":"localhost","port":null,)"
            R"("use-ssh":0,"ssh-port":22,"ssh-local-mapped-port":3306,"password":"secret"})");
}

// "-k -": the key is read from standard input, so it need stand in no
// process's argument list; "-" elsewhere is a value like any other.
TEST_F(ParserTest, RegisterReadsTheKeyFromInputWhenGivenAsADash) {
  const std::string asked =
      "Enter a key: " + kRed +
      "key parameter can not be empty. Please make a request one more time with correct parameters." + kReset +
      "Enter a key: ";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"korvex", "-r", "-k", "-"}, {"korvex", "--register", "--key=-", "--computer-name=-"}}) {
    ConsoleParser fresh;
    answer(" \nKey With Blanks \nrest\n");
    fresh.prompt_input = parser.prompt_input;
    const Outcome outcome = capture([&] { fresh.prepare_command_and_params(argv); });
    EXPECT_EQ(outcome.out, asked) << argv[1];
    ASSERT_TRUE(fresh.get_parsed_command_and_params()) << argv[1];
    const Map& params = (*fresh.get_parsed_command_and_params())["params"];
    EXPECT_EQ(params["key"], "Key With Blanks ") << argv[1];
    EXPECT_EQ(params["computer-name"], argv[1] == "-r" ? Map() : Map("-")) << argv[1];
  }
  answer("");
  const Outcome ended = capture([&] {
    EXPECT_EQ(error_of([&] { parser.prepare_command_and_params({"korvex", "-r", "-k", "-"}); }),
              "standard input ended before a key was entered");
  });
  EXPECT_EQ(ended.out, "Enter a key: ");
  const Outcome job = capture([&] { parser.prepare_command_and_params({"korvex", "-rj", "-ji", "-"}); });
  EXPECT_EQ(job.out, "");
  EXPECT_EQ((*parser.get_parsed_command_and_params())["params"]["job-id"], "-");
}

TEST_F(ParserTest, RefusedSshRuleLeavesNoRequest) {
  const Outcome outcome = capture([&] {
    parser.prepare_command_and_params({"korvex", "--add-connection", "--server-type=mysql", "--user=sa",
                                       "--password=p", "--use-ssh=yes"});
  });
  EXPECT_EQ(count_of(outcome.out, "requires <ssh-host>"), 1u);
  EXPECT_FALSE(parser.get_parsed_command_and_params());
}

}  // namespace
}  // namespace korvex::test
