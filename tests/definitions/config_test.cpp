#include <gtest/gtest.h>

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
  EXPECT_EQ(CONFIG["LAST_DB_VERSION"], 2);
  EXPECT_EQ(CONFIG.all().size(), 18u);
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
  EXPECT_FALSE(is_valid_secret_key("abcdefgh ijklmno"));    // blank
  EXPECT_FALSE(is_valid_secret_key("abcdefghijklmn\xc3\xa9"));  // non-ASCII, 16 bytes
}

}  // namespace
}  // namespace korvex
