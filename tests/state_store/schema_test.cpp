// The file format, the version step and the upgrade of older files.
#include <fstream>
#include <sstream>

#include "definitions/definitions.h"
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
  EXPECT_EQ(db.get_current_db_version(), 2);
  EXPECT_EQ(CONFIG["LAST_DB_VERSION"], 2);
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
  EXPECT_EQ(db.get_current_db_version(), 2);
}

// A file that lost its version row still has its tables: they are kept.
TEST_F(Schema, AFileWithoutVersionIsCompletedNotRebuilt) {
  db.add_job(Map{{"JobId", 4}});
  raw_exec("DROP TABLE DbVersion");
  EXPECT_FALSE(db.get_current_db_version().has_value());
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(db.get_current_db_version(), 2);
  EXPECT_EQ(count("Job"), 1);

  raw_exec("DELETE FROM DbVersion");
  EXPECT_FALSE(db.get_current_db_version().has_value());
  db.update_db_version(5);  // no row: nothing happens
  EXPECT_FALSE(db.get_current_db_version().has_value());
}

// A file whose version row says 2 but which lost tables and indexes (an
// interrupted older step) is completed, and its rows are kept.
TEST_F(Schema, AFileMissingTablesIsCompletedWhateverItsVersion) {
  db.add_job(Map{{"JobId", 4}});
  const std::string complete = describe_schema(db);
  raw_exec("DROP TABLE BackupLogParam; DROP INDEX MessageProcess_MessageId;");
  ASSERT_EQ(db.get_current_db_version(), 2);
  db.create_db_tables_and_update_db_version();
  EXPECT_EQ(describe_schema(db), complete);
  EXPECT_EQ(count("Job"), 1);
}

TEST_F(Schema, ANewerFileStopsTheStepAndKeepsItsVersion) {
  db.set_db_version(3);
  try {
    db.create_db_tables_and_update_db_version();
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("local database version was not updated successfully - ", 0), 0u);
  }
  EXPECT_EQ(db.get_current_db_version(), 3);
  const std::string log = read_file(app_dir() + "korvex.log");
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
  EXPECT_EQ(db.get_current_db_version(), 2);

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

// The collector's and the cancellations' look-ups read through indexes, not
// through every row ever written.
TEST_F(Schema, RepeatedLookUpsUseIndexes) {
  struct Case {
    const char* sql;
    Map args;
  } cases[] = {
      {"SELECT Id, RemoteId, Pid FROM Backup WHERE EndTime IS NULL "
       "UNION SELECT Id, RemoteId, Pid FROM Backup WHERE IsSent IN (0, 'FALSE') "
       "UNION SELECT b.Id, b.RemoteId, b.Pid FROM BackupLog bl INNER JOIN Backup b ON b.Id = bl.BackupId "
       "WHERE bl.IsForced = 0",
       nullptr},
      {"SELECT Id, Pid FROM Backup WHERE EndTime IS NULL", nullptr},
      {"SELECT Pid FROM MessageProcess WHERE MessageId = ? ORDER BY rowid", Map::array({5})},
      {"SELECT * FROM MessageProcess WHERE MessageId = ?", Map::array({5})},
      {"SELECT bl.FileName FROM BackupObjectFile bl INNER JOIN BackupObject bo ON bo.Id = bl.BackupObjectId "
       "INNER JOIN Backup b ON b.Id = bo.BackupId INNER JOIN Destination d ON bo.DestinationId = d.DestinationId "
       "INNER JOIN Job j ON b.JobId = j.JobId WHERE bl.OutId = ?",
       Map::array({5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string plan;
    for (const Map& r : rows(std::string("EXPLAIN QUERY PLAN ") + c.sql, c.args)) plan += r["detail"].get<std::string>() + "\n";
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace korvex::test
