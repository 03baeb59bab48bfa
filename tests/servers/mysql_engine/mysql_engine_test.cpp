// What the MySQL engine does beyond the engine suite: its client line, the
// guards of its restore, and its binary-log operations, against the loopback
// MariaDB.
#include "servers/mysql_engine/mysql_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helper/cipher.h"
#include "helper/process.h"
#include "servers/mysql_engine/mariadb_server.h"
#include "support/folder_source.h"
#include "support/log_file.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

const MariaDbServer& db() { return mariadb_server; }

class MySqlEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_engine_environment();
    state.create_db_tables_and_update_db_version();
    work = temp_root() + "work/";
    fs::create_directories(work);
    state.add_new_agent("key-1", 1, "pc", "acct", true, Map::array(), "no", 1, 0, 0, work);
    clear_log();
  }

  // A dump of a fresh sample database `name` with `rows` rows.
  std::string sample_dump(const std::string& name, int rows) {
    db().make_sample(name, "t1", rows);
    Map params = db().connection();
    MySql engine(read_db_connection(params));
    engine.backup_database(name, temp_root() + name);
    return temp_root() + name + ".sql";
  }

  std::string count(const std::string& name) {
    return db().admin_sql("", "SELECT COUNT(*) FROM " + quote_identifier(name) + ".t1");
  }

  LocalDB state;
  std::string work;
};

TEST_F(MySqlEngineTest, ClientLineShowsNoScriptAndAShortResult) {
  Map params = db().connection();
  MySql engine(read_db_connection(params));
  const std::string script = "SELECT REPEAT('x', 5000) AS secret_marker_column";
  engine.handle_scripts(script, true);
  const std::string log = log_text();
  EXPECT_NE(log.find("a mysql request params mysql --no-defaults -h 127.0.0.1 -u " + service_fact("MARIADB_USER") +
                     " -P " + service_fact("MARIADB_PORT") + " -e <SQL, " + std::to_string(script.size() + 1) +
                     " bytes>"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("REPEAT("), std::string::npos);
  EXPECT_EQ(log.find(std::string(1100, 'x')), std::string::npos);
  EXPECT_NE(log.find(std::string(1000, 'x')), std::string::npos);
}

TEST_F(MySqlEngineTest, LocalhostMeansTheLoopbackAddressAndNoPasswordMeansNone) {
  Map params = db().connection();
  params["Host"] = "  localhost ";
  EXPECT_EQ(MySql(read_db_connection(params)).test_db_connection().at("connection"), true);

  // A stored password of none gives the client none, never an empty one.
  params["Password"] = nullptr;
  const Map refused = MySql(read_db_connection(params)).test_db_connection();
  EXPECT_EQ(refused.at("connection"), false);
  EXPECT_NE(refused.at("connection_error").get<std::string>().find("(using password: NO)"), std::string::npos)
      << refused.dump();
}

TEST_F(MySqlEngineTest, RestoreRefusesBadInputBeforeTouchingTheTarget) {
  const std::string dump = sample_dump("kx_source", 5);
  db().make_sample("kx_target", "t1", 9);
  const std::string empty = temp_root() + "empty.sql", missing = temp_root() + "missing.sql";
  std::ofstream(empty).flush();
  struct Case {
    std::string path, target, error;
  } cases[] = {
      {missing, "kx_target", "cannot read the backup file " + missing + ": No such file or directory"},
      {empty, "kx_target", "the backup file " + empty + " is empty"},
      {temp_root(), "kx_target", "the backup file " + temp_root() + " is not a regular file"},
      {dump, "mysql", "restoring into the system database \"mysql\" is refused"},
      {dump, "sys", "restoring into the system database \"sys\" is refused"},
      {dump, "-kx_target", "database name \"-kx_target\" starts with \"-\""},
  };
  Map params = db().connection();
  MySql engine(read_db_connection(params));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.target);
    EXPECT_EQ(engine.restore(c.path, c.target, "kx_source", 1, true), c.error);
  }
  EXPECT_EQ(count("kx_target"), "9\n");
  EXPECT_EQ(error_of([&] { engine.backup_database("-kx_target", temp_root() + "refused"); }),
            "database name \"-kx_target\" starts with \"-\"");
  EXPECT_FALSE(fs::exists(temp_root() + "refused.sql"));
  db().drop("kx_source");
  db().drop("kx_target");
}

