// A backup job of the loopback MariaDB to the fake Yandex Disk, with its
// token from the destination's AccessInfo; the retention clean-up over
// listing pages; a full disk counted as the job's error; and the console
// restore from the disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/destination/destination.h"
#include "destinations/drive_job_fixture.h"
#include "dump_task/backup_fixture.h"
#include "engine_hub/db_server.h"
#include "servers/mysql_engine/mariadb_server.h"
#include "support/fake_yadisk.h"
#include "support/log_file.h"
#include "support/services.h"

namespace korvex::test {
namespace {

FakeYandexDisk& disk() { return FakeDriveEnvironment<FakeYandexDisk>::fake(); }
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(
    new FakeDriveEnvironment<FakeYandexDisk>([](const FakeYandexDisk& fake) {
      return "YandexDiskApiRoot=" + fake.api_root() + "\n";
    }));

constexpr long long kDiskId = 9;
constexpr const char* kToken = "y0_AgAAAAkorvex-job-token";

class YandexDiskJobTest : public DriveJobFixture {
 protected:
  void SetUp() override {
    DriveJobFixture::SetUp();
    disk().reset();
    disk().mint_token(kToken);
    add_mariadb_connection();
    add_drive_destination(kDiskId, "Disk", 10, "<YandexSettings/>",
                          std::string("<AccessInfo><TokenInfo AccessToken=\"") + kToken + "\"/></AccessInfo>");
  }
};

// Pages of two names, deletions the service runs on: the clean-up sees and
// deletes every overdue backup.
TEST_F(YandexDiskJobTest, RetentionDeletesEveryOverdueBackupAcrossPages) {
  expect_retention_across_pages([] {
    disk().set_page_size(2);
    disk().control("POST", "disk", {{"asyncDeletes", true}});
  });
}

// The job dumps and uploads to the disk; the console restore brings the
// database back from there through the download address.
TEST_F(YandexDiskJobTest, BacksUpToTheDiskAndRestoresFromIt) {
  const std::string name = "kx_yadisk";
  mariadb_server.make_sample(name, "t1", 120);
  add_job(backup_description({name}, " LocalStorageMethod=\"1\"", compression("EInternal")));
  BackupJob job;
  job.set_job_settings(start_request());
  ASSERT_EQ(job.destinations.size(), 1u);
  DestinationDriver& destination = *job.destinations[0].driver;
  store_at(destination, {name + "202001011200.zip", "other202001011200.zip"});
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });
  expect_ended(job, 1);

  const std::string backup = job.params.at("Backups").at(0).at("BackupName").get<std::string>() + ".zip";
  EXPECT_EQ(listed(destination), (std::vector<std::string>{backup, "other202001011200.zip"}));
  EXPECT_TRUE(cloud().requests_to("GetTokenInfo").empty());

  expect_console_restore(mariadb_server, "mysql", name);
  expect_one_download_without_token(disk(), "/get/");
  EXPECT_EQ(log_text().find(kToken), std::string::npos);
  mariadb_server.drop(name);
}

// A full disk fails the upload with the service's message; the job counts
// it and stores nothing there.
TEST_F(YandexDiskJobTest, AFullDiskIsTheJobsError) {
  const std::string name = "kx_yadisk_full";
  mariadb_server.make_sample(name, "t1", 20);
  add_job(backup_description({name}, kSendAfterAll, compression("EInternal")));
  disk().control("POST", "disk", {{"quotaBytes", 10}});
  BackupJob job;
  job.set_job_settings(start_request());
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });
  expect_ended(job, 3);
  EXPECT_TRUE(listed(*job.destinations.at(0).driver).empty());
  EXPECT_NE(log_text().find("Not enough free space for '" + name), std::string::npos);
  mariadb_server.drop(name);
}

}  // namespace
}  // namespace korvex::test
