// A backup job of the loopback PostgreSQL to the fake Microsoft Graph, with
// its token from the stand-in Korvex Cloud; the retention clean-up over
// listing pages; and the console restore from the drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/destination/destination.h"
#include "dump_task/backup_fixture.h"
#include "engine_hub/db_server.h"
#include "servers/postgresql/postgres_server.h"
#include "support/fake_graph.h"
#include "support/services.h"

namespace korvex::test {
namespace {

FakeGraph* g_graph = nullptr;
FakeGraph& graph() { return *g_graph; }

class GraphEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    graph_ = std::make_unique<FakeGraph>();
    g_graph = graph_.get();
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "OneDriveApiRoot=" << graph_->graph_root() << "\n";
  }
  void TearDown() override { graph_.reset(); }

 private:
  std::unique_ptr<FakeGraph> graph_;
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new GraphEnvironment);

constexpr long long kDriveId = 9;

class OneDriveJobTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    graph().reset();
    // The stand-in web service hands out "access-token-<destination id>".
    graph().mint_token("access-token-" + std::to_string(kDriveId));
    const Map server = postgres_server.connection();
    add_connection("postgresql", server.at("Host"), server.at("Port"), server.at("User"),
                   service_fact("POSTGRESQL_PASSWORD"));
    db.add_destination(kDriveId, "OneDrive", 6, "<OneDriveSettings/>", "<AccessInfo/>");
    db.add_job_destination(kJobId, kDriveId,
                           "<DestinationConfiguration Path=\"/Backups/kx job/\"><KeepInfo KeepDays=\"7\"/>"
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
TEST_F(OneDriveJobTest, RetentionDeletesEveryOverdueBackupAcrossPages) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  graph().set_page_size(2);
  add_job(backup_description({"sales"}, kSendAfterAll));
  BackupJob job;
  job.set_job_settings(start_request());
  job.clock = [] { return std::time_t{1707319800}; };  // 2024-02-07 15:30
  DestinationDriver& drive = *job.destination_instances.at(0);
  store_at(drive, {"sales202301011200.zip", "sales202301021200.zip", "sales202301031200.7z", "sales202301041200.zip",
                   "sales202301051200.zip", "sales202402061200.zip", "crm202301011200.zip", "sales202402071200.zip"});
  job.cleanup_overdue_backups_from_destination(drive, job.params.at("Destinations").at(0).at("settings"), "sales",
                                               {"sales202402071200.zip"});
  EXPECT_EQ(listed(drive),
            (std::vector<std::string>{"crm202301011200.zip", "sales202402061200.zip", "sales202402071200.zip"}));
  ::unsetenv("TZ");
  ::tzset();
}

// The job dumps, uploads and cleans up at the drive; the console restore
// brings the database back from there through the download redirect.
TEST_F(OneDriveJobTest, BacksUpToTheDriveAndRestoresFromIt) {
  const std::string name = "kx_onedrive";
  postgres_server.make_sample(name, "t1", 120);
  add_job(backup_description({name}, " LocalStorageMethod=\"1\"", compression("EInternal")));
  BackupJob job;
  job.set_job_settings(start_request());
  ASSERT_EQ(job.destination_instances.size(), 1u);
  DestinationDriver& drive = *job.destination_instances[0];
  store_at(drive, {name + "202001011200.zip", "other202001011200.zip"});
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });
  expect_ended(job, 1);

  const std::string backup = job.params.at("Backups").at(0).at("BackupName").get<std::string>() + ".zip";
  EXPECT_EQ(listed(drive), (std::vector<std::string>{backup, "other202001011200.zip"}));
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 1u);

  postgres_server.admin_sql(name, "DELETE FROM t1 WHERE id > 10");
  Map params{{"job_id", std::to_string(kJobId)}, {"ServerType", "postgresql"}};
  ::testing::internal::CaptureStdout();
  DbServer(params).restore_from_console();
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("The \"" + name + "\" database was restored."), std::string::npos) << lines;
  EXPECT_EQ(postgres_server.admin_sql(name, "SELECT COUNT(*) FROM t1"), "120\n");
  std::vector<DriveRequest> downloads;
  for (const DriveRequest& r : graph().requests()) {
    if (r.listener == "content" && r.path.rfind("/dl/", 0) == 0) downloads.push_back(r);
  }
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].header("Authorization").has_value());
  postgres_server.drop(name);
}

}  // namespace
}  // namespace korvex::test