TEST_F(MySqlEngineTest, EveryBackupTypeLoadsTheDumpWhichStaysUnedited) {
  const std::string dump = sample_dump("kx_typed", 4);
  const std::string before = read_file(dump);
  Map params = db().connection();
  MySql engine(read_db_connection(params));
  for (long long type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    db().drop("kx_typed_copy");
    EXPECT_EQ(engine.restore(dump, "kx_typed_copy", "kx_typed", type, false), std::nullopt);
    EXPECT_EQ(count("kx_typed_copy"), "4\n");
    EXPECT_EQ(db().schema_signature("kx_typed_copy"), db().schema_signature("kx_typed"));
  }
  EXPECT_NE(db().schema_signature("kx_typed").find("kx_tick"), std::string::npos);
  EXPECT_TRUE(read_file(dump) == before);
  db().drop("kx_typed");
  db().drop("kx_typed_copy");
}

TEST_F(MySqlEngineTest, FailedLoadReturnsTheClientsText) {
  const std::string bad = temp_root() + "bad.sql";
  std::ofstream(bad) << "CREATE TABLE t1 (id INT);\nTHIS IS NOT SQL;\n";
  Map params = db().connection();
  const std::optional<std::string> result = MySql(read_db_connection(params)).restore(bad, "kx_bad", "kx_old", 1, true);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("ERROR 1064"), std::string::npos) << *result;
  db().drop("kx_bad");
}

// ---- Binary-log operations --------------------------------------------------

std::string current_binlog() {
  const std::string status = db().admin_sql("", "SHOW MASTER STATUS");
  return status.substr(0, status.find('\t'));
}

