#include <optional>
#include <string>
#include <vector>

#include "cli_catalog/commands_pattern.h"
#include "parser_fixture.h"
#include "support/log_file.h"

namespace korvex::test {
namespace {

struct ReaderCase {
  std::vector<std::string> tokens;
  std::optional<Map> expected;  // nullopt: rejected with one INCORRECT_PARAMS
};

void expect_reader(ConsoleParser& parser, bool short_form, const ReaderCase& c) {
  std::optional<Map> got;
  const Outcome outcome =
      capture([&] { got = short_form ? parser.parse_short_params(c.tokens) : parser.parse_full_params(c.tokens); });
  std::string shown;
  for (const std::string& t : c.tokens) shown += "[" + t + "]";
  if (c.expected) {
    ASSERT_TRUE(got) << shown;
    EXPECT_TRUE(*got == *c.expected) << shown << " gave " << got->dump(-1, ' ', false, Map::error_handler_t::replace);
    EXPECT_EQ(outcome.out, "") << shown;
  } else {
    EXPECT_FALSE(got) << shown;
    EXPECT_EQ(outcome.out, kIncorrectParams) << shown;  // exactly one red line
  }
}

TEST_F(ParserTest, LongFormReader) {
  const ReaderCase cases[] = {
      {{}, Map::object()},
      {{"--a=1"}, Map{{"a", "1"}}},
      {{"--=1"}, std::nullopt},
      {{"-a=1"}, std::nullopt},
      {{"-ab=1"}, std::nullopt},
      {{"abc=1"}, std::nullopt},
      {{"--abc"}, std::nullopt},
      {{"--abc="}, std::nullopt},
      {{"---abc=1"}, Map{{"abc", "1"}}},
      {{"---=1"}, Map{{"", "1"}}},
      {{"--abc=x=y"}, Map{{"abc", "x=y"}}},
      {{"--abc=="}, Map{{"abc", "="}}},
      {{"--job-id=5", "--job-id=7"}, Map{{"job-id", "5"}}},
      {{"--job-id=5", "--job-id="}, std::nullopt},
      {{"--job-id=5", "job-id=7", "--abc=1"}, std::nullopt},
      // Hostile values stay text as typed, untrimmed.
      {{"--password= a'b\"$(rm -rf /);\n\xff "}, Map{{"password", " a'b\"$(rm -rf /);\n\xff "}}},
      {{"--b=2", "--a=1"}, Map{{"b", "2"}, {"a", "1"}}},
  };
  for (const ReaderCase& c : cases) expect_reader(parser, false, c);
}

TEST_F(ParserTest, ShortFormReader) {
  const ReaderCase cases[] = {
      {{}, Map::object()},
      {{"-ji", "5"}, Map{{"ji", "5"}}},
      {{"-ji"}, std::nullopt},
      {{"ji", "5"}, std::nullopt},
      {{"--ji", "5"}, Map{{"ji", "5"}}},
      {{"-p", "-1"}, Map{{"p", "-1"}}},
      {{"-c", "--help"}, Map{{"c", "--help"}}},
      {{"-ji", "5", "-ji", "7", "-st", "all"}, Map{{"ji", "5"}, {"st", "all"}}},
      {{"", "5"}, std::nullopt},
      {{"-", "5"}, Map{{"", "5"}}},
      {{"-a", "1", "secret", "2"}, std::nullopt},
  };
  for (const ReaderCase& c : cases) expect_reader(parser, true, c);
}

// A rejected short name token is logged by its position, never by its text
// (it may be a password typed in the wrong place).
TEST(ShortFormReaderLog, NamesThePositionNotTheToken) {
  prepare_app_dir(true);
  write_file(app_dir() + "korvex.log", "");
  ConsoleParser parser;
  capture([&] { parser.parse_short_params({"-u", "sa", "Pa55word!", "x"}); });
  const std::string log = log_text();
  EXPECT_NE(log.find("a parameter name at position 3 does not contain - sign"), std::string::npos) << log;
  EXPECT_EQ(log.find("Pa55word!"), std::string::npos) << log;
}

const Map& row(const std::string& long_form) {
  for (const Map& entry : commands_pattern()) {
    if (entry["command"] == long_form) return entry;
  }
  throw Error("no row " + long_form);
}

TEST_F(ParserTest, ShortNamesConvertToTheRowsFullNamesInRecordOrder) {
  struct Case {
    const char* command;
    Map short_params;
    Map expected;
  };
  const Case cases[] = {
      {"--add-connection", Map{{"u", "sa"}, {"st", "mysql"}, {"ji", "1"}},
       Map{{"server-type", "mysql"}, {"user", "sa"}}},
      {"--run-job", Map{{"job-id", "5"}}, Map::object()},
      {"--run-job", Map{{"ji", "5"}}, Map{{"job-id", "5"}}},
      {"--show-status", Map{{"a", "1"}}, Map::object()},
      // password is listed twice; it is one entry, at its first listing.
      {"--add-connection", Map{{"up", "pw"}, {"st", "mysql"}}, Map{{"server-type", "mysql"}, {"password", "pw"}}},
      {"--change-connection", Map{{"CP", "tcp"}, {"cp", "phpmyadmin"}}, Map{{"connection-type", "phpmyadmin"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parser.convert_short_params_to_full(row(c.command), c.short_params).dump(), c.expected.dump())
        << c.command << " " << c.short_params.dump();
  }
}

}  // namespace
}  // namespace korvex::test
