// JobLog against a real state file and the stand-in Korvex Cloud: the record
// path, the step records, the backup upload and the reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <pugixml.hpp>
#include <sqlite3.h>

#include "definitions/definitions.h"
#include "helper/oneshot.h"
#include "run_journal/run_journal.h"
#include "state_store/local_db.h"
#include "support/cloud_env.h"
#include "support/test_env.h"

namespace korvex {
namespace {

using test::cloud;
using test::log_text;
using test::Reply;
using test::error_of;

class JobLogTest : public ::testing::Test {
 protected:
  // The old database file goes before the tables are created, so row counts in a test start from
  // zero. Clearing the log matters as well, because tests search the whole of log_text() for a
  // message.
  void SetUp() override {
    cloud().reset();
    std::filesystem::remove(test::app_dir() + "korvex.db");
    test::prepare_app_dir();
    test::clear_log();
    db.create_db_tables_and_update_db_version();
    // Some tests lower this limit to two seconds. Setting it here keeps a lowered value from
    // leaking into the next test.
    set_one_shot_limit_for_tests(std::chrono::seconds(30));
    // The first element, 3, is the job id that backup_row() later searches by. The new row's id
    // and key are kept because the job map carries the first and the upload replies have to quote
    // the second.
    Map opened = db.add_backup(Map::array({3, "FULL", nullptr}));
    backup_id = opened.at("BackupLastRowId").get<long long>();
    backup_key = opened.at("BackupKey").get<std::string>();
  }

  // The map a running job hands to the job log.
  Map job() const {
    // BackupId is the local row id, while BackupRemoteId 501 is the id the cloud knows the backup
    // by; forwarded records must carry the second. CountErrors has to start at 0, since tests
    // compare it with exact totals.
    return Map{{"BackupId", backup_id},     {"AgentKey", "agent-key-1"}, {"IsSilentMode", false},
               {"IsConsoleMode", false},    {"CountErrors", 0},          {"Severity", 2},
               {"BackupRemoteId", 501},     {"JobName", "Nightly"},      {"BackupType", "FULL"},
               {"ClientName", "db-host"},   {"ClientVersion", "1.4.2"},  {"UserFullName", "Ann Admin"}};
  }

  // Sets the record's action and values in the job's map.
  static Map& record(Map& params, const char* action, Map values) {
    // Changes the caller's map and returns that same map, so the call can stand directly inside
    // run_journal(), which writes its results back. Other keys, such as CountErrors or an earlier
    // BackupLogId, stay as the previous run left them.
    params["ActionType"] = action;
    params["LogParams"] = std::move(values);
    return params;
  }
  // Builds an independent map for each call. The result must be put in a variable before it goes
  // to run_journal(), because a temporary cannot bind to the non-const reference that method
  // takes.
  Map record(const char* action, Map values) const {
    Map params = job();
    record(params, action, std::move(values));
    return params;
  }

  // Reads the backup afresh from the database and returns a copy, so call it again after an upload
  // to see new values. It gives an empty Map when job 3 has no row with this id.
  Map backup_row() {
    for (Map& row : db.get_backups_by_job_id(3))
      if (row.at("Id") == backup_id) return row;
    return Map();
  }

