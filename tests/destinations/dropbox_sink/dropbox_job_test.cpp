// A backup job of the loopback MariaDB to the fake Dropbox, with the token
// from the destination's AccessInfo; a full account counted as the job's
// error; and the console restore from the Dropbox folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/destination/destination.h"
#include "destinations/drive_job_fixture.h"
#include "dump_task/backup_fixture.h"
#include "engine_hub/db_server.h"
#include "servers/mysql_engine/mariadb_server.h"
#include "support/fake_dropbox.h"
#include "support/log_file.h"
#include "support/services.h"

namespace korvex::test {
namespace {

FakeDropbox& dropbox() { return FakeDriveEnvironment<FakeDropbox>::fake(); }
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(
    new FakeDriveEnvironment<FakeDropbox>([](const FakeDropbox& fake) {
      return "DropboxApiRoot=" + fake.api_root() + "\nDropboxContentRoot=" + fake.api_content_root() + "\n";
    }));

constexpr long long kDropboxId = 4;
constexpr const char* kToken = "sl.job-token-4";

class DropboxJobTest : public DriveJobFixture {
 protected:
  void SetUp() override {
    DriveJobFixture::SetUp();
    dropbox().reset();
    dropbox().mint_token(kToken);
    add_mariadb_connection();
    add_drive_destination(kDropboxId, "Dropbox", 4, "<DropboxSettings/>",
                          std::string("<AccessInfo><TokenInfo AccessToken=\"") + kToken + "\"/></AccessInfo>");
  }
};

// The job dumps and uploads to the Dropbox folder; the console restore
// brings the database back from there. No token request goes to the web
// service: the token is the destination's own.
TEST_F(DropboxJobTest, BacksUpToDropboxAndRestoresFromIt) {
  const std::string name = "kx_dropbox";
  mariadb_server.make_sample(name, "t1", 120);
  add_job(backup_description({name}, " LocalStorageMethod=\"1\"", compression("EInternal")));
  BackupJob job;
  job.set_job_settings(start_request());
  ASSERT_EQ(job.destinations.size(), 1u);
  DestinationDriver& destination = *job.destinations[0].driver;
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });
  expect_ended(job, 1);

  const std::string backup = job.params.at("Backups").at(0).at("BackupName").get<std::string>() + ".zip";
  EXPECT_EQ(listed(destination), std::vector<std::string>{backup});
  EXPECT_TRUE(cloud().requests_to("GetTokenInfo").empty());

  expect_console_restore(mariadb_server, "mysql", name);
  std::vector<std::string> downloads;
  for (const DriveRequest& r : dropbox().requests()) {
    if (r.path == "/2/files/download") downloads.push_back(r.header("Dropbox-API-Arg").value_or(""));
  }
  EXPECT_EQ(downloads, std::vector<std::string>{"{\"path\": \"/Backups/kx job/" + backup + "\"}"});
  mariadb_server.drop(name);
}

// A full account fails the upload with its own text; the job counts the
// error and ends failed, and nothing is stored under the backup's name.
TEST_F(DropboxJobTest, AFullAccountFailsTheUploadAndTheJob) {
  const std::string name = "kx_dropbox_full";
  mariadb_server.make_sample(name, "t1", 50);
  dropbox().set_quota(10);
  add_job(backup_description({name}, " LocalStorageMethod=\"1\"", compression("EInternal")));
  BackupJob job;
  job.set_job_settings(start_request());
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });
  expect_ended(job, 3);
  EXPECT_NE(log_text().find("ERROR: Cannot back up; insufficient space."), std::string::npos);
  EXPECT_TRUE(dropbox().items().empty());
  mariadb_server.drop(name);
}

}  // namespace
}  // namespace korvex::test
