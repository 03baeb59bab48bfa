#include "helper/app_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "definitions/definitions.h"
#include "helper/core_support.h"
#include "helper/dynamic_settings.h"

namespace korvex {
namespace {

using test::app_dir;
using test::error_of;
using test::read_file;
using test::settings_path;
using test::write_file;

class AppDirTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove_all(app_dir()); }
};

TEST_F(AppDirTest, NewMachineUnderAnOpenUmask) {
  test::ScopedUmask open_umask(0);
  ASSERT_TRUE(create_app_directory("korvex"));
  EXPECT_EQ(test::mode_of(app_dir()), 0700u);
  for (const char* name : {"korvex.log", "korvex.db", "dynamic_settings.txt"}) {
    EXPECT_EQ(test::mode_of(app_dir() + name), 0600u) << name;
  }
  EXPECT_EQ(read_file(app_dir() + "korvex.log"), "");
  EXPECT_EQ(read_file(app_dir() + "korvex.db"), "");
  EXPECT_EQ(read_file(settings_path()), "is_logging_activated=True\nis_dev_mode=False\n");
}

TEST_F(AppDirTest, ExistingFilesKeepTheirContentAndBecomePrivate) {
  test::prepare_app_dir();
  std::filesystem::permissions(app_dir(), std::filesystem::perms::all);
  write_file(app_dir() + "korvex.log", "old record\n");
  std::filesystem::permissions(app_dir() + "korvex.log", std::filesystem::perms::all);
  ASSERT_TRUE(create_app_directory("korvex"));
  EXPECT_EQ(read_file(app_dir() + "korvex.log"), "old record\n");
  EXPECT_EQ(test::mode_of(app_dir()), 0700u);
  EXPECT_EQ(test::mode_of(app_dir() + "korvex.log"), 0600u);
}

TEST_F(AppDirTest, ModesChangeOnlyOnTheAgentsOwnFilesNotThroughLinks) {
  test::prepare_app_dir();
  const std::string victim = test::temp_root() + "app-victim";
  const std::string elsewhere = test::temp_root() + "app-elsewhere/";
  write_file(victim, "keep");
  std::filesystem::permissions(victim, static_cast<std::filesystem::perms>(0644));
  std::filesystem::remove(app_dir() + "korvex.db");
  std::filesystem::create_symlink(victim, app_dir() + "korvex.db");
  ASSERT_TRUE(create_app_directory("korvex"));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(test::mode_of(victim), 0644u);

  // The application folder itself as a link: the folder it names keeps its mode.
  std::filesystem::remove_all(elsewhere);
  std::filesystem::create_directories(elsewhere);
  std::filesystem::permissions(elsewhere, static_cast<std::filesystem::perms>(0755));
  std::filesystem::remove_all(app_dir());
  std::filesystem::create_directory_symlink(elsewhere, app_dir().substr(0, app_dir().size() - 1));
  EXPECT_TRUE(create_app_directory("korvex"));
  EXPECT_EQ(test::mode_of(elsewhere), 0755u);
  std::filesystem::remove(app_dir().substr(0, app_dir().size() - 1));
}

TEST_F(AppDirTest, SwitchesAreRewrittenAtEveryStart) {
  struct Case {
    const char* logging_line;  // nullptr: no line for the switch
    const char* run_command;
    const char* logging;
    const char* dev;
  };
  const Case cases[] = {
      {"is_logging_activated=false", "korvex", "False", "False"},
      {"is_logging_activated=TRUE", "korvex", "True", "False"},
      {"is_logging_activated=", "korvex", "False", "False"},
      {"is_logging_activated=yes", "korvex", "False", "False"},
      {nullptr, "korvex", "True", "False"},
      {"is_logging_activated=True", "korvex_dev", "True", "True"},
      {"is_logging_activated=True", "/usr/local/bin/korvex_dev", "True", "False"},
      {"is_logging_activated=True", "KORVEX_DEV", "True", "False"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.logging_line ? c.logging_line : "<none>") + " " + c.run_command);
    test::prepare_app_dir();
    write_file(settings_path(),
               std::string("is_dev_mode=True\nkeep=1\n") + (c.logging_line ? c.logging_line + std::string("\n") : ""));
    ASSERT_TRUE(create_app_directory(c.run_command));
    EXPECT_EQ(get_dynamic_settings("is_logging_activated"), c.logging);
    EXPECT_EQ(get_dynamic_settings("is_dev_mode"), c.dev);
    EXPECT_EQ(get_dynamic_settings("keep"), "1");
    // One line per switch: an unchanged one keeps its place, a changed one
    // moves to the end.
    const std::string text = read_file(settings_path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  }
}

