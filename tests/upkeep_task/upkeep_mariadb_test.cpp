// A maintenance job from end to end: the stand-in Korvex Cloud, the real
// MariaDB of the test services and a folder destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "job/job_fixture.h"
#include "support/services.h"
#include "upkeep_task/upkeep_task.h"

namespace korvex::test {
namespace {

class MaintenanceRunTest : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    add_connection("mysql", service_fact("MARIADB_HOST"), std::stoll(service_fact("MARIADB_PORT")),
                   service_fact("MARIADB_USER"), service_fact("MARIADB_PASSWORD"));
    store = temp_root() + "store/";
    std::filesystem::create_directories(store);
    db.add_destination(3, "Local", 1, "<FolderSettings Path=\"" + store + "\"/>", "<AccessInfo/>");
    db.add_job_destination(kJobId, 3, "<DestinationConfiguration/>", 0);
    marker = temp_root() + "marker";
    std::filesystem::remove(marker);
    db.save_request_params("2999-01-01 00:00:00", 5000);  // not silent: records go out at once
  }

  // A description whose before group runs `sql`, then two commands.
  std::string job_info(const std::string& sql) {
    return description(
        "<JobScripts>"
        "<ScriptsBefore><E><K ScriptType=\"Sql\"><T><S>" + sql + "</S></T></K></E>"
        "<E><K ScriptType=\"Shell\"><T><S>echo first &gt; " + marker + "</S><S>echo second &gt;&gt; " + marker +
        "</S></T></K></E></ScriptsBefore>"
        "<ScriptsAfter><E><K ScriptType=\"Shell\"><T><S>echo after &gt;&gt; " + marker + "</S></T></K></E></ScriptsAfter>"
        "</JobScripts>");
  }

  std::string store;
  std::string marker;
};

TEST_F(MaintenanceRunTest, ScriptsThenCommandsRunAndTheJobEndsWithStatus1) {
  add_job(job_info("SELECT 1"));
  MaintenanceJob job;
  job.handle_upkeep_task(start_request());

  auto begins = cloud().requests_to("BeginJob");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].json_body().at("BackupType"), "f");
  EXPECT_EQ(forwarded_actions(),
            (std::vector<std::string>{"Job_MaintenanceStart4", "Job_RunScriptBeforeBackup1", "Job_ScriptOutput3",
                                      "Job_RunScriptBeforeBackup1", "Job_ScriptOutput3"}));
  EXPECT_EQ(read_file(marker), "first\nsecond\n");  // the after group never runs
  expect_ended(job, 1);
  EXPECT_TRUE(cloud().requests_to("UploadJobBackupX").empty());
  Map row = backup_row(job);
  EXPECT_EQ(row.at("IsSent"), 1);
  EXPECT_EQ(row.at("RemoteId"), job.params.at("BackupRemoteId"));
  // Nothing is written to the backup folder or the destination.
  EXPECT_TRUE(std::filesystem::is_empty(job.params.at("PathToBackup").get<std::string>()));
  EXPECT_TRUE(std::filesystem::is_empty(store));
  // The connection's password never reaches the log.
  EXPECT_EQ(log_text().find(service_fact("MARIADB_PASSWORD")), std::string::npos);
}

TEST_F(MaintenanceRunTest, FailingScriptStopsTheGroupAndTheJobEndsWithStatus3) {
  add_job(job_info("SELECT * FROM no_such_db.no_table"));
  MaintenanceJob job;
  job.handle_upkeep_task(start_request());

  EXPECT_FALSE(std::filesystem::exists(marker));  // the commands did not run
  EXPECT_EQ(forwarded_actions(), (std::vector<std::string>{"Job_MaintenanceStart4", "Job_RunScriptBeforeBackup1",
                                                           "Korvex_ScriptError3", "Job_RunError1"}));
  EXPECT_EQ(job.params.at("CountErrors"), 1);
  expect_ended(job, 3);
}

TEST_F(MaintenanceRunTest, EveryNonSystemDatabaseOfTheServerLessTheExcludedOnes) {
  // The databases are made by a maintenance job of their own.
  add_job(description("<JobScripts><ScriptsBefore><E><K ScriptType=\"Sql\"><T>"
                      "<S>CREATE DATABASE IF NOT EXISTS job_keep</S><S>CREATE DATABASE IF NOT EXISTS job_Skip</S>"
                      "<S>CREATE DATABASE IF NOT EXISTS job_skip</S></T></K></E></ScriptsBefore></JobScripts>"));
  MaintenanceJob{}.handle_upkeep_task(start_request());
  add_job(description("<DatabaseBackupInfo><Databases><Database>listed</Database></Databases>"
                      "<AllNonSystemDatabases>true</AllNonSystemDatabases>"
                      "<ExcludeDatabases><Database>job_skip</Database></ExcludeDatabases></DatabaseBackupInfo>"));
  Job job;
  job.set_job_settings(start_request());
  // The load lists nothing; the run does.
  EXPECT_EQ(job.params.at("Databases"), Map::array({"listed"}));
  EXPECT_EQ(job.params.at("Backups"), Map::array());
  job.expand_all_non_system_databases();
  std::vector<std::string> names;
  for (const Map& name : job.params.at("Databases")) names.push_back(name.get<std::string>());
  auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  EXPECT_TRUE(has("job_keep"));
  EXPECT_TRUE(has("job_Skip"));  // exclusion matches the whole name, case included
  EXPECT_FALSE(has("job_skip"));
  EXPECT_FALSE(has("listed"));
  for (const char* system : {"mysql", "information_schema", "performance_schema"}) EXPECT_FALSE(has(system));
  EXPECT_EQ(job.job_params().at("Backups").size(), names.size());
}

}  // namespace
}  // namespace korvex::test
