#include <string>

#include "cli_catalog/commands_pattern.h"
#include "parser_fixture.h"
#include "state_store/local_db.h"

namespace korvex::test {
namespace {

const Map& row(const std::string& long_form) {
  for (const Map& entry : commands_pattern()) {
    if (entry["command"] == long_form) return entry;
  }
  throw Error("no row " + long_form);
}

std::string required_usage(const std::string& form, const std::string& usage) {
  return kGreen +
         "Required params were not applied to the command. Please make a request one more time with correct "
         "parameters. Usage: korvex " +
         form + " " + usage + kReset;
}

TEST_F(ParserTest, RequiredCheckPrintsTheWholeUsageInGreen) {
  parser.prepare_command_and_params({"korvex", "--version"});  // sets the program name
  struct Case {
    const char* command;
    bool is_short;
    Map params;
    std::string printed;  // "" : nothing missing
  };
  const Case cases[] = {
      {"--register", false, nullptr, required_usage("--register", "--key=value ")},
      {"--register", true, nullptr, required_usage("-r", "-k value ")},
      {"--add-connection", true, Map{{"user", "sa"}},
       required_usage("-ac", "-st value -u value ")},
      {"--add-connection", false, Map{{"server-type", "mysql"}, {"user", ""}}, ""},
      {"--help", false, Map{{"zzz", "1"}}, ""},
      {"--show-status", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    bool missing = false;
    const Outcome outcome = capture([&] { missing = parser.check_required_params(row(c.command), c.is_short, c.params); });
    EXPECT_EQ(missing, !c.printed.empty()) << c.command;
    EXPECT_EQ(outcome.out, c.printed) << c.command;
  }
}

TEST_F(ParserTest, OptionalDefaultsKeepTheirTypesAndTypedValues) {
  const Map filled = parser.check_optional_params(
      row("--add-connection"), Map{{"server-type", "mysql"}, {"user", "sa"}, {"host", "db"}});
  EXPECT_EQ(filled.dump(),
            R"({"server-type":"mysql","user":"sa","host":"db","connection-type":"tcp","port":null,)"
            R"("use-ssh":"no","ssh-port":22,"ssh-local-mapped-port":3306})");
  EXPECT_EQ(parser.check_optional_params(row("--help"), nullptr).dump(), R"({"command":"all"})");
  EXPECT_TRUE(parser.check_optional_params(row("--run-job"), nullptr).is_null());
  EXPECT_EQ(parser.check_optional_params(row("--change-connection"), Map{{"connection-id", "1"}}).size(), 12u);
}

Map add_connection(Map typed) {
  Map params = Map{{"server-type", "mysql"}, {"user", "sa"}};
  params.update(typed);
  ConsoleParser defaults;
  return defaults.check_optional_params(row("--add-connection"), params);
}

std::string conditional_failure(const std::string& typed, const std::string& missing) {
  return kRed + "Parameter <use-ssh> with <" + typed + "> value requires <" + missing +
         "> parameter with correct value. Please make a request one more time with correct parameters." + kReset;
}

TEST_F(ParserTest, AddConnectionRules) {
  struct Case {
    const char* name;
    Map typed;
    std::string answers;
    std::string printed;
    Map expected;  // null: the check refused
  };
  const std::string pw_prompt = "Enter a password: ";
  const std::string ssh_prompt = "Enter a ssh-password: ";
  const Case cases[] = {
      {"password typed, no ssh", Map{{"password", "pw"}}, "", "", Map{{"password", "pw"}, {"use-ssh", 0}}},
      {"blank password kept", Map{{"password", "  "}}, "", "", Map{{"password", "  "}, {"use-ssh", 0}}},
      {"password asked, blanks asked again, answer untrimmed", Map::object(), "\n \t\n pw \n",
       pw_prompt + kRed + "password parameter can not be empty. Please make a request one more time with correct "
                          "parameters." + kReset + pw_prompt + kRed +
           "password parameter can not be empty. Please make a request one more time with correct parameters." +
           kReset + pw_prompt,
       Map{{"password", " pw "}, {"use-ssh", 0}}},
      {"empty password asked", Map{{"password", ""}}, "pw\n", pw_prompt, Map{{"password", "pw"}, {"use-ssh", 0}}},
      {"Y asks the ssh password", Map{{"password", "p"}, {"use-ssh", "Y"}, {"ssh-host", "h"}, {"ssh-user", "u"}},
       "sp\n", ssh_prompt, Map{{"password", "p"}, {"use-ssh", 1}, {"ssh-host", "h"}, {"ssh-user", "u"},
                                {"ssh-password", "sp"}}},
      {"true counts as yes",
       Map{{"password", "p"}, {"use-ssh", "TRUE"}, {"ssh-host", "h"}, {"ssh-user", "u"}, {"ssh-password", "s"}}, "",
       "", Map{{"use-ssh", 1}}},
      {"yes without ssh-host", Map{{"password", "p"}, {"use-ssh", "yes"}, {"ssh-user", "u"}}, "",
       conditional_failure("yes", "ssh-host"), nullptr},
      {"blank ssh-host", Map{{"password", "p"}, {"use-ssh", "y"}, {"ssh-host", " "}, {"ssh-user", "u"}}, "",
       conditional_failure("y", "ssh-host"), nullptr},
      {"no ssh-user", Map{{"password", "p"}, {"use-ssh", "y"}, {"ssh-host", "h"}}, "",
       conditional_failure("y", "ssh-user"), nullptr},
      {"yes with a blank at its end is no", Map{{"password", "p"}, {"use-ssh", "yes "}}, "", "",
       Map{{"use-ssh", 0}}},
  };
  for (const Case& c : cases) {
    answer(c.answers);
    Map got;
    const Outcome outcome =
        capture([&] { got = parser.check_conditional_params("--add-connection", add_connection(c.typed)); });
    EXPECT_EQ(outcome.out, c.printed) << c.name;
    if (c.expected.is_null()) {
      EXPECT_TRUE(got.is_null()) << c.name;
      continue;
    }
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << c.name << " " << key;
  }
}

TEST_F(ParserTest, PromptAtTheEndOfInputFails) {
  answer(" \n");
  std::optional<std::string> error;
  const Outcome outcome = capture([&] {
    error = error_of([&] { parser.check_conditional_params("--add-connection", add_connection(Map::object())); });
  });
  EXPECT_EQ(error, "standard input ended before a password was entered");
  EXPECT_EQ(count_of(outcome.out, "Enter a password: "), 2u);
}

TEST_F(ParserTest, PromptTakesOneLineAndLeavesTheRest) {
  answer("first\nsecond\nthird");
  EXPECT_EQ(parser.handle_entered_text("a"), "first");
  EXPECT_EQ(parser.handle_entered_text("b"), "second");
  EXPECT_EQ(parser.handle_entered_text("c"), "third");  // last line without its line end
}

class ChangeConnectionTest : public ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    std::filesystem::remove(app_dir() + "korvex.db");
    prepare_app_dir();
    LocalDB db;
    db.create_db_tables_and_update_db_version();
    with_ssh = db.add_connection("mysql", "tcp", "localhost", 3306, "sa", "pw", 1, "bastion", 22, 3306, "tunnel",
                                 "stored-ssh-pw", "with ssh", 11);
    without_ssh = db.add_connection("mysql", "tcp", "localhost", 3306, "sa", "pw", 0, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, "plain", 12);
    const std::string alias = db.get_connection_by_id_with_alias_params(with_ssh).value()["ssh_password"];
    stored_ssh_password = alias.substr(alias.find(':') + 1);  // the stored form, passed on as stored
  }
  Map change(long long id, Map typed) {
    Map params = Map{{"connection-id", std::to_string(id)}};
    params.update(typed);
    ConsoleParser defaults;
    return defaults.check_optional_params(row("--change-connection"), params);
  }
  long long with_ssh = 0;
  long long without_ssh = 0;
  std::string stored_ssh_password;
};

TEST_F(ChangeConnectionTest, Rules) {
  struct Case {
    const char* name;
    bool stored_ssh;
    Map typed;
    std::string answers;
    std::string printed;
    Map expected;  // null: refused
  };
  const Case cases[] = {
      {"use-ssh not typed stays none", true, Map{{"port", "3307"}}, "", "", Map{{"use-ssh", nullptr}}},
      {"no switches ssh off", true, Map{{"use-ssh", "No"}}, "", "", Map{{"use-ssh", 0}}},
      {"stored ssh settings taken", true, Map{{"use-ssh", "TRUE"}}, "", "",
       Map{{"use-ssh", 1}, {"ssh-host", "bastion"}, {"ssh-user", "tunnel"}, {"ssh-password", stored_ssh_password}}},
      {"typed values win", true, Map{{"use-ssh", "y"}, {"ssh-host", "other"}}, "", "",
       Map{{"ssh-host", "other"}, {"ssh-user", "tunnel"}}},
      {"nothing stored", false, Map{{"use-ssh", "yes"}}, "", conditional_failure("yes", "ssh-host"), nullptr},
      {"typed blank host is kept and refused", true, Map{{"use-ssh", "yes"}, {"ssh-host", "  "}}, "",
       conditional_failure("yes", "ssh-host"), nullptr},
      {"typed None refused", false, Map{{"use-ssh", "yes"}, {"ssh-host", "h"}, {"ssh-user", "None"}}, "",
       conditional_failure("yes", "ssh-user"), nullptr},
      {"missing ssh password asked", false, Map{{"use-ssh", "Y"}, {"ssh-host", "h"}, {"ssh-user", "u"}}, "sp\n",
       "Enter a ssh-password: ", Map{{"use-ssh", 1}, {"ssh-password", "sp"}}},
  };
  for (const Case& c : cases) {
    answer(c.answers);
    Map got;
    const Outcome outcome = capture(
        [&] { got = parser.check_conditional_params("--change-connection", change(c.stored_ssh ? with_ssh : without_ssh, c.typed)); });
    EXPECT_EQ(outcome.out, c.printed) << c.name;
    if (c.expected.is_null()) {
      EXPECT_TRUE(got.is_null()) << c.name;
      continue;
    }
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << c.name << " " << key;
  }
}

TEST_F(ChangeConnectionTest, SshForAnUnknownConnectionFails) {
  const Map params = change(999, Map{{"use-ssh", "yes"}});
  EXPECT_EQ(error_of([&] { parser.check_conditional_params("--change-connection", params); }),
            "The connection with 999 id was not find.");
}

}  // namespace
}  // namespace korvex::test
