// The retention clean-up on a real folder destination at a fixed local time
// in a zone with daylight-saving time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "dump_task/backup_fixture.h"

namespace korvex::test {
namespace {

// Seconds since the epoch of a Berlin wall-clock time.
std::time_t local_time(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class RetentionTest : public BackupFixture {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    BackupFixture::SetUp();
    add_connection("mysql", "127.0.0.1", 1, "nobody", "");
    store = temp_root() + "kept/";
    fs::remove_all(store);
    fs::create_directories(store);
    db.add_destination(5, "Kept", 1, "<FolderSettings Path=\"" + store + "\"/>", "<AccessInfo/>");
    db.add_job_destination(kJobId, 5, "<DestinationConfiguration><KeepInfo KeepMonths=\"0\" KeepDays=\"7\"/>"
                           "</DestinationConfiguration>", 0);
    add_job(backup_description({"sales", "crm", "my.db"}, kSendAfterAll));
    job.set_job_settings(start_request());
    job.clock = [] { return local_time(2024, 2, 7, 15, 30); };
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  DestinationParams settings() const { return job.destinations.at(0).settings; }

  // Fills the store with `names`, cleans it for `database` and returns what is left.
  std::vector<std::string> clean(const std::vector<std::string>& names, const DestinationParams& keep,
                                 const std::string& database, const std::vector<std::string>& uploaded = {}) {
    fs::remove_all(store);
    fs::create_directories(store);
    for (const std::string& name : names) write_file(store + name, "x");
    job.cleanup_overdue_backups_from_destination(*job.destinations.at(0).driver, keep, database, uploaded);
    return names_in(store);
  }

  std::string store;
  BackupJob job;
};

TEST_F(RetentionTest, OverdueNamesOfTheDatabaseAreDeletedByTheRulesOfTheRunsType) {
  struct Case {
    const char* what;
    const char* backup_type;
    long long keep_months;
    long long keep_days;
    const char* database;
    std::vector<std::string> names;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"worked example: the boundary minute goes, the next stays; other databases, types and short names stay",
       "FULL", 0, 7, "sales",
       {"sales202401311530.zip", "sales202401311531.zip", "crm202402011200diff.zip", "orders202401011200.zip",
        "sales.zip", "crm202301011200.zip", "sales202401311530.csv", "sales202401311530", "sales202301011200.7z",
        "sales202301011200.sql", "sales202301011200.003.zip", "sales202301011200diff.zip"},
       {"crm202301011200.zip", "crm202402011200diff.zip", "orders202401011200.zip", "sales.zip",
        "sales202301011200diff.zip", "sales202401311530", "sales202401311530.csv", "sales202401311531.zip"}},
      {"a differential run also deletes overdue full backups, never log backups", "DIFFERENTIAL", 0, 7, "crm",
       {"crm202401311530diff.zip", "crm202401311531diff.zip", "crm202401311530.zip", "crm202401311530log.zip"},
       {"crm202401311530log.zip", "crm202401311531diff.zip"}},
      {"a log run deletes overdue log and full backups, never differential ones", "TRANSACTION_LOG", 0, 7, "crm",
       {"crm202401311530log.trn", "crm202401311530.bak", "crm202401311530diff.dif"},
       {"crm202401311530diff.dif"}},
      {"a month is 30 days", "FULL", 1, 0, "sales", {"sales202401081530.zip", "sales202401081531.zip"},
       {"sales202401081531.zip"}},
      {"a period of 0 days deletes nothing", "FULL", 0, 0, "sales", {"sales202001011200.zip"},
       {"sales202001011200.zip"}},
      {"a negative period deletes nothing", "FULL", 1, -40, "sales", {"sales202001011200.zip"},
       {"sales202001011200.zip"}},
      {"a database name with a dot never matches", "FULL", 0, 1, "my.db", {"my.db202001011200.zip"},
       {"my.db202001011200.zip"}},
      {"a stamp that is no date is skipped and the listing goes on", "FULL", 0, 7, "sales",
       {"sales202402301200.zip", "sales2024013115xx.zip", "sales202301011200.zip"},
       {"sales2024013115xx.zip", "sales202402301200.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    job.settings.backup_type = c.backup_type;
    DestinationParams keep = settings();
    keep["KeepMonths"] = c.keep_months;
    keep["KeepDays"] = c.keep_days;
    EXPECT_EQ(clean(c.names, keep, c.database), c.left);
  }
  EXPECT_NE(log_text().find("a stored name without a valid time stamp is skipped - sales202402301200.zip"),
            std::string::npos);
}

TEST_F(RetentionTest, SettingsAsTextNoKeepInfoAndThisRunsUpload) {
  const std::vector<std::string> overdue = {"sales202401011200.zip", "sales202401021200.zip"};
  DestinationParams keep = settings();
  EXPECT_EQ(keep.at("KeepDays"), "7");  // as the configuration writes it
  EXPECT_EQ(clean(overdue, keep, "sales", {"sales202401021200.zip"}),
            std::vector<std::string>{"sales202401021200.zip"});

  keep.erase("KeepDays");
  keep.erase("KeepMonths");
  EXPECT_EQ(clean(overdue, keep, "sales"), overdue);

  keep["KeepMonths"] = "0";
  keep["KeepDays"] = "7 days";
  try {
    clean(overdue, keep, "sales");
    ADD_FAILURE() << "a setting that is no whole number was taken";
  } catch (const Error& e) {
    EXPECT_TRUE(fits(e.what(), "the retention setting KeepDays is not a whole number: ...")) << e.what();
  }
  EXPECT_EQ(names_in(store), overdue);
}

TEST_F(RetentionTest, StampsAreWallClockReadingsAcrossTheDaylightSavingChange) {
  // 31 March 2024 has 23 hours in Berlin: a day after noon of the 30th is noon of the 31st.
  job.clock = [] { return local_time(2024, 3, 31, 12, 0); };
  EXPECT_TRUE(job.is_backup_overdue("202403301200", 1, 0));
  job.clock = [] { return local_time(2024, 3, 31, 11, 59); };
  EXPECT_FALSE(job.is_backup_overdue("202403301200", 1, 0));
  // 27 October has 25 hours.
  job.clock = [] { return local_time(2024, 10, 27, 12, 0); };
  EXPECT_TRUE(job.is_backup_overdue("202410261200", 1, 0));
  job.clock = [] { return local_time(2024, 10, 27, 11, 59); };
  EXPECT_FALSE(job.is_backup_overdue("202410261200", 1, 0));
  // 2024 is a leap year; 29 February 2023 is no date.
  job.clock = [] { return local_time(2024, 3, 1, 0, 0); };
  EXPECT_TRUE(job.is_backup_overdue("202402290000", 1, 0));
  try {
    job.is_backup_overdue("202302291200", 1, 0);
    ADD_FAILURE() << "29 February 2023 was read as a date";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "time data '202302291200' does not match format '%Y%m%d%H%M'");
  }
}

}  // namespace
}  // namespace korvex::test
