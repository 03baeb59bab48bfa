#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>

#include "definitions/definitions.h"
#include "support/test_env.h"

namespace korvex {
namespace {

TEST(Config, FilesLieUnderTheRootFromTheEnvironment) {
  EXPECT_EQ(APP_ROOT_DIR(), test::temp_root());
  EXPECT_EQ(CONFIG.text("PathToApp"), test::temp_root() + "app/");
  EXPECT_EQ(CONFIG.text("LogFile"), "korvex.log");
  EXPECT_EQ(CONFIG.text("DB_NAME"), "korvex.db");
  EXPECT_EQ(CONFIG.text("DYNAMIC_SETTINGS_FILE_NAME"), "dynamic_settings.txt");
  EXPECT_EQ(CONFIG["LAST_DB_VERSION"], 3);
  EXPECT_EQ(CONFIG.all().size(), 18u);
}

// Keys in the table's order with their fixed values; folders end with "/" and
// readers append names to them directly.
TEST(Config, KeysInOrderWithTheirValues) {
  const std::pair<const char*, Map> expected[] = {
      {"DYNAMIC_SETTINGS_FILE_NAME", "dynamic_settings.txt"},
      {"DEFAULT_DOWNLOAD_DIR", "downloads"},
      {"DEFAULT_BACKUP_DIR", "backups/"},
      {"LogFile", "korvex.log"},
      {"PathToApp", test::temp_root() + "app/"},
      {"Locale", "en"},
      {"SECRET_KEY", test::kSecretKey},
      {"WebApiPath", ""},  // not in the test settings file: the client's default root
      {"DB_NAME", "korvex.db"},
      {"LAST_DB_VERSION", 3},
      {"APP_NAME", "korvex"},
      {"DevStatusMode", "fr"},
      {"DevStatuses", Map::array({"dev", "a", "b", "rc", "fr"})},
      {"DEV_COMMAND", "korvex_dev"},
      {"PROD_COMMAND", "/usr/local/bin/korvex"},
      {"PATH_TO_APP_SERVICE", "/etc/systemd/system/korvex.service"},
      {"MSSQL_DEFAULT_PATH", "/var/opt/mssql/data/"},
      {"PATH_TO_DIST", "./dist/"},
  };
  ASSERT_EQ(CONFIG.all().size(), std::size(expected));
  size_t i = 0;
  for (const auto& item : CONFIG.all().items()) {
    EXPECT_EQ(item.key(), expected[i].first) << i;
    EXPECT_EQ(item.value(), expected[i].second) << item.key();
    ++i;
  }
  const std::string working = CONFIG.text("PathToApp") + CONFIG.text("DEFAULT_DOWNLOAD_DIR") + "/";
  EXPECT_EQ(working, test::temp_root() + "app/downloads/");
  EXPECT_EQ(working + CONFIG.text("DEFAULT_BACKUP_DIR"), test::temp_root() + "app/downloads/backups/");
}

TEST(Config, MissingKeyNamesTheKey) {
  try {
    CONFIG["NoSuchKey"];
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("NoSuchKey"), std::string::npos);
  }
}

TEST(Config, SecretKeyFromTheSettingsFile) {
  EXPECT_EQ(secret_key(), test::kSecretKey);
}

TEST(Config, SecretKeyValidation) {
  EXPECT_TRUE(is_valid_secret_key("abcdefghijklmnop"));
  EXPECT_TRUE(is_valid_secret_key("!#$%&'()*+,-./:;"));
  EXPECT_FALSE(is_valid_secret_key(""));
  EXPECT_FALSE(is_valid_secret_key("abcdefghijklmno"));     // 15
  EXPECT_FALSE(is_valid_secret_key("abcdefghijklmnopq"));   // 17
  EXPECT_TRUE(is_valid_secret_key("abcdefgh ijklmno"));     // an inner blank
  EXPECT_TRUE(is_valid_secret_key("#bc=efgh  jklm~o"));
  EXPECT_FALSE(is_valid_secret_key(" bcdefghijklmnop"));    // blanks around a value are not kept
  EXPECT_FALSE(is_valid_secret_key("abcdefghijklmno "));
  EXPECT_FALSE(is_valid_secret_key("abcdefgh\tijklmno"));   // a tab is no printable character
  EXPECT_FALSE(is_valid_secret_key("abcdefghijklmn\xc3\xa9"));  // non-ASCII, 16 bytes
}

}  // namespace
}  // namespace korvex