TEST_F(MySqlEngineTest, CollectsOnlyNewClosedLogFilesThenFlushes) {
  const std::string dir = temp_root() + "binlogs/";
  fs::create_directories(dir + "bin-log.000009");
  for (const char* name : {"bin-log.000001", "bin-log.000002", "bin-log.index", "other.000003", "bin-log.000004"})
    std::ofstream(dir + name) << "x";
  // bin-log.000004 is already a file of a stored backup object.
  state.add_job(Map{{"JobId", 1}});
  const Map backup = state.add_backup(Map::array({1, "DIFFERENTIAL", nullptr}))["BackupLastRowId"];
  const Map object = state.add_backup_object(
      Map{{"BackupId", backup}, {"BackupType", "DIFFERENTIAL"}, {"ObjectName", "kx"}, {"CountErrors", 0}}, 9,
      "/f")["BackupObjectId"];
  state.add_backup_object_file(object, "bin-log.000004");

  Map params = db().connection();
  params["PathToIncrementalBackups"] = dir;
  MySql engine(read_db_connection(params));
  const std::string before = current_binlog();
  std::vector<Map> files = engine.create_diff_backup();
  std::sort(files.begin(), files.end(), [](const Map& a, const Map& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(Map(files), Map::array({Map{{"path", dir}, {"name", "bin-log.000001"}},
                                    Map{{"path", dir}, {"name", "bin-log.000002"}}}));
  EXPECT_NE(current_binlog(), before);

  // An unreadable folder fails before the flush.
  params["PathToIncrementalBackups"] = temp_root() + "absent/";
  engine.connection = read_db_connection(params);
  const std::optional<std::string> error = error_of([&] { engine.create_diff_backup(); });
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("No such file or directory [" + temp_root() + "absent/]"), std::string::npos) << *error;
  EXPECT_EQ(count_of(log_text(), "try to create a new bin log"), 1u);
}

class BinlogReplay : public MySqlEngineTest {
 protected:
  // Rows 2..4 of kx_chain.t1 are written to a closed binary-log file, which is
  // archived at the fetch folder and recorded as a differential backup file,
  // then taken out of the table without being logged.
  void SetUp() override {
    MySqlEngineTest::SetUp();
    target = read_db_connection(db().connection());
    chain = std::string("kx_chain_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    db().make_sample(chain, "t1", 1);
    // One session, so the closed file holds little besides these inserts.
    const std::string names = db().admin_sql(
        chain, "FLUSH BINARY LOGS; SHOW MASTER STATUS; INSERT INTO t1 VALUES (2, 'two'), (3, 'three'), (4, "
               "'four'); FLUSH BINARY LOGS");
    log_name = names.substr(0, names.find('\t'));
    db().admin_sql(chain, "SET sql_log_bin = 0; DELETE FROM t1 WHERE id > 1");
    fetch = temp_root() + "fetch/";
    fs::create_directories(fetch);
    state.add_job(Map{{"JobId", 1}});
    const Map full = state.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
    last_full = Map{{"Id", state.add_backup_object(Map{{"BackupId", full}, {"BackupType", "FULL"},
                                                        {"ObjectName", chain}, {"CountErrors", 0}},
                                                    9, "/f")["BackupObjectId"]}};
    const Map diff = state.add_backup(Map::array({1, "DIFFERENTIAL", nullptr}))["BackupLastRowId"];
    diff_object = state.add_backup_object(Map{{"BackupId", diff}, {"BackupType", "DIFFERENTIAL"},
                                              {"ObjectName", chain}, {"CountErrors", 0}},
                                          9, "/f")["BackupObjectId"];
    state.add_backup_object_file(diff_object, log_name);
  }
  void TearDown() override { db().drop(chain); }

  void archive(const std::string& content_from) {
    const std::string staged = temp_root() + "stage/";
    fs::create_directories(staged);
    fs::copy_file(content_from, staged + log_name, fs::copy_options::overwrite_existing);
    run_command({"zip", "-j", "-q", fetch + log_name + ".zip", staged + log_name});
  }

  std::string chain, log_name, fetch;
  Map last_full, diff_object;
  DbConnection target;  // the connection the chain is replayed through
};

TEST_F(BinlogReplay, ReplayedChainAppliesTheLaterInsertsAndDeletesItsFiles) {
  archive(service_fact("MARIADB_DATA_DIR") + "/" + log_name);
  Map params = db().connection();
  MySql engine(read_db_connection(params));
  FolderSource destination(fetch);
  engine.get_incremental_backups_to_restore(last_full, destination.fetcher(), target, chain);
  EXPECT_EQ(count(chain), "4\n");
  EXPECT_FALSE(fs::exists(work + log_name));
  EXPECT_FALSE(fs::exists(work + log_name + ".zip"));

  // The second form, with the clear password handed in.
  db().admin_sql(chain, "SET sql_log_bin = 0; DELETE FROM t1 WHERE id > 1");
  engine.restore_incremental_backups(last_full, destination.fetcher(), target, service_fact("MARIADB_PASSWORD"),
                                     chain);
  EXPECT_EQ(count(chain), "4\n");
}

TEST_F(BinlogReplay, CorruptedOrMissingArchiveFails) {
  Map params = db().connection();
  MySql engine(read_db_connection(params));
  FolderSource destination(fetch);
  EXPECT_EQ(error_of([&] {
              engine.get_incremental_backups_to_restore(last_full, destination.fetcher(), target, chain);
            }),
            "an incremental backup was not copied: " + log_name + ".zip");

  const std::string garbage = temp_root() + "garbage";
  std::ofstream(garbage) << "this is no binary log";
  archive(garbage);
  const std::optional<std::string> corrupted = error_of(
      [&] { engine.get_incremental_backups_to_restore(last_full, destination.fetcher(), target, chain); });
  ASSERT_TRUE(corrupted);
  EXPECT_NE(corrupted->find("not a binary log file"), std::string::npos) << *corrupted;
  EXPECT_EQ(count(chain), "1\n");
}

TEST_F(BinlogReplay, RecordedNameThatIsNotBareIsRefused) {
  state.add_backup_object_file(diff_object, "../escape");
  Map params = db().connection();
  MySql engine(read_db_connection(params));
  archive(service_fact("MARIADB_DATA_DIR") + "/" + log_name);
  FolderSource destination(fetch);
  EXPECT_EQ(error_of([&] {
              engine.get_incremental_backups_to_restore(last_full, destination.fetcher(), target, chain);
            }),
            "'../escape' is not a bare file name");
  EXPECT_EQ(count(chain), "4\n");  // the row before it stays replayed
}

}  // namespace
}  // namespace korvex::test
