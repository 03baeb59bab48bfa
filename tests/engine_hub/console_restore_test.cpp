// The console restore end to end: a stored job, its connection to the
// loopback MariaDB, folder destinations holding real 7z and zip archives
// (whole and split, with the job's archive password), and the lines and
// records it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "engine_hub/db_server.h"
#include "helper/cipher.h"
#include "helper/process.h"
#include "servers/mysql_engine/mariadb_server.h"
#include "servers/mysql_engine/mysql_engine.h"
#include "state_store/local_db.h"
#include "support/log_file.h"
#include "support/mariadb_connection.h"
#include "support/fresh_state.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

constexpr long long kJobId = 7;
constexpr long long kCredentialsId = 31;
// As the job description holds it, and as it reads.
const char* const kPasswordAttribute = "s3 &amp; cr&lt;t 'x'";
const char* const kPassword = "s3 & cr<t 'x'";

class ConsoleRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_state_file(state);
    for (const std::string& dir : {working, empty_store, store, staging}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    state.add_new_agent("key-1", 1, "pc", "acct", true, Map::array(), false, 1, 0, 0, working);
    // The store keeps the password in the stored form: it gets the clear one.
    const Map c = mariadb_connection();
    connection_id = state.add_connection("mysql", "tcp", c["Host"], c["Port"], c["User"],
                                         service_fact("MARIADB_PASSWORD"), 0, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, "conn", kCredentialsId);
    // The first destination holds nothing, the second the backups.
    add_folder_destination(4, empty_store, 1);
    add_folder_destination(5, store, 2);
  }

  void add_folder_destination(long long id, const std::string& dir, long long order) {
    state.add_destination(id, "Nas", 1, "<S Path=\"" + dir + "\"/>", "<A/>");
    state.add_job_destination(kJobId, id, "<C Path=\"" + dir + "\"><KeepInfo KeepDays=\"3\"/></C>", order);
  }

  void add_job(const std::vector<std::string>& databases) {
    std::string list;
    for (const std::string& db : databases) list += "<Database>" + db + "</Database>";
    const std::string compression =
        std::string("<CompressionInfo IsCompressionEnabled=\"True\" IsEncryptionEnabled=\"True\" Password=\"") +
        kPasswordAttribute + "\" EncryptionMethod=\"AES256\"/>";
    state.add_job(Map{{"JobId", kJobId},
                      {"JobName", "Nightly"},
                      {"JobInfo", "<Job JobType=\"Backup\"><DatabaseBackupInfo><Databases>" + list +
                                      "</Databases></DatabaseBackupInfo>" + compression + "</Job>"},
                      {"JobCredentialsId", kCredentialsId}});
  }

  // A dump of a fresh sample database `db` with `rows` rows, in staging.
  std::string dump_of(const std::string& db, int rows) {
    mariadb_server.make_sample(db, "t1", rows);
    Map params = mariadb_connection();
    MySql engine(read_db_connection(params));
    const std::string path = staging + db;
    EXPECT_EQ(engine.backup_database(db, path), ".sql");
    return path + ".sql";
  }

  // Archives `file` as `archive` in the backup store (the password in 7z's
  // arguments: this is the test making its fixture).
  void archive(const std::string& file, const std::string& archive, std::vector<std::string> argv) {
    argv.push_back(store + archive);
    argv.push_back(fs::path(file).filename().string());
    CommandOptions options;
    options.cwd = fs::path(file).parent_path().string();
    const CommandResult result = run_command_result(argv, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // Records a full backup object of `db` with its files at destination 5.
  void record_backup(const std::string& db, const std::vector<std::string>& files) {
    const Map backup = state.add_backup(Map::array({kJobId, "FULL", nullptr}))["BackupLastRowId"];
    const Map object = state.add_backup_object(
        Map{{"ObjectName", db}, {"BackupId", backup}, {"BackupType", "FULL"}, {"CountErrors", 0}}, 5, store);
    for (const std::string& file : files) state.add_backup_object_file(object["BackupObjectId"], file);
  }

  // Runs the console restore; its console lines.
  std::string restore() {
    Map params{{"job_id", std::to_string(kJobId)}, {"ServerType", "mysql"}};
    ::testing::internal::CaptureStdout();
    try {
      DbServer().restore_from_console(params);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  std::string rows_of(const std::string& db) { return mariadb_server.admin_sql(db, "SELECT COUNT(*) FROM t1"); }

  // Nothing is left in the working folder.
  void expect_no_files_left() {
    EXPECT_TRUE(fs::is_empty(working)) << fs::directory_iterator(working)->path();
  }

  LocalDB state;
  long long connection_id = 0;
  const std::string working = temp_root() + "work/";
  const std::string empty_store = temp_root() + "empty-store/";
  const std::string store = temp_root() + "store/";
  const std::string staging = temp_root() + "staging/";
};

// Whole and split archives, 7z and zip, restored under the database's own
// name; a database without a full backup is skipped with its red line.
TEST_F(ConsoleRestoreTest, RestoresEachDatabaseFromTheFirstDestinationHoldingItsFiles) {
  const std::string whole = "kx_cr_whole", split = "kx_cr_split", zipped = "kx_cr_zip", none = "kx_cr_none";
  archive(dump_of(whole, 40), whole + "202401011200.7z", {"7z", "a", "-bso0", std::string("-p") + kPassword});
  archive(dump_of(zipped, 7), zipped + "202401011200.zip",
          {"7z", "a", "-tzip", "-bso0", std::string("-p") + kPassword});
  // The split dump: three parts, each archived alone.
  const std::string split_dump = dump_of(split, 3000);
  const CommandResult cut =
      run_command_result({"split", "-e", "-n", "3", "-d", split_dump, staging + "part"});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  std::vector<std::string> parts;
  for (int k = 0; k < 3; ++k) {
    parts.push_back(split + "202401011200.00" + std::to_string(k + 1) + ".7z");
    archive(staging + "part0" + std::to_string(k), parts.back(), {"7z", "a", "-bso0", std::string("-p") + kPassword});
  }
  record_backup(whole, {whole + "202401011200.7z"});
  record_backup(zipped, {zipped + "202401011200.zip"});
  record_backup(split, parts);
  add_job({none, whole, split, zipped});
  // What the restores must bring back is changed or gone meanwhile.
  mariadb_server.admin_sql(whole, "DELETE FROM t1 WHERE id > 10");
  mariadb_server.drop(split);
  mariadb_server.drop(zipped);
  mariadb_server.drop(none);

  const std::string lines = restore();
  EXPECT_EQ(lines.find(kPassword), std::string::npos);
  for (const char* expected :
       {"There is no a full backup to start a restoration \"kx_cr_none\" database.",
        "The \"kx_cr_whole\" database was restored.", "The \"kx_cr_split\" database was restored.",
        "The \"kx_cr_zip\" database was restored."}) {
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << " in:\n" << lines;
  }
  EXPECT_LT(lines.find("kx_cr_none"), lines.find("kx_cr_whole"));
  EXPECT_LT(lines.find("kx_cr_split"), lines.find("kx_cr_zip"));
  EXPECT_EQ(rows_of(whole), "40\n");
  EXPECT_EQ(rows_of(split), "3000\n");
  EXPECT_EQ(rows_of(zipped), "7\n");
  EXPECT_EQ(mariadb_server.admin_sql("", "SHOW DATABASES LIKE 'kx\\_cr\\_none'"), "");
  expect_no_files_left();
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "ERROR - "), 1u) << log;
  EXPECT_NE(log.find(" - there is no a full backup for kx_cr_none\n"), std::string::npos);
  EXPECT_LT(log.find("try to restore a database from a console line"), log.find("loop through database names"));
  EXPECT_EQ(count_of(log, "there is a full backup\n"), 3u);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  for (const std::string& db : {whole, split, zipped}) mariadb_server.drop(db);
}

// A backup that cannot be unpacked or found leaves the database as it was,
// shows a red line with the reason and goes on with the next database.
TEST_F(ConsoleRestoreTest, FailuresLeaveTheDatabaseAndGoOn) {
  const std::string locked = "kx_cr_locked", lost = "kx_cr_lost", plain = "kx_cr_plain";
  archive(dump_of(locked, 12), locked + "202401011200.7z", {"7z", "a", "-bso0", "-pother password"});
  record_backup(locked, {locked + "202401011200.7z"});
  dump_of(lost, 5);
  record_backup(lost, {lost + "202401011200.7z"});  // at no destination
  archive(dump_of(plain, 3), plain + "202401011200.zip", {"zip", "-q"});
  record_backup(plain, {plain + "202401011200.zip"});
  add_job({locked, lost, plain});

  const std::string lines = restore();
  EXPECT_NE(lines.find("The \"kx_cr_locked\" database was not restored: failed to extract "
                       "kx_cr_locked202401011200.7z - ERROR: Data Error in encrypted file. Wrong password? : "
                       "kx_cr_locked.sql"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("The \"kx_cr_lost\" database was not restored: no destination of the job holds the backup "
                       "files"),
            std::string::npos)
      << lines;
  // An archive without encryption opens whatever password the job names.
  EXPECT_NE(lines.find("The \"kx_cr_plain\" database was restored."), std::string::npos) << lines;
  EXPECT_EQ(rows_of(locked), "12\n");
  EXPECT_EQ(rows_of(lost), "5\n");
  expect_no_files_left();
  const std::string log = log_text();
  EXPECT_NE(log.find("a restore of kx_cr_locked failed - failed to extract"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  for (const std::string& db : {locked, lost, plain}) mariadb_server.drop(db);
}

TEST_F(ConsoleRestoreTest, MissingJobOrConnectionIsRaised) {
  struct Case {
    const char* name;
    Map params;
    std::string error;
  };
  add_job({"kx_cr_x"});
  state.add_job(Map{{"JobId", 8}, {"JobName", "Orphan"}, {"JobInfo", "<Job/>"}, {"JobCredentialsId", 999}});
  const std::vector<Case> cases = {
      {"no such job", {{"job_id", "99"}, {"ServerType", "mysql"}}, "There is no a job with such JobId - 99"},
      {"no job id", {{"ServerType", "mysql"}}, "missing key: job_id"},
      {"no connection", {{"job_id", "8"}, {"ServerType", "mysql"}},
       "There is no a connection with such JobCredentialsId - 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map params = c.params;
    EXPECT_EQ(error_of([&] { DbServer().restore_from_console(params); }), c.error);
  }
  // The connection row's server type chooses the engine.
  state.update_connection_params(connection_id, Map{{"ServerType", "oracle"}});
  Map params{{"job_id", "7"}, {"ServerType", "mysql"}};
  EXPECT_EQ(error_of([&] { DbServer().restore_from_console(params); }),
            "There is no db class for a server type oracle to run a job");
}

}  // namespace
}  // namespace korvex::test