TEST_F(AppDirTest, FolderThatCannotBeMadeGivesFalseAndNoFiles) {
  // A file stands where the application folder belongs.
  write_file(app_dir().substr(0, app_dir().size() - 1), "not a folder");
  EXPECT_FALSE(create_app_directory("korvex"));
  EXPECT_TRUE(std::filesystem::is_regular_file(app_dir().substr(0, app_dir().size() - 1)));
  std::filesystem::remove(app_dir().substr(0, app_dir().size() - 1));
}

TEST_F(AppDirTest, UnwritableSettingsRaiseInsteadOfFalse) {
  test::prepare_app_dir();
  std::filesystem::remove(settings_path());
  std::filesystem::create_directory(settings_path());
  auto text = error_of([] { create_app_directory("korvex"); });
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("dynamic_settings.txt"), std::string::npos) << *text;
}

TEST_F(AppDirTest, WorkingFolderIgnoresTheSiteValue) {
  test::prepare_app_dir();
  const std::string expected = test::temp_root() + "app/downloads/";
  for (const Map& site : {Map(), Map("/elsewhere/"), Map(5)}) EXPECT_EQ(parse_working_dir(site), expected);
  EXPECT_EQ(parse_working_dir(), expected);
  EXPECT_NE(test::log_text().find(" - try to parse a working dir\n"), std::string::npos);
}

// The polling row handed to get_pin_interval by the test's reader.
std::optional<Map> g_row;
bool g_reader_fails = false;
std::optional<Map> test_reader() {
  if (g_reader_fails) throw Error("database is locked");
  return g_row;
}

std::string local_text(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Map row(const std::string& expiration, const Map& interval) {
  return Map{{"RequestExpiration", expiration}, {"RequestInterval", interval}};
}

TEST(PinInterval, NeedsTheDatabaseReader) {
  set_request_params_reader(nullptr);
  auto text = error_of([] { get_pin_interval(); });
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("polling parameters"), std::string::npos);
}

TEST(PinInterval, StoredIntervalWhileInForce) {
  test::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  set_request_params_reader(&test_reader);
  g_reader_fails = false;
  const std::time_t now = std::time(nullptr);
  const std::string future = local_text(now + 3600);
  const std::string past = local_text(now - 5);
  struct Case {
    std::optional<Map> row;
    int seconds;
  };
  const Case cases[] = {
      {std::nullopt, PIN_INTERVAL},
      {row(past, 5000), PIN_INTERVAL},
      {row(future, 5000), 5},
      {row(future, 120000), 120},
      {row(future, 45000), 45},
      {row(future, 45999), 45},
      {row(future, 1999), 1},
      {row(future, 999), 1},  // never under a second
      {row(future, 0), 1},
      {row(future, "7000"), 7},
  };
  for (const Case& c : cases) {
    g_row = c.row;
    EXPECT_EQ(get_pin_interval(), c.seconds) << (c.row ? c.row->dump() : "none");
  }
}

TEST(PinInterval, BadRowsFail) {
  test::prepare_app_dir();
  set_request_params_reader(&test_reader);
  const std::string future = local_text(std::time(nullptr) + 3600);
  const std::string format = "' does not match format '%Y-%m-%d %H:%M:%S'";
  const std::pair<std::optional<Map>, std::string> cases[] = {
      {row("2030-01-01T00:00:00", 5000), "time data '2030-01-01T00:00:00" + format},
      {row("01/01/2030 00:00:00", 5000), "time data '01/01/2030 00:00:00" + format},
      {row("2030-02-30 00:00:00", 5000), "time data '2030-02-30 00:00:00" + format + ": no such date and time"},
      {row(future + " ", 5000), "time data '" + future + " " + format + ": unconverted data remains"},
      {row(future, "abc"), "invalid literal for a whole number: 'abc'"},
      {row(future, 1.5), "not a whole number: 1.5"},
      {row(future, Map()), "not a whole number: null"},
      {Map{{"RequestInterval", 5000}}, "malformed polling parameters: {\"RequestInterval\":5000}"},
      {Map(5), "malformed polling parameters: 5"},
  };
  for (const auto& [r, error] : cases) {
    g_row = r;
    EXPECT_EQ(error_of([] { get_pin_interval(); }), error) << r->dump();
  }
  g_reader_fails = true;
  EXPECT_EQ(error_of([] { get_pin_interval(); }), "database is locked");
  g_reader_fails = false;
  EXPECT_NE(test::log_text().find("ERROR - "), std::string::npos);
}

}  // namespace
}  // namespace korvex