  LocalDB db;
  long long backup_id = 0;
  std::string backup_key;
};

// ---- Record path -------------------------------------------------------------

TEST_F(JobLogTest, ForwardedRecordHasTheWireShapeAndIsAcknowledged) {
  JobLog journal;
  Map params = record("Job_BackupDatabaseComplete3", Map{{"Database", "shop"}, {"Size", 1024}});
  // Taken before the record is made, in milliseconds since the epoch, so that the record's own
  // time can be checked against a lower bound further down.
  long long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  Map& out = journal.run_journal(params);
  EXPECT_EQ(&out, &params);
  // JobLog keeps a pointer to the caller's map, not a copy, so the map has to live as long as
  // journal.params is used.
  EXPECT_EQ(journal.params, &params);

  auto sent = cloud().requests_to("AppendLogRecords");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].param("agentKey"), "agent-key-1");
  Map body = sent[0].json_body();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "BackupId");
  // The forwarded BackupId is 501, the remote id, although the map's own BackupId holds the local
  // row id.
  EXPECT_EQ(body.at("BackupId"), 501);
  ASSERT_EQ(body.at("BackupLogRecords").size(), 1u);
  const Map& entry = body.at("BackupLogRecords")[0];
  // The keys are collected in iteration order because their order is part of the wire shape. The
  // expected list is not alphabetical, so this also relies on Map keeping the order of insertion.
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ActionType", "CreatedTime", "Severity", "BackupLogKey",
                                            "BackupLogParamRecords"}));
  EXPECT_EQ(entry.at("ActionType"), "Job_BackupDatabaseComplete3");
  EXPECT_EQ(entry.at("Severity"), 2);
  EXPECT_EQ(entry.at("BackupLogKey"), params.at("BackupLogKey"));
  // Values travel as a list of name and value pairs, and numbers become text: Size goes in as 1024
  // and comes out as "1024". The stored rows further down hold the same text.
  EXPECT_EQ(entry.at("BackupLogParamRecords"),
            Map::parse(R"([{"ParamName":"Database","ParamValue":"shop"},{"ParamName":"Size","ParamValue":"1024"}])"));
  std::smatch m;
  // The text needs a variable of its own: the match results point into it and are read after the
  // match, which a temporary string would not survive.
  std::string created = entry.at("CreatedTime").get<std::string>();
  ASSERT_TRUE(std::regex_match(created, m, std::regex(R"(/Date\((\d+)\)/)"))) << created;
  EXPECT_GE(std::stoll(m[1]), before);

  EXPECT_TRUE(std::regex_match(params.at("BackupLogKey").get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(params.at("BackupLogParamRecords"), entry.at("BackupLogParamRecords"));
  EXPECT_EQ(params.at("CountErrors"), 0);
  auto rows = db.get_backup_logs(backup_id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("Id"), params.at("BackupLogId"));
  EXPECT_EQ(rows[0].at("BackupLogKey"), params.at("BackupLogKey"));
  // Once the cloud accepts a record, its row takes the backup's remote id 501 and IsForced becomes
  // 1. A record that was not accepted keeps IsForced at 0, as the later tests check.
  EXPECT_EQ(rows[0].at("RemoteId"), 501);
  EXPECT_EQ(rows[0].at("IsForced"), 1);
  auto stored = db.get_backup_log_params(rows[0].at("Id"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].at("ParamName"), "Size");
  EXPECT_EQ(stored[1].at("ParamValue"), "1024");
}

TEST_F(JobLogTest, BytesThatAreNotUtf8AreForwardedAsReplacementCharacters) {
  // A folder name in a legacy encoding must not make the forward fail.
  JobLog journal;
  // The byte E9 followed by a slash is not a valid UTF-8 sequence and turns into U+FFFD. The byte
  // 01 is valid UTF-8, though a control character, so it must pass through unchanged. Both cases
  // sit in one record to show that only the broken byte is replaced.
  Map params = record("Job_BackupFolder2", Map{{"Folder", "/srv/caf\xE9/"}, {"Path", "/work/\x01"}});
  journal.run_journal(params);
  auto sent = cloud().requests_to("AppendLogRecords");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body().at("BackupLogRecords")[0].at("BackupLogParamRecords"),
            Map::parse(R"([{"ParamName":"Folder","ParamValue":"/srv/caf\ufffd/"},)"
                       R"({"ParamName":"Path","ParamValue":"/work/\u0001"}])"));
  EXPECT_EQ(params.at("CountErrors"), 0);
  EXPECT_EQ(db.get_backup_logs(backup_id).back().at("IsForced"), 1);
}

TEST_F(JobLogTest, ForwardOnlyWhenNotSilentAndTheBackupHasItsRemoteId) {
  struct Case {
    const char* name;
    // Held as a Map rather than a bool so that a case can also carry null, which has to behave
    // like false.
    Map silent;
    bool remote_id;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"silent", true, true, false},
      {"start not yet accepted", false, false, false},
      {"silent unset counts as not silent", nullptr, true, true},
      {"ordinary", false, true, true},
  };
  for (const auto& c : cases) {
    // Requests are cleared for each case, so the count below belongs to this case alone. The
    // database is not cleared, which is why the row is read with back(), the newest record.
    cloud().clear_requests();
    JobLog journal;
    Map params = job();
    params["IsSilentMode"] = c.silent;
    // The key is removed, not set to null: a backup whose start has not been accepted has no
    // remote id in its map at all. The record must still be stored locally, only with IsForced 0.
    if (!c.remote_id) params.erase("BackupRemoteId");
    journal.run_journal(record(params, "Cln_CleanupJob1", Map{{"JobName", "Nightly"}}));
    EXPECT_EQ(cloud().requests_to("AppendLogRecords").size(), c.forwarded ? 1u : 0u) << c.name;
    Map last = db.get_backup_logs(backup_id).back();
    EXPECT_EQ(last.at("IsForced"), c.forwarded ? 1 : 0) << c.name;
  }
}

TEST_F(JobLogTest, FailedForwardIsCountedAndNeverRaised) {
  struct Case {
    const char* name;
    Reply reply;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"refused", Reply::failure("backup is closed"), "sending logs to a remote server has failed - backup is closed"},
      {"server error", Reply::with_status(500, "oops"), "Status code - 500"},
      {"not json", Reply::not_json(), "sending logs to a remote server has failed - request to a remote server"},
      {"connection dropped", Reply::closed(), "sending logs to a remote server has failed - request to a remote server"},
      {"too slow", Reply::delayed(std::chrono::milliseconds(6000)), "Timeout exception!"},
  };
  // The limit must lie below the 6000 ms delay of the last case, so that the call is cut off at
  // about two seconds and reported as a timeout.
  set_one_shot_limit_for_tests(std::chrono::milliseconds(2000));
  long long count = 0;
  JobLog journal;
  // One map goes through all the cases, so CountErrors adds up from 1 to 5. The call without an
  // agent key then reuses the last action and values and brings it to 6.
  Map params = job();
  for (const auto& c : cases) {
    cloud().script("AppendLogRecords", c.reply);
    record(params, "Job_RunError1", Map{{"Error", c.name}});
    EXPECT_NO_THROW(journal.run_journal(params)) << c.name;
    EXPECT_EQ(params.at("CountErrors"), ++count) << c.name;
    // The failure costs only the forward: the row has been stored already and stays, with IsForced
    // 0.
    EXPECT_EQ(db.get_backup_logs(backup_id).back().at("IsForced"), 0) << c.name;
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << c.name << "\n" << log_text();
  }
  // A map without the agent key fails the forward only.
  params.erase("AgentKey");
  EXPECT_NO_THROW(journal.run_journal(params));
  EXPECT_EQ(params.at("CountErrors"), count + 1);
}

