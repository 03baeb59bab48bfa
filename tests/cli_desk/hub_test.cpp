#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

TEST(ConsoleHub, EveryRequestPathHasAHandlerAndNoOtherDoes) {
  prepare_app_dir();
  ConsoleHandler handler;
  size_t paths = 0;
  for (const auto& [name, value] : REQUEST_PATH_CONSTS.all().items()) {
    EXPECT_TRUE(handler.get_command_handler(value.get<std::string>())) << name;
    ++paths;
  }
  EXPECT_EQ(paths, 19u);
  EXPECT_FALSE(handler.get_command_handler("unknownPath"));
  EXPECT_FALSE(handler.get_command_handler("getappinfo"));
}

TEST(ConsoleHub, HandlersGetTheirArgumentFormOnly) {
  prepare_app_dir();
  ConsoleHandler handler;
  struct Case {
    const char* path;
    Map params;
    const char* error;
  };
  const Case cases[] = {
      {"getAppVersion", Map::object(), "the command getAppVersion takes no parameters"},
      {"setAppLogs", nullptr, "the command setAppLogs needs its parameters"},
      {"nowhere", nullptr, "there is no handler for a command nowhere"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { handler.handle_command(c.path, c.params); }), c.error) << c.path;
  }
}

// Building the hub opens no database: an empty database file stays empty.
TEST(ConsoleHub, ConstructionContactsNothing) {
  prepare_app_dir();
  write_file(app_dir() + "korvex.db", "");
  ConsoleHandler handler;
  EXPECT_EQ(std::filesystem::file_size(app_dir() + "korvex.db"), 0u);
  EXPECT_FALSE(std::filesystem::exists(app_dir() + "korvex.db-journal"));
}

}  // namespace
}  // namespace korvex::test
