// A backup job of the loopback MariaDB to the fake Google Drive, with its
// token from the stand-in Korvex Cloud; the retention clean-up over listing
// pages; and the console restore from the drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/destination/destination.h"
#include "destinations/drive_job_fixture.h"
#include "dump_task/backup_fixture.h"
#include "engine_hub/db_server.h"
#include "servers/mysql_engine/mariadb_server.h"
#include "support/fake_gdrive.h"
#include "support/services.h"

namespace korvex::test {
namespace {

FakeGoogleDrive& drive() { return FakeDriveEnvironment<FakeGoogleDrive>::fake(); }
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(
    new FakeDriveEnvironment<FakeGoogleDrive>([](const FakeGoogleDrive& fake) {
      return "GoogleDriveApiRoot=" + fake.root() + "\n";
    }));

constexpr long long kDriveId = 9;

class GoogleJobTest : public DriveJobFixture {
 protected:
  void SetUp() override {
    DriveJobFixture::SetUp();
    drive().reset();
    // The stand-in web service hands out "access-token-<destination id>".
    drive().mint_token("access-token-" + std::to_string(kDriveId));
    add_mariadb_connection();
    add_drive_destination(kDriveId, "Drive", 5, "<GoogleSettings/>", "<AccessInfo/>");
  }
};

// Pages of two names: the clean-up sees and deletes every overdue backup.
TEST_F(GoogleJobTest, RetentionDeletesEveryOverdueBackupAcrossPages) {
  expect_retention_across_pages([] {
    drive().set_page_size(2);
  });
}

// The job dumps, uploads and cleans up at the drive; the console restore
// brings the database back from there.
TEST_F(GoogleJobTest, BacksUpToTheDriveAndRestoresFromIt) {
  const std::string name = "kx_gdrive";
  mariadb_server.make_sample(name, "t1", 120);
  add_job(backup_description({name}, " LocalStorageMethod=\"1\"", compression("EInternal")));
  BackupJob job;
  job.set_job_settings(start_request());
  ASSERT_EQ(job.destinations.size(), 1u);
  DestinationDriver& drive_destination = *job.destinations[0].driver;
  store_at(drive_destination, {name + "202001011200.zip", "other202001011200.zip"});
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });
  expect_ended(job, 1);

  const std::string backup = job.params.at("Backups").at(0).at("BackupName").get<std::string>() + ".zip";
  EXPECT_EQ(listed(drive_destination), (std::vector<std::string>{backup, "other202001011200.zip"}));
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 1u);

  expect_console_restore(mariadb_server, "mysql", name);
  std::vector<std::string> downloads;
  for (const DriveRequest& r : drive().requests()) {
    if (r.param("alt") == "media") downloads.push_back(r.path);
  }
  EXPECT_EQ(downloads.size(), 1u);
  mariadb_server.drop(name);
}

}  // namespace
}  // namespace korvex::test