TEST_F(JobLogTest, BadRecordsFailWithoutHalfStoredRows) {
  JobLog journal;
  struct Case {
    const char* name;
    Map params;
    // The number of rows after this case and all earlier ones, since the cases share one database.
    // The first three fail before the store step and leave 0; the last two fail while the request
    // body is built, after their rows are written, giving 1 and then 2.
    size_t rows_after;
    std::string error;
  };
  Map nested = record("Job_RunError1", Map{{"Error", "x"}});
  nested["LogParams"]["Extra"] = Map::array({1});
  Map no_backup = record("Job_RunError1", Map{{"Error", "x"}});
  no_backup.erase("BackupId");
  Map not_a_map = record("Job_RunError1", Map::array({"x"}));
  // Body errors come after the store step and are not counted.
  Map bad_remote = record("Job_RunError1", Map{{"Error", "x"}});
  bad_remote["BackupRemoteId"] = "not a number";
  Map no_console = record("Job_RunError1", Map{{"Error", "x"}});
  no_console.erase("IsConsoleMode");
  const std::vector<Case> cases = {
      {"nested value", nested, 0, "the log value Extra is neither text, number, boolean nor none"},
      {"no backup id", no_backup, 0, "missing key: BackupId"},
      {"values not a map", not_a_map, 0, "LogParams is not a map: a array"},
      {"remote id not a number", bad_remote, 1, "invalid literal for a whole number: 'not a number'"},
      {"console switch missing", no_console, 2, "missing key: IsConsoleMode"},
  };
  // Each case is copied because run_journal() needs a map it can change, and the table is const.
  // CountErrors is then read from that same copy.
  for (auto c : cases) {
    EXPECT_EQ(error_of([&] { journal.run_journal(c.params); }), c.error) << c.name;
    EXPECT_EQ(db.get_backup_logs(backup_id).size(), c.rows_after) << c.name;
    EXPECT_EQ(c.params.at("CountErrors"), 0) << c.name;
  }
  // No value row outlives its record.
  for (const Map& row : db.get_backup_logs(backup_id)) EXPECT_EQ(db.get_backup_log_params(row.at("Id")).size(), 1u);
}

TEST_F(JobLogTest, KeysInValuesAreMaskedBeforeTheyAreStoredOrForwarded) {
  JobLog journal;
  Map params = record("Job_RunError1",
                      Map{{"Error", "GET https://h/rest/X?agentKey=agent-secret-1&secretKey=account-secret-2 failed"}});
  journal.run_journal(params);
  // Only the values of the two keys are replaced. The parameter names and the rest of the address
  // stay, so the message can still be used to find the failing call.
  const std::string masked = "GET https://h/rest/X?agentKey=***&secretKey=*** failed";
  const auto rows = db.get_backup_logs(backup_id);
  ASSERT_EQ(rows.size(), 1u);
  const auto values = db.get_backup_log_params(rows[0].at("Id"));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].at("ParamValue"), masked);
  auto sent = cloud().requests_to("AppendLogRecords");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body().at("BackupLogRecords")[0].at("BackupLogParamRecords")[0].at("ParamValue"), masked);
  // Both keys in the message contain "secret-", so one search covers them both. It runs over the
  // raw request body and then over the XML document built from the stored rows, the two ways in
  // which a value leaves the machine.
  EXPECT_EQ(sent[0].body.find("secret-"), std::string::npos);
  EXPECT_EQ(journal.get_unsent_backup_log_records(backup_id)->find("secret-"), std::string::npos);
}

