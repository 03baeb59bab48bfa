// A fresh state file per test with a registered agent, one connection and one
// stored job, and the stand-in Korvex Cloud named in the installation settings.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "helper/cipher.h"
#include "helper/oneshot.h"
#include "job/job.h"
#include "state_store/local_db.h"
#include "support/cloud_env.h"
#include "support/fresh_state.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {

// Whether an error text fits what a test expects: the whole text, its start
// when the expectation ends with "...", or its end when it starts with "...".
inline bool fits(const std::string& text, const std::string& expected) {
  if (expected.size() >= 3 && expected.ends_with("...")) return text.starts_with(expected.substr(0, expected.size() - 3));
  if (expected.starts_with("...")) return text.ends_with(expected.substr(3));
  return text == expected;
}

// A job description with the given sections inside its root.
inline std::string description(const std::string& sections, const std::string& root_attributes = "") {
  return "<Job JobType=\"Maintenance\"" + root_attributes + ">" + sections + "</Job>";
}

class JobFixture : public ::testing::Test {
 public:
  static constexpr long long kJobId = 7;
  static constexpr long long kCredentialsId = 31;

  void SetUp() override {
    cloud().reset();
    fresh_state_file(db);
    set_one_shot_limit_for_tests(std::chrono::seconds(30));
    std::filesystem::remove_all(working_dir());
    std::filesystem::create_directories(working_dir());
    db.add_new_agent("agent-key-1", 42, "db-host", "Ann Admin", 1, Map::array(), 0, 2, 10, 3, working_dir());
  }

  static std::string working_dir() { return temp_root() + "work/"; }

  // The job's connection (the store keeps its password in the stored form).
  void add_connection(const std::string& server_type, const Map& host, const Map& port, const Map& user,
                      const std::string& password) {
    db.add_connection(server_type, "tcp", host, port, user, password, 0, nullptr, nullptr, nullptr, nullptr,
                      nullptr, "conn", kCredentialsId);
  }

  // The whole Backup row of a job's backup.
  Map backup_row(const Job& job) {
    for (Map& row : db.get_backups_by_job_id(kJobId)) {
      if (row.at("Id") == job.params.at("BackupId")) return row;
    }
    ADD_FAILURE() << "no Backup row " << job.params.at("BackupId");
    return Map::object();
  }

  void add_job(const std::string& job_info, const Map& credentials_id = kCredentialsId) {
    db.add_job(Map{{"JobId", kJobId}, {"JobName", "Nightly"}, {"JobInfo", job_info}, {"JobCredentialsId", credentials_id}});
  }

  static JobStartRequest start_request(const Map& job_id = kJobId, const Map& message_id = nullptr) {
    JobStartRequest request;
    request.params = Map{{"JobId", job_id}, {"JobBackupType", "FULL"}, {"MessageId", message_id}, {"IsConsoleMode", false}};
    return request;
  }

  // Runs one statement on the state file directly (what LocalDB offers no call for).
  void execute(const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open((app_dir() + "korvex.db").c_str(), &handle);
    ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(handle);
  }

  long long count(const std::string& table) {
    sqlite3* handle = nullptr;
    sqlite3_open((app_dir() + "korvex.db").c_str(), &handle);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(handle, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr);
    sqlite3_step(st);
    long long n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return n;
  }

  // The actions forwarded to the service, in order.
  std::vector<std::string> forwarded_actions() {
    std::vector<std::string> list;
    for (const auto& request : cloud().requests_to("AppendLogRecords")) {
      const Map body = request.json_body();
      for (const auto& record : body.at("BackupLogRecords")) list.push_back(record.at("ActionType").get<std::string>());
    }
    return list;
  }

  // The job reported its end once with `status` and its Backup row is closed,
  // successful exactly for status 1.
  void expect_ended(const Job& job, int status) {
    auto ends = cloud().requests_to("EndJob");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].json_body().at("Status"), status);
    EXPECT_EQ(ends[0].json_body().at("IsSuccess"), status == 1);
    Map row = backup_row(job);
    EXPECT_EQ(row.at("IsSuccess"), status == 1 ? 1 : 0);
    EXPECT_FALSE(row.at("EndTime").is_null());
  }

  LocalDB db;
};

}  // namespace korvex::test
