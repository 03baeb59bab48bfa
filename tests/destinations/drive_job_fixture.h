// What the backup-job tests of the cloud drives share: one fake drive for the
// whole test program, its roots written into the installation settings before
// the first test, and a backup fixture whose job stores in one drive folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "destinations/destination_driver.h"
#include "dump_task/backup_fixture.h"
#include "engine_hub/db_server.h"
#include "servers/engine_suite.h"
#include "support/fake_drive.h"
#include "support/services.h"

namespace korvex::test {

// Starts one `Fake` for the test program and appends to the settings file
// the lines `settings` makes of it.
template <class Fake>
class FakeDriveEnvironment : public ::testing::Environment {
 public:
  using Settings = std::string (*)(const Fake&);
  explicit FakeDriveEnvironment(Settings settings) : settings_(settings) {}

  void SetUp() override {
    fake_ = std::make_unique<Fake>();
    current = fake_.get();
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << settings_(*fake_);
  }
  void TearDown() override {
    current = nullptr;
    fake_.reset();
  }

  // The running fake.
  static Fake& fake() { return *current; }

 private:
  static inline Fake* current = nullptr;
  Settings settings_;
  std::unique_ptr<Fake> fake_;
};

class DriveJobFixture : public BackupFixture {
 protected:
  // The job's connection: the test services' MariaDB.
  void add_mariadb_connection() {
    add_connection("mysql", service_fact("MARIADB_HOST"), std::stoll(service_fact("MARIADB_PORT")),
                   service_fact("MARIADB_USER"), service_fact("MARIADB_PASSWORD"));
  }

  // Puts the destination on the job: stored in "/Backups/kx job/", kept 7 days.
  void add_drive_destination(long long id, const std::string& name, int type, const std::string& settings,
                             const std::string& access_info) {
    db.add_destination(id, name, type, settings, access_info);
    db.add_job_destination(kJobId, id,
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

  // `database` (120 rows in t1, backed up by the job) loses most rows; the
  // console restore of the job (`server_type` as the console names it)
  // brings them back from the drive.
  void expect_console_restore(const EngineServer& server, const std::string& server_type,
                              const std::string& database) {
    server.admin_sql(database, "DELETE FROM t1 WHERE id > 10");
    Map params{{"job_id", std::to_string(kJobId)}, {"ServerType", server_type}};
    ::testing::internal::CaptureStdout();
    DbServer().restore_from_console(params);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find("The \"" + database + "\" database was restored."), std::string::npos) << lines;
    EXPECT_EQ(server.admin_sql(database, "SELECT COUNT(*) FROM t1"), "120\n");
  }

  // The drive's content host served one download, at a path under `prefix`,
  // and it carried no token.
  static void expect_one_download_without_token(DriveControl& fake, const std::string& prefix) {
    std::vector<DriveRequest> downloads;
    for (const DriveRequest& r : fake.requests()) {
      if (r.listener == "content" && r.path.rfind(prefix, 0) == 0) downloads.push_back(r);
    }
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_FALSE(downloads[0].header("Authorization").has_value());
  }

  // The clean-up of "sales" at 2024-02-07 15:30 UTC, keeping 7 days, over a
  // listing the fake pages by two (`page_by_two` sets that up, and anything
  // else of the fake's): every overdue backup goes, the rest stays.
  void expect_retention_across_pages(const std::function<void()>& page_by_two) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    page_by_two();
    add_job(backup_description({"sales"}, kSendAfterAll));
    BackupJob job;
    job.set_job_settings(start_request());
    job.clock = [] { return std::time_t{1707319800}; };
    DestinationDriver& destination = *job.destinations.at(0).driver;
    store_at(destination, {"sales202301011200.zip", "sales202301021200.zip", "sales202301031200.7z",
                           "sales202301041200.zip", "sales202301051200.zip", "sales202402061200.zip",
                           "crm202301011200.zip", "sales202402071200.zip"});
    job.cleanup_overdue_backups_from_destination(destination, job.destinations.at(0).settings,
                                                 "sales", {"sales202402071200.zip"});
    EXPECT_EQ(listed(destination),
              (std::vector<std::string>{"crm202301011200.zip", "sales202402061200.zip", "sales202402071200.zip"}));
    ::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace korvex::test
