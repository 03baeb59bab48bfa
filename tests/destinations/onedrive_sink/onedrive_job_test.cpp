// A backup job of the loopback PostgreSQL to the fake Microsoft Graph, with
// its token from the stand-in Korvex Cloud; the retention clean-up over
// listing pages; and the console restore from the drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/destination/destination.h"
#include "destinations/drive_job_fixture.h"
#include "dump_task/backup_fixture.h"
#include "engine_hub/db_server.h"
#include "servers/postgresql/postgres_server.h"
#include "support/fake_graph.h"
#include "support/services.h"

namespace korvex::test {
namespace {

FakeGraph& graph() { return FakeDriveEnvironment<FakeGraph>::fake(); }
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(
    new FakeDriveEnvironment<FakeGraph>([](const FakeGraph& fake) {
      return "OneDriveApiRoot=" + fake.graph_root() + "\n";
    }));

constexpr long long kDriveId = 9;

class OneDriveJobTest : public DriveJobFixture {
 protected:
  void SetUp() override {
    DriveJobFixture::SetUp();
    graph().reset();
    // The stand-in web service hands out "access-token-<destination id>".
    graph().mint_token("access-token-" + std::to_string(kDriveId));
    const Map server = postgres_server.connection();
    add_connection("postgresql", server.at("Host"), server.at("Port"), server.at("User"),
                   service_fact("POSTGRESQL_PASSWORD"));
    add_drive_destination(kDriveId, "OneDrive", 6, "<OneDriveSettings/>", "<AccessInfo/>");
  }
};

// Pages of two names: the clean-up sees and deletes every overdue backup.
TEST_F(OneDriveJobTest, RetentionDeletesEveryOverdueBackupAcrossPages) {
  expect_retention_across_pages([] {
    graph().set_page_size(2);
  });
}

// The job dumps, uploads and cleans up at the drive; the console restore
// brings the database back from there through the download redirect.
TEST_F(OneDriveJobTest, BacksUpToTheDriveAndRestoresFromIt) {
  const std::string name = "kx_onedrive";
  postgres_server.make_sample(name, "t1", 120);
  add_job(backup_description({name}, " LocalStorageMethod=\"1\"", compression("EInternal")));
  BackupJob job;
  job.set_job_settings(start_request());
  ASSERT_EQ(job.destinations.size(), 1u);
  DestinationDriver& drive = *job.destinations[0].driver;
  store_at(drive, {name + "202001011200.zip", "other202001011200.zip"});
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });
  expect_ended(job, 1);

  const std::string backup = job.params.at("Backups").at(0).at("BackupName").get<std::string>() + ".zip";
  EXPECT_EQ(listed(drive), (std::vector<std::string>{backup, "other202001011200.zip"}));
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 1u);

  expect_console_restore(postgres_server, "postgresql", name);
  expect_one_download_without_token(graph(), "/dl/");
  postgres_server.drop(name);
}

}  // namespace
}  // namespace korvex::test
