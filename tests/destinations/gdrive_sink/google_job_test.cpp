// A backup job of the loopback MariaDB to the fake Google Drive, with its
// token from the stand-in Korvex Cloud; the retention clean-up over listing
// pages; and the console restore from the drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/destination/destination.h"
#include "dump_task/backup_fixture.h"
#include "engine_hub/db_server.h"
#include "servers/mysql_engine/mariadb_server.h"
#include "support/fake_gdrive.h"
#include "support/services.h"

namespace korvex::test {
namespace {

FakeGoogleDrive* g_drive = nullptr;
FakeGoogleDrive& drive() { return *g_drive; }

class DriveEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    drive_ = std::make_unique<FakeGoogleDrive>();
    g_drive = drive_.get();
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "GoogleDriveApiRoot=" << drive_->root() << "\n";
  }
  void TearDown() override { drive_.reset(); }

 private:
  std::unique_ptr<FakeGoogleDrive> drive_;
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DriveEnvironment);

constexpr long long kDriveId = 9;

class GoogleJobTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    drive().reset();
    // The stand-in web service hands out "access-token-<destination id>".
    drive().mint_token("access-token-" + std::to_string(kDriveId));
    add_connection("mysql", service_fact("MARIADB_HOST"), std::stoll(service_fact("MARIADB_PORT")),
                   service_fact("MARIADB_USER"), service_fact("MARIADB_PASSWORD"));
    db.add_destination(kDriveId, "Drive", 5, "<GoogleSettings/>", "<AccessInfo/>");
    db.add_job_destination(kJobId, kDriveId,
                           "<DestinationConfiguration Path=\"/kx-job/\"><KeepInfo KeepDays=\"7\"/>"
                           "</DestinationConfiguration>",
                           0);
  }

  // Stores each of `names` (its content the name) at the destination.
  void store_at(DestinationDriver& destination, const std::vector<std::string>& names) {
    const std::string local = temp_root() + "seed/";
    fs::remove_all(local);
    fs::create_directories(local);
    for (const std::string& name : names) {
      write_file(local + name, name);
      destination.send_backup_to_destination(local, name);
    }
  }

  static std::vector<std::string> listed(DestinationDriver& destination) {
    std::vector<std::string> names = destination.get_file_names_placed_at_destination();
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Pages of two names: the clean-up sees and deletes every overdue backup.
TEST_F(GoogleJobTest, RetentionDeletesEveryOverdueBackupAcrossPages) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  drive().set_page_size(2);
  add_job(backup_description({"sales"}, kSendAfterAll));
  BackupJob job;
  job.set_job_settings(start_request());
  job.clock = [] { return std::time_t{1707319800}; };  // 2024-02-07 15:30
  DestinationDriver& drive_destination = *job.destination_instances.at(0);
  store_at(drive_destination, {"sales202301011200.zip", "sales202301021200.zip", "sales202301031200.7z",
                               "sales202301041200.zip", "sales202301051200.zip", "sales202402061200.zip",
                               "crm202301011200.zip", "sales202402071200.zip"});
  job.cleanup_overdue_backups_from_destination(drive_destination, job.params.at("Destinations").at(0).at("settings"),
                                               "sales", {"sales202402071200.zip"});
  EXPECT_EQ(listed(drive_destination),
            (std::vector<std::string>{"crm202301011200.zip", "sales202402061200.zip", "sales202402071200.zip"}));
  ::unsetenv("TZ");
  ::tzset();
}

// The job dumps, uploads and cleans up at the drive; the console restore
// brings the database back from there.
TEST_F(GoogleJobTest, BacksUpToTheDriveAndRestoresFromIt) {
  const std::string name = "kx_gdrive";
  mariadb_server.make_sample(name, "t1", 120);
  add_job(backup_description({name}, " LocalStorageMethod=\"1\"", compression("EInternal")));
  BackupJob job;
  job.set_job_settings(start_request());
  ASSERT_EQ(job.destination_instances.size(), 1u);
  DestinationDriver& drive_destination = *job.destination_instances[0];
  store_at(drive_destination, {name + "202001011200.zip", "other202001011200.zip"});
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });
  expect_ended(job, 1);

  const std::string backup = job.params.at("Backups").at(0).at("BackupName").get<std::string>() + ".zip";
  EXPECT_EQ(listed(drive_destination), (std::vector<std::string>{backup, "other202001011200.zip"}));
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 1u);

  mariadb_server.admin_sql(name, "DELETE FROM t1 WHERE id > 10");
  Map params{{"job_id", std::to_string(kJobId)}, {"ServerType", "mysql"}};
  ::testing::internal::CaptureStdout();
  DbServer(params).restore_from_console();
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("The \"" + name + "\" database was restored."), std::string::npos) << lines;
  EXPECT_EQ(mariadb_server.admin_sql(name, "SELECT COUNT(*) FROM t1"), "120\n");
  std::vector<std::string> downloads;
  for (const DriveRequest& r : drive().requests()) {
    if (r.param("alt") == "media") downloads.push_back(r.path);
  }
  EXPECT_EQ(downloads.size(), 1u);
  mariadb_server.drop(name);
}

}  // namespace
}  // namespace korvex::test
