// A backup job of a PostgreSQL database into an encrypted 7z archive.
#include <gtest/gtest.h>

#include "dump_task/backup_fixture.h"
#include "support/services.h"

namespace korvex::test {
namespace {

constexpr const char* kPassword = "a 'b' \"c\" $d; e";

TEST_F(BackupFixture, PostgreSqlDumpInAnEncrypted7zArchive) {
  CommandOptions admin;
  admin.env["PGPASSWORD"] = service_fact("POSTGRESQL_SUPERUSER_PASSWORD");
  const std::vector<std::string> psql = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                                         service_fact("POSTGRESQL_HOST"), "-p", service_fact("POSTGRESQL_PORT"),
                                         "-U", service_fact("POSTGRESQL_SUPERUSER"), "-d"};
  auto sql = [&](const std::string& db, const std::string& text) {
    std::vector<std::string> argv = psql;
    argv.insert(argv.end(), {db, "-c", text});
    run_command(argv, admin);
  };
  sql("postgres", "DROP DATABASE IF EXISTS kx_pg");
  sql("postgres", "CREATE DATABASE kx_pg OWNER \"" + service_fact("POSTGRESQL_USER") + "\"");
  sql("kx_pg", "CREATE TABLE t (v text); INSERT INTO t VALUES ('gamma row'); ALTER TABLE t OWNER TO \"" +
                   service_fact("POSTGRESQL_USER") + "\"");

  add_connection("postgresql", service_fact("POSTGRESQL_HOST"), std::stoll(service_fact("POSTGRESQL_PORT")),
                 service_fact("POSTGRESQL_USER"), service_fact("POSTGRESQL_PASSWORD"));
  const std::string store = temp_root() + "store/";
  fs::remove_all(store);
  add_folder_destination(3, store);
  add_job(backup_description({"kx_pg"}, kSendAfterAll,
                             "<CompressionInfo IsCompressionEnabled=\"true\" Engine=\"E7Zip\" Method=\"M7Zip\" "
                             "Priority=\"Idle\" IsEncryptionEnabled=\"true\" Password=\"a 'b' &quot;c&quot; $d; e\" "
                             "EncryptionMethod=\"AES256\"/>"));
  BackupJob job;
  job.handle_dump_task(start_request());

  ASSERT_EQ(names_in(store), (std::vector<std::string>{"kx_pg.7z"}));
  const CommandResult wrong = run_command_result({"7z", "t", "-pnot-it", store + "kx_pg.7z"});
  EXPECT_NE(wrong.exit_code, 0);
  const CommandResult content = run_command_result({"7z", "x", "-so", std::string("-p") + kPassword, store + "kx_pg.7z"});
  ASSERT_EQ(content.exit_code, 0) << content.err;
  EXPECT_NE(content.out.find("gamma row"), std::string::npos);
  EXPECT_EQ(log_text().find("$d; e"), std::string::npos);
  EXPECT_TRUE(names_in(path_to_backup()).empty());
  expect_ended(job, 1);
}

}  // namespace
}  // namespace korvex::test
