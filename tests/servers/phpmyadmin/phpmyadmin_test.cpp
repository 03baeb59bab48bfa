// PhpMyAdmin against the loopback MariaDB; its restore against a destination
// that serves files from a local folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "helper/cipher.h"
#include "servers/phpmyadmin/phpmyadmin.h"
#include "support/folder_source.h"
#include "support/log_file.h"
#include "support/mariadb_connection.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

Map connection(const std::string& host = service_fact("MARIADB_HOST")) {
  Map params = mariadb_connection("phpmyadmin");
  params["Host"] = host;
  params["BackupType"] = "FULL";
  return params;
}

class PhpMyAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare_app_dir();
    working = temp_root() + "work/";
    std::filesystem::create_directories(working);
    LocalDB db;
    db.create_db_tables_and_update_db_version();
    db.add_new_agent("key", 1, "agent", "account", true, Map::array(), false, 1, 0, 0, working);
  }
  static inline std::string working;
};

TEST_F(PhpMyAdminTest, ListsTestsAndRunsScriptsThroughLocalhost) {
  // "localhost" (blanks around it too) is 127.0.0.1, where the test user may log in.
  Map params = connection(" localhost ");
  PhpMyAdmin engine(read_db_connection(params));
  const std::vector<std::string> all = engine.get_databases_names();
  EXPECT_NE(std::find(all.begin(), all.end(), "mysql"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "Database"), all.end());
  // Other tests create and drop databases on the same server meanwhile, so the
  // two listings are compared by what the second one leaves out.
  const std::vector<std::string> user_dbs = engine.get_non_system_databases();
  for (const char* system : {"mysql", "information_schema", "performance_schema"}) {
    EXPECT_EQ(std::find(user_dbs.begin(), user_dbs.end(), system), user_dbs.end()) << system;
  }
  EXPECT_EQ(engine.test_db_connection(), (Map{{"connection", true}, {"connection_error", ""}}));
  EXPECT_EQ(engine.handle_scripts("SELECT 'it''s \"$HOME\" `x`' AS v", true), "v\nit's \"$HOME\" `x`\n");
  EXPECT_EQ(engine.handle_scripts("printf '%s' \"$((6 * 7))\"", false), "42");
  const std::string log = log_text();
  EXPECT_NE(log.find("a mysql request params mysql -h 127.0.0.1 -u"), std::string::npos);
  EXPECT_NE(log.find("-e <SQL script, 32 bytes>"), std::string::npos);
  EXPECT_EQ(log.find(service_fact("MARIADB_PASSWORD")), std::string::npos);

  Map wrong = connection();
  wrong["Password"] = encrypt_password("wrong");
  const Map refused = PhpMyAdmin(read_db_connection(wrong)).test_db_connection();
  EXPECT_EQ(refused.at("connection"), false);
  EXPECT_NE(refused.at("connection_error").get<std::string>().find("Access denied for user"), std::string::npos)
      << refused.dump();
  EXPECT_NE(log_text().find("try to connect to mysql failed"), std::string::npos);
}

TEST_F(PhpMyAdminTest, BackupAndRestoreSayTheyAreNotSupported) {
  Map params = connection();
  PhpMyAdmin engine(read_db_connection(params));
  const std::string base = temp_root() + "pma";
  EXPECT_EQ(error_of([&] { engine.backup_database("db", base); }), "a backup through phpMyAdmin is not supported");
  EXPECT_NE(log_text().find("try to create a mysql server database backup - of FULL type"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(base + ".sql"));

  const std::string source = temp_root() + "source/";
  std::filesystem::create_directories(source);
  write_file(source + "full_1.zip", "archive");
  write_file(working + "full_1", "dump");
  std::filesystem::create_directories(working + "full_2");  // a folder under the dump's name stays
  FolderSource destination(source);
  EXPECT_EQ(error_of([&] { engine.restore(Map{{"FileName", "full_1"}}, "db", destination.fetcher()); }),
            "a restore through phpMyAdmin is not supported");
  EXPECT_FALSE(std::filesystem::exists(working + "full_1.zip"));
  EXPECT_FALSE(std::filesystem::exists(working + "full_1"));

  // No archive: the red line, nothing deleted, nothing raised.
  testing::internal::CaptureStdout();
  engine.restore(Map{{"FileName", "full_2"}}, "db \"x\"", destination.fetcher());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[0;31mThere is no a full backup to start a restoration \"db \"x\"\" database.\x1b[0m\n");
  EXPECT_TRUE(std::filesystem::is_directory(working + "full_2"));
  EXPECT_NE(log_text().find("a full backup was not copied"), std::string::npos);

  EXPECT_EQ(error_of([&] { engine.restore(Map{{"FileName", "../full_1"}}, "db", destination.fetcher()); }),
            "'../full_1' is not a bare file name");
  EXPECT_EQ(destination.asked, (std::vector<std::string>{"full_1.zip", "full_2.zip"}));
}

}  // namespace
}  // namespace korvex::test
