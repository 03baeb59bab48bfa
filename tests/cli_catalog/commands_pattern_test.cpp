#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli_catalog/commands_pattern.h"
#include "definitions/definitions.h"
#include "support/test_env.h"

namespace korvex {
namespace {

// The whole table, texts, types and key order included, against a reviewed dump.
TEST(CommandsPattern, MatchesTheGoldenDump) {
  EXPECT_EQ(commands_pattern().dump(2) + "\n", test::read_file(COMMANDS_PATTERN_GOLDEN));
}

// What the parser and the help rely on beyond the texts: distinct forms, one row
// per request path, defaults only in optional lists.
TEST(CommandsPattern, FormsAndPathsAreUniqueAndDefaultsAreOptionalOnly) {
  std::set<std::string> forms;
  std::set<std::string> paths;
  size_t with_params = 0;
  for (const Map& row : commands_pattern()) {
    for (const char* key : {"command", "short_command", "additional_command"}) {
      if (row.contains(key)) {
        EXPECT_TRUE(forms.insert(row[key].get<std::string>()).second) << row[key];
      }
    }
    const std::string url = row["local_rest_settings"]["url"].get<std::string>();
    EXPECT_TRUE(REQUEST_PATH_CONSTS.contains(url)) << url;
    EXPECT_TRUE(paths.insert(url).second) << url;
    if (!row.contains("params")) continue;
    ++with_params;
    for (const auto& [group, records] : row["params"].items()) {
      for (const Map& record : records) {
        EXPECT_EQ(record["name"].size(), 1u);
        if (group != "optional") {
          EXPECT_FALSE(record.contains("value")) << row["command"];
        }
      }
    }
  }
  EXPECT_EQ(commands_pattern().size(), 19u);
  EXPECT_EQ(paths.size(), 19u);
  EXPECT_EQ(with_params, 12u);
}

TEST(CommandsPattern, NoValueKeyDiffersFromANullDefault) {
  const Map& add = commands_pattern()[4];
  ASSERT_EQ(add["command"], "--add-connection");
  const Map& optional = add["params"]["optional"];
  EXPECT_TRUE(optional[2].contains("value"));  // port: a default of none
  EXPECT_TRUE(optional[2]["value"].is_null());
  EXPECT_FALSE(optional[6].contains("value"));  // password: no default at all
  EXPECT_TRUE(optional[4]["value"].is_number_integer());  // ssh-port 22
  EXPECT_TRUE(optional[5]["value"].is_number_integer());  // ssh-local-mapped-port 3306
}

}  // namespace
}  // namespace korvex
