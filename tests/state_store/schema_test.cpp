// The file format, the version step and the upgrade of older files.
#include <fstream>
#include <regex>
#include <sstream>

#include "definitions/definitions.h"
#include "helper/process.h"
#include "state_store/internal.h"
#include "state_store/store_fixture.h"

namespace korvex::test {
namespace {

using state_store_detail::schema_steps;

// Columns (pragma table_info) and indexes (pragma index_list / index_xinfo) of
// every table, as text.
std::string describe_schema(LocalDB& db) {
  LocalDBProbe p(db);
  std::ostringstream out;
  for (const Map& t : p.fetchall(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    const std::string table = t["name"];
    out << "table " << table << "\n";
    for (const Map& c : p.fetchall("PRAGMA table_info(" + table + ")"))
      out << "  column " << c["cid"] << " " << c["name"].get<std::string>() << " | " << c["type"].get<std::string>()
          << " | notnull=" << c["notnull"] << " | default="
          << (c["dflt_value"].is_null() ? "-" : c["dflt_value"].get<std::string>()) << " | pk=" << c["pk"] << "\n";
    for (const Map& i : p.fetchall("SELECT name, \"unique\", origin, partial FROM pragma_index_list('" + table +
                                   "') ORDER BY name")) {
      const std::string index = i["name"];
      out << "  index " << index << " unique=" << i["unique"] << " origin=" << i["origin"].get<std::string>() << " (";
      bool first = true;
      for (const Map& k : p.fetchall("SELECT name, \"desc\" FROM pragma_index_xinfo('" + index + "') WHERE key = 1")) {
        out << (first ? "" : ", ") << k["name"].get<std::string>() << (k["desc"] == 1 ? " DESC" : " ASC");
        first = false;
      }
      out << ")\n";
    }
  }
  return out.str();
}

using Schema = StoreTest;

TEST_F(Schema, NewFileMatchesTheGoldenDescription) {
  std::ifstream in(std::string(STATE_STORE_FIXTURES) + "/schema.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  ASSERT_FALSE(golden.str().empty());
  EXPECT_EQ(describe_schema(db), golden.str());
  EXPECT_EQ(db.get_current_db_version(), 3);
  EXPECT_EQ(CONFIG["LAST_DB_VERSION"], 3);
  // Every table is empty but the version row, and AUTOINCREMENT ids start at 1.
  for (const char* table : {"Agent", "Connection", "Job", "Backup", "BackupLog", "MessageProcess"})
    EXPECT_EQ(count(table), 0) << table;
  EXPECT_EQ(rows("SELECT * FROM DbVersion").size(), 1u);
  EXPECT_EQ(db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"], 1);
}

TEST_F(Schema, RunningTheStepAgainKeepsEveryRow) {
  db.add_new_agent("key", 1, "pc", "acct", true, Map::array(), false, 1, 0, 0, "/w/");
  db.add_job(Map{{"JobId", 4}});
  db.add_backup(Map::array({4, "FULL", nullptr}));
  const std::string before = describe_schema(db);
  db.create_db_tables_and_update_db_version();
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(describe_schema(db), before);
  EXPECT_EQ(count("Agent"), 1);
  EXPECT_EQ(count("Job"), 1);
  EXPECT_EQ(count("Backup"), 1);
  EXPECT_EQ(db.get_current_db_version(), 3);
}

// A file that lost its version row still has its tables: they are kept.
TEST_F(Schema, AFileWithoutVersionIsCompletedNotRebuilt) {
  db.add_job(Map{{"JobId", 4}});
  raw_exec("DROP TABLE DbVersion");
  EXPECT_FALSE(db.get_current_db_version().has_value());
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(db.get_current_db_version(), 3);
  EXPECT_EQ(count("Job"), 1);

  raw_exec("DELETE FROM DbVersion");
  EXPECT_FALSE(db.get_current_db_version().has_value());
  db.update_db_version(5);  // no row: nothing happens
  EXPECT_FALSE(db.get_current_db_version().has_value());
}

// A file whose version row says 3 but which lost tables and indexes (an
// interrupted older step) is completed, and its rows are kept.
TEST_F(Schema, AFileMissingTablesIsCompletedWhateverItsVersion) {
  db.add_job(Map{{"JobId", 4}});
  const std::string complete = describe_schema(db);
  raw_exec("DROP TABLE BackupLogParam; DROP INDEX MessageProcess_MessageId;");
  ASSERT_EQ(db.get_current_db_version(), 3);
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(describe_schema(db), complete);
  EXPECT_EQ(count("Job"), 1);
}

TEST_F(Schema, ANewerFileStopsTheStepAndKeepsItsVersion) {
  db.set_db_version(4);
  EXPECT_EQ(error_of([&] { db.create_db_tables_and_update_db_version(); }),
            "local database version was not updated successfully - the local database has version 4, newer than "
            "this program's version 3");
  EXPECT_EQ(db.get_current_db_version(), 4);
  const std::string log = log_text();
  EXPECT_NE(log.find("CRITICAL"), std::string::npos);
}

// A version-1 file as an older agent left it, with one message recorded twice.
TEST(SchemaUpgrade, VersionOneFileGainsPidAndUniqueClaimsKeepingItsRows) {
  fresh_file();
  std::string v1;
  for (const std::string& script : schema_steps().at(0).scripts) v1 += script;
  raw_exec(v1);
  raw_exec(
      "INSERT INTO Backup (JobId, BackupType, StartTime, BackupKey) VALUES (3, 'FULL', '2024-01-01 10:00:00', 'k1');"
      "INSERT INTO MessageProcess (Pid, MessageId, MessageType) VALUES ('100', 77, 1);"
      "INSERT INTO MessageProcess (Pid, MessageId, MessageType) VALUES ('200', 77, 1);"
      "INSERT INTO MessageProcess (Pid, MessageId, MessageType) VALUES ('300', 78, 1);");
  LocalDB db;
  ASSERT_EQ(db.get_current_db_version(), 1);
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(db.get_current_db_version(), 3);

  auto backup = db.get_backups_by_job_id(3);
  ASSERT_EQ(backup.size(), 1u);
  EXPECT_EQ(backup[0]["BackupKey"], "k1");
  ASSERT_TRUE(backup[0].contains("Pid"));
  EXPECT_TRUE(backup[0]["Pid"].is_null());

  // The oldest row of the doubled id stays: it is what look-ups answered before.
  EXPECT_EQ(db.get_pid_by_message_id(77), "100");
  EXPECT_EQ(LocalDBProbe(db).fetchall("SELECT COUNT(*) AS n FROM MessageProcess")[0]["n"], 2);
  EXPECT_FALSE(db.add_process(77, 999, 1));
  EXPECT_TRUE(db.add_process(79, 999, 1));

  // The upgraded file is the same as a new one.
  LocalDB fresh_db;
  const std::string upgraded = describe_schema(db);
  fresh_file();
  fresh_db.create_db_tables_and_update_db_version();
  EXPECT_EQ(upgraded, describe_schema(fresh_db));
}

// A version-2 file as an older agent left it: secrets in the clear, a
// schedule saved twice by concurrent saves, processes without start times.
const char* const kJobInfo = "<Job><Password>p\xC3\xA4ss</Password></Job>";
const char* const kAccessInfo = "<Access Key=\"account-key\"/>";

void write_version_two_file() {
  fresh_file();
  std::string v2;
  for (const auto& step : {schema_steps().at(0), schema_steps().at(1)})
    for (const std::string& script : step.scripts) v2 += script;
  raw_exec(v2 + "ALTER TABLE Backup ADD COLUMN Pid INT; UPDATE DbVersion SET Version = 2;");
  raw_exec(std::string("INSERT INTO Job (JobId, JobInfo, IsScheduled, JobCredentialsId) VALUES (1, '") + kJobInfo +
           "', 1, 5), (2, NULL, 0, NULL), (3, '', 0, NULL);"
           "INSERT INTO Destination (DestinationId, DestinationType, AccessInfo) VALUES (10, 1, '" +
           kAccessInfo +
           "'), (11, 1, NULL);"
           "INSERT INTO JobDestination (JobId, DestinationId) VALUES (1, 10);"
           "INSERT INTO JobSchedule (JobId, StartDate, Interval, BackupType) VALUES "
           "(1, '1000', '60', 1), (1, '1000', '60', 1), (1, '2000', '30', 2);"
           "INSERT INTO Backup (JobId, BackupType, StartTime, BackupKey, Pid) VALUES "
           "(1, 'FULL', '2024-01-01 10:00:00', 'k1', 123);"
           "INSERT INTO BackupObject (BackupId, DestinationId, ObjectType, ObjectName, ObjectNameHash, BackupDate, "
           "IsSuccess, Size, ArchiveSize) VALUES (1, 10, 1, 'sales', 'h', 't', 1, 0, 0);"
           "INSERT INTO BackupObjectFile (BackupObjectId, FileName, Exist, OutId) VALUES (1, 'sales.zip', 1, '55');"
           "INSERT INTO MessageProcess (Pid, MessageId, MessageType) VALUES ('100', 77, 1);");
}

// The secret columns as the file holds them, key by key.
std::vector<Map> stored_secrets(LocalDB& db) {
  return LocalDBProbe(db).fetchall(
      "SELECT JobId AS Id, JobInfo AS Secret FROM Job UNION ALL "
      "SELECT DestinationId, AccessInfo FROM Destination ORDER BY 1");
}

TEST(SchemaUpgrade, VersionTwoFileGetsItsSecretsEncryptedAndReadersSeeThemUnchanged) {
  write_version_two_file();
  LocalDB db;
  ASSERT_EQ(db.get_current_db_version(), 2);
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(db.get_current_db_version(), 3);

  // On disk: the texts are in the stored-password form; none and empty stay.
  const std::regex sealed(R"re(\{"nonce": "[A-Za-z0-9+/]{11}=", "ciphertext": "[A-Za-z0-9+/=]+"\})re");
  const auto on_disk = stored_secrets(db);
  ASSERT_EQ(on_disk.size(), 5u);
  EXPECT_TRUE(std::regex_match(on_disk[0]["Secret"].get<std::string>(), sealed)) << on_disk[0];
  EXPECT_TRUE(on_disk[1]["Secret"].is_null());
  EXPECT_EQ(on_disk[2]["Secret"], "");
  EXPECT_TRUE(std::regex_match(on_disk[3]["Secret"].get<std::string>(), sealed)) << on_disk[3];
  EXPECT_TRUE(on_disk[4]["Secret"].is_null());

  // Every reader sees the texts as they were received.
  EXPECT_EQ((*db.get_job_by_id(1))["JobInfo"], kJobInfo);
  EXPECT_EQ((*db.get_jobs_by_credentials_id(5))[0]["JobInfo"], kJobInfo);
  const auto jobs = *db.get_list_of_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]["JobInfo"], kJobInfo);
  EXPECT_TRUE(jobs[1]["JobInfo"].is_null());
  EXPECT_EQ(jobs[2]["JobInfo"], "");
  EXPECT_EQ((*db.get_destination_by_id(10))["AccessInfo"], kAccessInfo);
  EXPECT_EQ((*db.get_destination_access_token_info(10))["AccessInfo"], kAccessInfo);
  EXPECT_EQ(db.get_job_destinations(1).at(0)["AccessInfo"], kAccessInfo);
  EXPECT_TRUE((*db.get_destination_by_id(11))["AccessInfo"].is_null());
  const auto download = db.get_backup_object_file_by_out_id(55);
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ((*download)["JobInfo"], kJobInfo);
  EXPECT_EQ((*download)["AccessInfo"], kAccessInfo);

  // One schedule row per job and type, the oldest kept; old rows have no
  // process start time; the rest is as it was.
  const auto schedules = LocalDBProbe(db).fetchall("SELECT Id, BackupType FROM JobSchedule ORDER BY Id");
  EXPECT_EQ(Map(schedules).dump(), R"([{"Id":1,"BackupType":1},{"Id":3,"BackupType":2}])");
  const auto backup = db.get_backups_by_job_id(1).at(0);
  EXPECT_EQ(backup["Pid"], 123);
  EXPECT_TRUE(backup["PidStartTime"].is_null());
  EXPECT_TRUE(db.get_lost_backups().at(0)["PidStartTime"].is_null());
  EXPECT_EQ(db.get_pid_by_message_id(77), "100");

  // Running the step again changes nothing: nothing is encrypted twice.
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(stored_secrets(db), on_disk);
  EXPECT_EQ((*db.get_job_by_id(1))["JobInfo"], kJobInfo);

  // The upgraded file is the same as a new one.
  const std::string upgraded = describe_schema(db);
  fresh_file();
  LocalDB fresh_db;
  fresh_db.create_db_tables_and_update_db_version();
  EXPECT_EQ(upgraded, describe_schema(fresh_db));
}

// A run of a probe program under a settings file without SECRET_KEY.
struct ProbeResult {
  std::string status, text;
};
ProbeResult probe_without_key(const std::string& mode) {
  CommandOptions options;
  options.env = {{"KORVEX_CONF", temp_root() + "no-such-settings.conf"}};
  const std::string out = run_command({STATE_STORE_PROBE, mode}, options);
  const size_t nl = out.find('\n');
  return {out.substr(0, nl), nl == std::string::npos ? "" : out.substr(nl + 1)};
}

std::string no_key_text() {
  return "SECRET_KEY is not set: the installation settings file " + temp_root() +
         "no-such-settings.conf must hold a line SECRET_KEY=<16 printable ASCII characters>";
}

// Without a key nothing secret is written in the clear: the upgrade of a file
// holding secrets fails whole and leaves the file as it was.
TEST(SchemaUpgrade, WithoutSecretKeyTheUpgradeFailsAndChangesNothing) {
  write_version_two_file();
  LocalDB db;
  const std::string before = describe_schema(db);
  const auto secrets_before = stored_secrets(db);
  const ProbeResult result = probe_without_key("upgrade");
  EXPECT_EQ(result.status, "ERROR");
  EXPECT_EQ(result.text, "local database version was not updated successfully - " + no_key_text());
  EXPECT_EQ(db.get_current_db_version(), 2);
  EXPECT_EQ(describe_schema(db), before);  // no column or index was added
  EXPECT_EQ(stored_secrets(db), secrets_before);
  EXPECT_EQ(LocalDBProbe(db).fetchall("SELECT Id FROM JobSchedule").size(), 3u);

  // An older file without secrets needs no key.
  raw_exec("UPDATE Job SET JobInfo = NULL; UPDATE Destination SET AccessInfo = NULL;");
  EXPECT_EQ(probe_without_key("upgrade").status, "OK");
  EXPECT_EQ(db.get_current_db_version(), 3);
}

TEST(SchemaUpgrade, WithoutSecretKeySecretsAreNeitherWrittenNorRead) {
  fresh_file();
  LocalDB db;
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(probe_without_key("save").text, no_key_text());
  EXPECT_FALSE(db.get_job_by_id(7).has_value());
  EXPECT_EQ(probe_without_key("save-plain").status, "OK");  // empty and none hide nothing
  EXPECT_EQ((*db.get_job_by_id(8))["JobInfo"], "");

  db.add_job(Map{{"JobId", 7}, {"JobInfo", "<Job/>"}});
  EXPECT_EQ(probe_without_key("read").text, no_key_text());
}

// The look-ups that run for every log record, upload reply, collector round
// and cancellation read through indexes, not through every row ever written.
// The statements are the ones LocalDB runs, caught by tracing its connections.
TEST_F(Schema, RepeatedLookUpsUseIndexes) {
  std::vector<std::string> statements;
  LocalDBProbe(db).trace_statements([&](const std::string& sql) { statements.push_back(sql); });
  db.get_unsent_backup_logs();
  db.get_lost_backups();
  db.add_process(5, 1, 1);
  db.get_pid_by_message_id(5);
  db.does_message_exists(5);
  db.get_backup_object_file_by_out_id(5);
  db.are_there_unsent_logs_for_backup_with_id(5);
  db.get_backup_logs(5);
  db.get_backup_log_params(5);
  db.update_backup_log_remote_id(5, 1);
  db.update_backup_log_remote_id_by_key(1, "k");
  db.update_backup_object_remote_id_by_key(1, "k");
  db.update_backup_object_result_remote_id_by_key(1, "k");
  db.update_backup_object_file(1, "k");
  db.update_backup_remote_id_by_key(1, "k");
  db.set_backup_as_sent("k");
  LocalDBProbe(db).trace_statements(nullptr);
  ASSERT_EQ(statements.size(), 16u);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_file().c_str(), &raw), SQLITE_OK);
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    sqlite3_stmt* plan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    std::string steps;
    while (sqlite3_step(plan) == SQLITE_ROW) steps += std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))) + "\n";
    sqlite3_finalize(plan);
    EXPECT_EQ(steps.find("SCAN "), std::string::npos) << steps;
  }
  sqlite3_close(raw);
}

}  // namespace
}  // namespace korvex::test