TEST_F(JobLogTest, RecordAndValuesAreStoredTogetherOrNotAtAll) {
  // The value rows cannot be written: the record's own row must not stay.
  sqlite3* raw = nullptr;
  // A second connection to the same file adds the trigger. Triggers are part of the stored schema,
  // so it also applies to inserts made through JobLog's own connection. ABORT undoes only the
  // failing insert, so the record's row disappears only if both inserts share a transaction that
  // is rolled back.
  ASSERT_EQ(sqlite3_open((test::app_dir() + "korvex.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse_values BEFORE INSERT ON BackupLogParam "
                         "BEGIN SELECT RAISE(ABORT, 'values refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  JobLog journal;
  Map params = record("Job_RunError1", Map{{"Error", "x"}});
  EXPECT_EQ(error_of([&] { journal.run_journal(params); }), "values refused");
  EXPECT_TRUE(db.get_backup_logs(backup_id).empty());
  // The map gets the new row's id only after a successful store, and forwarding comes later still,
  // so a failed store leaves no id in the map and sends nothing.
  EXPECT_FALSE(params.contains("BackupLogId"));
  EXPECT_TRUE(cloud().requests_to("AppendLogRecords").empty());
  // A record without values needs no value row.
  journal.run_journal(record(params, "Job_RunError1", Map::object()));
  EXPECT_EQ(db.get_backup_logs(backup_id).size(), 1u);
}

TEST_F(JobLogTest, SameMapTwiceMakesTwoRecordsAndKeepsTheLast) {
  JobLog journal;
  Map params = job();
  // Silent mode keeps the cloud out of this test, which is only about the rows and the map.
  params["IsSilentMode"] = true;
  journal.run_journal(record(params, "Job_RunError1", Map::object()));
  journal.run_journal(record(params, "Job_RunError1", Map::object()));
  auto rows = db.get_backup_logs(backup_id);
  ASSERT_EQ(rows.size(), 2u);
  // Every run makes a new BackupLogKey even when the map still holds the one from the run before.
  // Without that, a reply that names records by key could not tell the two rows apart.
  EXPECT_NE(rows[0].at("BackupLogKey"), rows[1].at("BackupLogKey"));
  EXPECT_EQ(params.at("BackupLogId"), rows[1].at("Id"));
  // An empty set of values gives an empty list, not null and not the list of an earlier record.
  EXPECT_EQ(params.at("BackupLogParamRecords"), Map::array());
}

TEST_F(JobLogTest, ConsoleModeEchoesTheRenderedTemplateInGreen) {
  JobLog journal;
  Map params = job();
  params["IsSilentMode"] = true;
  testing::internal::CaptureStdout();
  journal.run_journal(record(params, "Job_RunError1", Map{{"Error", "disk full"}}));
  // Checked first with the console switch off, so the output expected below can only come from
  // turning it on. Silent mode is on in both halves and does not suppress the echo.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  params["IsConsoleMode"] = true;
  testing::internal::CaptureStdout();
  journal.run_journal(record(params, "Job_RunError1", Map{{"Error", "disk full"}}));
  journal.run_journal(record(params, "Dst_SendFilesToDestinationProgress",
                             Map{{"ProgressUpload", "100"}, {"Speed", "1.500MB"}}));
  // The values are placed in the text belonging to the action: Error "disk full" becomes "Job
  // execution error: disk full". Each line opens with the terminal code for bright green and
  // closes with the reset code, so the colour does not run on into later output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[92mJob execution error: disk full\x1b[0m\n"
            "\x1b[92mUploaded 100 % (average speed = 1.500MB)\x1b[0m\n");
}

// ---- Step records ------------------------------------------------------------

TEST_F(JobLogTest, StepRecordsStoreTheirKeyAndValuesInOrder) {
  using Step = std::function<void(JobLog&, Map&)>;
  struct Case {
    const char* action;
    Step step;
    std::vector<std::pair<std::string, Map>> values;
  };
  // Each entry pairs one step method with the action and values it must store. Sizes are turned
  // into text with decimal units: Size 1000000 becomes "1.000MB" and ArchiveSize 1 becomes
  // "0.001KB". Destination numbers become names, so 1 is stored as "Folder". A null
  // CompressionMethod stays null in the database record, but the folder record replaces it with
  // "Zip".
  const std::vector<Case> cases = {
      {"Job_Start5", [](JobLog& j, Map& p) { j.start_backup_log(p); },
       {{"BackupType", "FULL"}, {"JobName", "Nightly"}, {"ClientName", "db-host"}, {"ClientVersion", "1.4.2"},
        {"UserFullName", "Ann Admin"}}},
      {"Job_JobWorkingFolders4", [](JobLog& j, Map& p) { j.working_folders_log(p); },
       {{"BackupFolder", "/work/"}, {"BackupDriveFreeSpace", "0.000KB"}, {"TempFolder", "/work/"},
        {"TempDriveFreeSpace", "0.000KB"}}},
      {"Job_BackupDatabaseComplete3", [](JobLog& j, Map& p) { j.backup_complete_log(p, "shop", "shop202401010000"); },
       {{"Database", "shop"}, {"Backup", "shop202401010000"}, {"Size", "1.000MB"}}},
      {"Job_CompressDatabaseBackup3", [](JobLog& j, Map& p) { j.compress_backup_log(p, "shop.sql"); },
       {{"Backup", "shop.sql"}, {"ArchiveEngine", nullptr}, {"ArchiveEncryption", "AES256"}}},
      {"Job_CompressDatabaseBackupCompleted2", [](JobLog& j, Map& p) { j.compress_backup_complete_log(p, "shop"); },
       {{"Database", "shop"}, {"Volumes", "0.001KB"}}},
      {"Dst_OpenConnection2", [](JobLog& j, Map& p) { j.open_destination_connection_log(p, "/dst/", 8); },
       {{"Destination", "Azure Blob"}, {"Configuration", "/dst/"}}},
      {"Dst_SendFilesToDestination3",
       [](JobLog& j, Map& p) { j.send_files_to_destination_log("shop.zip", p, "/dst/", 3); },
       {{"ObjectName", "shop.zip"}, {"Destination", "Amazon S3"}, {"Configuration", "/dst/"}}},
      {"Dst_SendFilesToDestinationProgress",
       [](JobLog& j, Map& p) { j.progress_send_files_to_destination_log(p, "100", "1.500MB"); },
       {{"ProgressUpload", "100"}, {"Speed", "1.500MB"}}},
      {"Dst_CloseConnection2", [](JobLog& j, Map& p) { j.close_connection_destination_log(p, "/dst/", 1); },
       {{"Destination", "Folder"}, {"Configuration", "/dst/"}}},
      {"Cln_CleanupJob1", [](JobLog& j, Map& p) { j.cleanup_run_journal(p); }, {{"JobName", "Nightly"}}},
      {"Job_FinishedWithErrors1", [](JobLog& j, Map& p) { j.job_finished_with_error_log(p); },
       {{"JobName", "Nightly"}}},
      {"Job_RunError1", [](JobLog& j, Map& p) { j.send_error_log(p, ""); }, {{"Error", ""}}},
      {"Job_BackupFolder2", [](JobLog& j, Map& p) { j.folder_backup_log(p, "/etc/"); },
       {{"Folder", "/etc/"}, {"Path", "/work/"}}},
      {"Job_CompressFolderBackup2", [](JobLog& j, Map& p) { j.compress_folder_backup_log(p); },
       {{"ArchiveEngine", "Zip"}, {"Path", "/work/"}}},
      {"Job_MaintenanceStart4", [](JobLog& j, Map& p) { j.start_upkeep_task_log(p); },
       {{"JobName", "Nightly"}, {"ClientName", "db-host"}, {"ClientVersion", "1.4.2"}, {"UserFullName", "Ann Admin"}}},
  };
  JobLog journal;
  // All steps share this map, as in a running job. Each step has to replace the action and values
  // of the one before it, or the comparison below would find leftovers.
  Map params = job();
  params["IsSilentMode"] = true;
  params["TempFolder"] = "/work/";
  params["PathToBackup"] = "/work/";
  params["FreeFolderSpace"] = 0;
  params["Size"] = 1000000;
  params["ArchiveSize"] = 1;
  params["CompressionMethod"] = nullptr;
  params["EncryptionMethod"] = "AES256";
  for (const auto& c : cases) {
    c.step(journal, params);
    EXPECT_EQ(params.at("ActionType"), c.action);
    Map row = db.get_backup_logs(backup_id).back();
    EXPECT_EQ(row.at("ActionType"), c.action);
    EXPECT_EQ(row.at("Severity"), 2) << c.action;
    std::vector<std::pair<std::string, Map>> got;
    // The pairs are gathered in the order the rows come back, so the comparison fails if a value
    // is missing, extra or in another position. Values are kept as Map so that a stored null
    // differs from the text "null".
    for (const Map& v : db.get_backup_log_params(row.at("Id")))
      got.emplace_back(v.at("ParamName").get<std::string>(), v.at("ParamValue"));
    std::vector<std::pair<std::string, Map>> expected;
    for (const auto& [name, value] : c.values) expected.emplace_back(name, value);
    EXPECT_EQ(got, expected) << c.action;
  }
  // With one row per entry in the table, this shows that no step wrote a second record or skipped
  // its own.
  EXPECT_EQ(db.get_backup_logs(backup_id).size(), cases.size());
}

TEST_F(JobLogTest, FolderArchiveRecordNamesTheJobsOwnArchiver) {
  JobLog journal;
  Map params = job();
  params["IsSilentMode"] = true;
  params["PathToBackup"] = "/work/";
  params["CompressionMethod"] = "M7Zip";
  journal.compress_folder_backup_log(params);
  EXPECT_EQ(params.at("LogParams"), (Map{{"ArchiveEngine", "M7Zip"}, {"Path", "/work/"}}));
  // With the key gone altogether, the method falls back to "Zip" rather than failing or repeating
  // the archiver of the previous call.
  params.erase("CompressionMethod");
  journal.compress_folder_backup_log(params);
  EXPECT_EQ(params.at("LogParams"), (Map{{"ArchiveEngine", "Zip"}, {"Path", "/work/"}}));
}

TEST_F(JobLogTest, StepRecordFailuresStoreNothing) {
  JobLog journal;
  Map params = job();
  params["IsSilentMode"] = true;
  // A negative size makes the step that formats it fail. ArchiveSize is left out of the map for
  // the same purpose in a later step.
  params["Size"] = -1;
  Map earlier = Map{{"JobName", "Nightly"}};
  // This successful record gives LogParams a known value, so the checks below can tell whether a
  // failing step touched it.
  journal.cleanup_run_journal(params);
  ASSERT_EQ(params.at("LogParams"), earlier);

  EXPECT_EQ(error_of([&] { journal.open_destination_connection_log(params, "/dst/", 11); }),
            "DESTINATIONS_NAMES has no key '11'");
  // A step sets ActionType before it works out its values. When the lookup of destination 11
  // fails, the map therefore holds the new action beside the earlier record's values, and nothing
  // has been stored.
  EXPECT_EQ(params.at("ActionType"), "Dst_OpenConnection2");
  EXPECT_EQ(params.at("LogParams"), earlier);
  EXPECT_EQ(error_of([&] { journal.backup_complete_log(params, "shop", "shop1"); }),
            "File size can not be less the zero");
  EXPECT_EQ(error_of([&] { journal.compress_backup_complete_log(params, "shop"); }), "missing key: ArchiveSize");
  EXPECT_EQ(db.get_backup_logs(backup_id).size(), 1u);
  // The earlier record's values are its own.
  EXPECT_EQ(db.get_backup_log_params(db.get_backup_logs(backup_id)[0].at("Id")).size(), 1u);
}

// ---- Backup document, upload and reply -----------------------------------------

class BackupUploadTest : public JobLogTest {
 public:
  // May be called again inside a test to begin with a new backup. That overwrites backup_key and
  // object_key but appends to log_keys, so indexes 0 and 1 then still refer to the first call.
  void SetUp() override {
    JobLogTest::SetUp();
    Map params = job();
    params.update(Map{{"ObjectType", 1}, {"ObjectName", "shop"}, {"BackupAt", 1700000000999LL}, {"IsSuccess", true},
                      {"Status", 1}, {"BackupObjectResultKey", "result-key-1"}, {"FullObjectName", "shop.zip"},
                      {"Size", 2048}, {"ArchiveSize", 512}});
    db.add_backup_object_result(params);
    Map object = db.add_backup_object(params, 4, "/dst/");
    object_key = object.at("BackupObjectKey").get<std::string>();
    db.add_backup_object_file(object.at("BackupObjectId"), "shop.zip");
    db.add_backup_object_file(object.at("BackupObjectId"), "shop.z01");
    JobLog journal;
    // Without silent mode the two records would be forwarded at once and marked with IsForced 1.
    // The upload tests need them undelivered.
    params["IsSilentMode"] = true;
    journal.start_backup_log(params);
    log_keys.push_back(params.at("BackupLogKey").get<std::string>());
    // The text gathers what is awkward in an XML attribute: a control character, angle brackets,
    // an ampersand, quotes and a line break.
    journal.send_error_log(params, "dump failed: \x01 <bad> & \"odd\"\n");
    log_keys.push_back(params.at("BackupLogKey").get<std::string>());
  }

  // Wraps the given elements in a reply for the current backup. The key has to be the one in the
  // local row, since the reply is matched by it; 9001 is the remote id that row should receive.
  std::string reply(const std::string& inner) const {
    return "<BackupResponse BackupId=\"9001\" BackupKey=\"" + backup_key + "\">" + inner + "</BackupResponse>";
  }

  std::string object_key;
  std::vector<std::string> log_keys;
};

TEST_F(BackupUploadTest, DocumentOfAStoredBackupReadsBackThroughAnXmlParser) {
  JobLog journal;
  std::optional<std::string> text = journal.get_unsent_backup_log_records(backup_id);
  ASSERT_TRUE(text);
  // Reading the document with a parser checks its meaning and not its exact spelling, so escaping
  // and layout may change as long as the values come back the same.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text->c_str())) << *text;
  pugi::xml_node root = doc.child("Backup");
  EXPECT_EQ(root.attribute("BackupId").as_llong(), backup_id);
  EXPECT_STREQ(root.attribute("BackupKey").value(), backup_key.c_str());
  // The backup was opened with the type "FULL", but the document carries it as "1". Columns
  // without a value are written as the word "None" instead of being left out.
  EXPECT_STREQ(root.attribute("BackupType").value(), "1");
  EXPECT_STREQ(root.attribute("MessageId").value(), "None");
  EXPECT_STREQ(root.attribute("JobCredentialsId").value(), "None");
  EXPECT_STREQ(root.attribute("Mode").value(), "1");
  pugi::xml_node object = root.child("BackupObjectRecords").child("Record");
  EXPECT_STREQ(object.attribute("BackupObjectKey").value(), object_key.c_str());
  EXPECT_EQ(std::distance(object.child("BackupObjectFileRecords").children().begin(),
                          object.child("BackupObjectFileRecords").children().end()),
            2);
  EXPECT_STREQ(root.child("BackupObjectResultRecords").child("Record").attribute("BackupObjectResultKey").value(),
               "result-key-1");
  pugi::xml_node error = root.child("BackupLogRecords").last_child();
  EXPECT_STREQ(error.attribute("BackupLogKey").value(), log_keys[1].c_str());
  // XML 1.0 has no way to write the character 01, so it is replaced by U+FFFD, the bytes EF BF BD.
  // The line break survives only if it is written as a character reference, because a parser turns
  // a raw one inside an attribute into a space.
  EXPECT_STREQ(error.child("BackupLogParamRecords").child("Record").attribute("ParamValue").value(),
               "dump failed: \xEF\xBF\xBD <bad> & \"odd\"\n");
  // An id with no backup row gives an empty optional, which the upload takes as nothing to send.
  EXPECT_FALSE(journal.get_unsent_backup_log_records(backup_id + 100).has_value());
}

TEST_F(BackupUploadTest, ReplyIdsAreStoredAndForeignContainersSkipped) {
  // Only direct children of a container with the exact name and no namespace count. So 71, 61 and
  // 81 are applied, while 99 lies one level too deep, 72 and 73 belong to another namespace, 74
  // differs in letter case and 75 has an unknown container. The last, empty container must do no
  // harm.
  cloud().script("UploadJobBackupX",
                 Reply::envelope(reply(
                     "<BackupLogResponses><Item BackupLogId=\"71\" BackupLogKey=\"" + log_keys[0] +
                     "\"/></BackupLogResponses>"
                     "<BackupObjectResultResponses><R BackupObjectResultId=\"61\" BackupObjectResultKey=\"result-key-1\"/>"
                     "</BackupObjectResultResponses>"
                     "<BackupObjectResponses><O BackupObjectId=\"81\" BackupObjectKey=\"" + object_key +
                     "\"><Deeper BackupObjectId=\"99\" BackupObjectKey=\"" + object_key + "\"/></O></BackupObjectResponses>"
                     "<x:BackupLogResponses xmlns:x=\"urn:other\"><I BackupLogId=\"72\" BackupLogKey=\"" + log_keys[1] +
                     "\"/></x:BackupLogResponses>"
                     "<BackupLogResponses xmlns=\"urn:other\"><I BackupLogId=\"73\" BackupLogKey=\"" + log_keys[1] +
                     "\"/></BackupLogResponses>"
                     "<backuplogresponses><I BackupLogId=\"74\" BackupLogKey=\"" + log_keys[1] + "\"/></backuplogresponses>"
                     "<Unknown><I BackupLogId=\"75\" BackupLogKey=\"" + log_keys[1] + "\"/></Unknown>"
                     "<BackupObjectResponses/>")));
  JobLog journal;
  EXPECT_TRUE(journal.push_unsent_logs_to_server(backup_id, "agent-key-1"));

  auto sent = cloud().requests_to("UploadJobBackupX");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param("agentKey"), "agent-key-1");
  Map body = sent[0].json_body();
  // The JSON body has a single field, and the whole XML document travels inside it as text.
  ASSERT_EQ(body.size(), 1u);
  pugi::xml_document uploaded;
  EXPECT_TRUE(uploaded.load_string(body.at("backupRecord").get<std::string>().c_str()));

  Map backup = backup_row();
  EXPECT_EQ(backup.at("RemoteId"), 9001);
  EXPECT_EQ(backup.at("IsSent"), 1);
  EXPECT_EQ(db.get_backup_object_results(backup_id)[0].at("RemoteId"), 61);
  // The object takes 81 from its own element, not 99 from the nested one that repeats its key. The
  // same id is passed on to both of its files, which the reply does not mention.
  EXPECT_EQ(db.get_backup_objects(backup_id)[0].at("RemoteId"), 81);
  for (const Map& file : db.get_backup_object_files(db.get_backup_objects(backup_id)[0].at("Id")))
    EXPECT_EQ(file.at("OutId"), "81");  // a text column: the reply's text as is
  auto logs = db.get_backup_logs(backup_id);
  EXPECT_EQ(logs[0].at("RemoteId"), 71);
  EXPECT_EQ(logs[0].at("IsForced"), 1);
  // Not named in a plain container: acknowledged with the backup's id.
  EXPECT_EQ(logs[1].at("RemoteId"), 9001);
  EXPECT_EQ(logs[1].at("IsForced"), 1);
}

TEST_F(BackupUploadTest, AnAcceptedBackupIsNeverListedForUploadAgain) {
  // However little the reply names, an accepted document leaves nothing of
  // the backup undelivered.
  struct Case {
    const char* name;
    std::function<Reply(const BackupUploadTest&)> reply;
  };
  const std::vector<Case> cases = {
      {"reply names only the backup", [](const BackupUploadTest& t) { return Reply::envelope(t.reply("")); }},
      {"reply without data", [](const BackupUploadTest&) { return Reply::envelope(nullptr); }},
      {"reply with empty text", [](const BackupUploadTest&) { return Reply::envelope(""); }},
  };
  for (const auto& c : cases) {
    // Every case needs a backup that has not been uploaded, so the database is built anew each
    // time.
    SetUp();
    // Two of the replies carry no id at all, so the backup gets its remote id beforehand. It is
    // also ended, which puts it in the state of a finished backup waiting for its upload.
    db.update_backup_remote_id(backup_id, 501);
    db.end_backup(backup_id, true);
    cloud().script("UploadJobBackupX", c.reply(*this));
    JobLog journal;
    EXPECT_TRUE(journal.push_unsent_logs_to_server(backup_id, "agent-key-1")) << c.name;
    for (const Map& row : db.get_unsent_backup_logs())
      EXPECT_NE(row.at("Id"), backup_id) << c.name << ": listed again";
    for (const Map& log : db.get_backup_logs(backup_id)) {
      EXPECT_EQ(log.at("IsForced"), 1) << c.name;
      // Only the presence of an id is checked, because the replies differ in whether they name
      // one.
      EXPECT_FALSE(log.at("RemoteId").is_null()) << c.name;
    }
  }
}

TEST_F(BackupUploadTest, RefusedOrBrokenUploadsChangeNothing) {
  JobLog journal;
  // No backup row: nothing is sent.
  EXPECT_FALSE(journal.push_unsent_logs_to_server(backup_id + 100, "agent-key-1"));
  EXPECT_TRUE(cloud().requests_to("UploadJobBackupX").empty());

  cloud().script("UploadJobBackupX", Reply::failure("document refused"));
  // A refusal or a timeout is an expected outcome: the method returns false and writes the reason
  // to the log. A reply that arrives but cannot be read raises an error instead, as the later
  // steps show.
  EXPECT_FALSE(journal.push_unsent_logs_to_server(backup_id, "agent-key-1"));
  EXPECT_NE(log_text().find("a try to send a backup log failed: document refused"), std::string::npos);

  set_one_shot_limit_for_tests(std::chrono::milliseconds(2000));
  cloud().script("UploadJobBackupX", Reply::delayed(std::chrono::milliseconds(6000)));
  EXPECT_FALSE(journal.push_unsent_logs_to_server(backup_id, "agent-key-1"));
  EXPECT_NE(log_text().find("Timeout exception!"), std::string::npos);
  // The normal limit comes back before the next uploads, so that those fail because of their
  // content and not because of time.
  set_one_shot_limit_for_tests(std::chrono::seconds(30));

  // A reply that breaks half-way is applied not at all.
  cloud().script("UploadJobBackupX",
                 Reply::envelope(reply("<BackupObjectResultResponses><R BackupObjectResultId=\"61\" "
                                       "BackupObjectResultKey=\"result-key-1\"/><R BackupObjectResultId=\"62\"/>"
                                       "</BackupObjectResultResponses>")));
  // The first R is complete and names 61 for a result that exists; the second lacks its key. The
  // error must leave even the first unapplied, so an id may not be stored for good before the
  // whole reply has been read.
  EXPECT_EQ(error_of([&] { journal.push_unsent_logs_to_server(backup_id, "agent-key-1"); }),
            "backup reply: the element R has no attribute BackupObjectResultKey");
  cloud().script("UploadJobBackupX", Reply::envelope("<BackupResponse BackupId=\"9001\"/>"));
  EXPECT_EQ(error_of([&] { journal.push_unsent_logs_to_server(backup_id, "agent-key-1"); }),
            "backup reply: the element BackupResponse has no attribute BackupKey");
  cloud().script("UploadJobBackupX", Reply::envelope("<BackupResponse BackupId=\"9001\" BackupKey=\"x\">"));
  // The element is never closed. The reply is 46 characters long, and offset 45 is the last of
  // them, the closing angle bracket, where the parser ran out of text.
  EXPECT_EQ(error_of([&] { journal.push_unsent_logs_to_server(backup_id, "agent-key-1"); }),
            "backup reply is not well-formed XML: Start-end tags mismatch at offset 45");

  // Looks at the backup, its result and its log records after all the failed attempts together.
  // Everything must still count as undelivered, so that a later upload can send it again.
  Map backup = backup_row();
  EXPECT_TRUE(backup.at("RemoteId").is_null());
  EXPECT_EQ(backup.at("IsSent"), 0);
  EXPECT_TRUE(db.get_backup_object_results(backup_id)[0].at("RemoteId") != 61);
  for (const Map& log : db.get_backup_logs(backup_id)) EXPECT_EQ(log.at("IsForced"), 0);
}

TEST_F(BackupUploadTest, ReplyEntitiesAreNotExpandedAndEmptyDataIsNoReply) {
  JobLog journal;
  // An entity the document defines is not expanded into an attribute value.
  std::string hostile = "<!DOCTYPE r [<!ENTITY k \"" + backup_key + "\">]><r BackupId=\"5\" BackupKey=\"&k;\"/>";
  EXPECT_EQ(error_of([&] { journal.update_backup_remote_id(hostile); }),
            "backup reply refused: document type declarations are not accepted");
  EXPECT_TRUE(backup_row().at("RemoteId").is_null());

  // The reply is Unicode text already, whatever its declaration names.
  journal.update_backup_remote_id("<?xml version=\"1.0\" encoding=\"utf-16\"?>" + reply(""));
  EXPECT_EQ(backup_row().at("RemoteId"), 9001);
  EXPECT_NO_THROW(journal.update_backup_remote_id(nullptr));
  EXPECT_NO_THROW(journal.update_backup_remote_id(""));
  // Null and empty text pass as no reply, but a value of another type is an error, and the message
  // quotes it to show what arrived.
  EXPECT_EQ(error_of([&] { journal.update_backup_remote_id(42); }), "the upload reply is not a text: 42");
}

}  // namespace
}  // namespace korvex
