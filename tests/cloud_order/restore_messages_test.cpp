// RESTORE_BACKUP end to end: a message queued at the Korvex Cloud stand-in,
// one poll step, and the handler restoring real dumps into the loopback
// MariaDB and PostgreSQL and into the MS SQL Server stand-in, from folder
// destinations holding real zip and 7z archives. Read back: the answer, the
// restore-trace calls in order, the databases, the log and the files left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cloud_order/server_message_fixture.h"
#include "helper/cipher.h"
#include "helper/process.h"
#include "servers/mssql_engine/mssql_engine.h"
#include "servers/mysql_engine/mariadb_server.h"
#include "servers/postgresql/postgres_server.h"
#include "support/fake_mssql.h"
#include "support/mariadb_connection.h"
#include "support/services.h"
#include "support/stand_ins.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

constexpr long long kMariaDbCredentials = 31;
constexpr long long kPostgresCredentials = 32;
constexpr long long kMssqlCredentials = 33;
constexpr const char* kNotEnoughData =
    R"({"IsSuccess": false, "Message": "failed to restore a backup - not enough data for a restore", "Error": null})";
constexpr const char* kSuccess = R"({"IsSuccess": true, "Message": "", "Error": null})";
const std::string kPassword = "pa ss\"$x;'-p";
const std::string kMssqlLogin = "kx_sa";
const std::string kMssqlPassword = "p@ss 'w\" $x \\ 1";

// One backup of a GetBackupsForRestoreEx reply.
Json backup(const std::string& folder, const std::string& object_name, const std::vector<std::string>& files,
            const Json& type = 1) {
  Json infos = Json::array();
  for (const std::string& file : files) infos.push_back({{"FileName", file}});
  return {{"BackupObjects", Json::array({{{"Folder", folder}, {"ObjectName", object_name}, {"ObjectFileInfos", infos}}})},
          {"BackupObjectResults", Json::array({{{"ObjectType", type}}})}};
}

Json folder_destination(const std::string& dir) {
  return {{"DestinationId", 5}, {"DestinationType", 1}, {"DestinationSettings", "<S Path=\"" + dir + "\"/>"},
          {"AccessInfo", "<A/>"}};
}

// The sqlcmd stand-in, and an account that exists for the ACL entries.
class MssqlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "SqlcmdPath=" << KORVEX_SQLCMD << "\nMssqlServiceUser=nobody\n";
  }
};
[[maybe_unused]] ::testing::Environment* const g_mssql_environment =
    ::testing::AddGlobalTestEnvironment(new MssqlEnvironment);

class RestoreTest : public ServerMessageTest {
 protected:
  void SetUp() override {
    ServerMessageTest::SetUp();
    for (const std::string& dir : {working, store, staging}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    const Map m = mariadb_connection();
    db.add_connection("mysql", "tcp", m["Host"], m["Port"], m["User"], service_fact("MARIADB_PASSWORD"), 0, nullptr,
                      nullptr, nullptr, nullptr, nullptr, "maria", kMariaDbCredentials);
    const Map p = postgres_server.connection();
    db.add_connection("postgresql", "tcp", p["Host"], p["Port"], p["User"], service_fact("POSTGRESQL_PASSWORD"), 0,
                      nullptr, nullptr, nullptr, nullptr, nullptr, "pg", kPostgresCredentials);
    clear_log();
  }

  // The request of a restore into `object_name` from the folder destination
  // `store`.
  Json request(const std::string& object_name, long long credentials = kMariaDbCredentials,
               const std::string& password = "") const {
    return {{"JobCredentialsId", credentials},
            {"BackupObjectId", 900},
            {"ObjectName", object_name},
            {"ArchivesPassword", password},
            {"DestinationInfo", folder_destination(store)}};
  }

  // Queues a RESTORE_BACKUP message with `data`, the service's backup list
  // for it, and runs one poll step (which waits for the restore's process).
  void restore(const Json& data, const Json& backups, long long message_id = 71) {
    cloud().script("GetBackupsForRestoreEx", {{"data", backups}});
    cloud().enqueue({{"MessageId", message_id}, {"MessageType", 2001}, {"Data", data}});
    ASSERT_EQ(poll_once(), 0);
  }

  // The restore-trace calls in order, one line each: the endpoint, the restore
  // and download statuses, the message and download message as JSON, and "t"
  // when the call carries a time, else "-".
  static std::vector<std::string> trace() {
    std::vector<std::string> lines;
    for (const RecordedRequest& r : cloud().requests()) {
      const std::string endpoint = r.endpoint();
      if (endpoint != "BeginRestore" && endpoint != "TraceRestore" && endpoint != "EndRestore") continue;
      const Json body = r.json_body();
      const Json& entry = body.at("Backups").at(0);
      const Json& time = endpoint == "BeginRestore" ? body.at("StartTime") : body.at("EndTime");
      lines.push_back(endpoint + " " + body.at("Status").dump() + "/" + entry.at("Status").dump() + " " +
                      body.at("Message").dump() + " " + entry.at("Message").dump() + " " +
                      (time.is_null() ? "-" : "t"));
    }
    return lines;
  }

  // A dump of a fresh sample database of `server` with `rows` rows, in staging.
  std::string dump_of(const EngineServer& server, const std::string& db_name, int rows) {
    server.make_sample(db_name, "t1", rows);
    Map params = server.connection();
    const std::string path = staging + db_name;
    EXPECT_EQ(server.engine(params)->backup_database(db_name, path), ".sql");
    return path + ".sql";
  }

  // Runs an archiver in the folder of `file` (the password may sit in its
  // arguments: this is the test making its fixture, not the agent).
  static void make(const std::string& cwd, std::vector<std::string> argv) {
    CommandOptions options;
    options.cwd = cwd;
    const CommandResult result = run_command_result(argv, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  void archive(const std::string& file, const std::string& archive_name, std::vector<std::string> argv) {
    argv.push_back(store + archive_name);
    argv.push_back(fs::path(file).filename().string());
    make(fs::path(file).parent_path().string(), argv);
  }

  // What is left in the working folder, sorted.
  std::vector<std::string> left_in_working() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(working)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  const std::string working = temp_root() + "work/";
  const std::string store = temp_root() + "restore-store/";
  const std::string staging = temp_root() + "restore-staging/";
};

// ---- The list of backups -----------------------------------------------------

// Every way the list cannot be built whole: the answer says there is not
// enough data and no restore starts.
TEST_F(RestoreTest, AChainThatCannotBeBuiltWholeIsNotRestored) {
  write_file(store + "full.sql", "SELECT 1;");
  const Json good = backup(store, "shop", {"full.sql"});
  struct Case {
    const char* what;
    Json data;
    Json backups;
    std::string warning;  // "" when no list was asked for
  };
  Json no_objects = backup(store, "shop", {"log.sql"}, 3);
  no_objects["BackupObjects"] = Json::array();
  Json no_files = backup(store, "shop", {}, 3);
  Json no_results = backup(store, "shop", {"log.sql"}, 3);
  no_results["BackupObjectResults"] = Json::array();
  Json no_folder = backup(store, "shop", {"log.sql"}, 3);
  no_folder["BackupObjects"][0].erase("Folder");
  Json unknown_type = request("kx_rs_list");
  unknown_type["DestinationInfo"]["DestinationType"] = 11;
  Json bad_credentials = request("kx_rs_list");
  bad_credentials["JobCredentialsId"] = "31x";
  Json bad_object = request("kx_rs_list");
  bad_object["BackupObjectId"] = 1.5;
  Json no_password = request("kx_rs_list");
  no_password.erase("ObjectName");
  Json no_connection = request("kx_rs_list", 99);
  const std::vector<Case> cases = {
      {"no connection", no_connection, Json::array({good}),
       "failed to get backups for a restore - failed to get a server connection setting"},
      {"credentials id not a whole number", bad_credentials, Json::array({good}), "JobCredentialsId: "},
      {"object id not a whole number", bad_object, Json::array({good}), "BackupObjectId: "},
      {"no ObjectName", no_password, Json::array({good}), "missing key: ObjectName"},
      {"unknown destination type", unknown_type, Json::array({good}),
       "destination type 11 has no settings this agent can build"},
      {"Data not a list", request("kx_rs_list"), Json::object({{"x", 1}}), "Data is not a list"},
      {"empty list", request("kx_rs_list"), Json::array(), ""},
      {"second without objects", request("kx_rs_list"), Json::array({good, no_objects}), "BackupObjects is empty"},
      {"second without files", request("kx_rs_list"), Json::array({good, no_files}), "ObjectFileInfos is empty"},
      {"second without results", request("kx_rs_list"), Json::array({good, no_results}),
       "BackupObjectResults is empty"},
      {"second without folder", request("kx_rs_list"), Json::array({good, no_folder}), "missing key: Folder"},
      {"type outside 1-3", request("kx_rs_list"), Json::array({good, backup(store, "shop", {"x.sql"}, 4)}),
       "ObjectType 4 is not a backup type"},
      {"type not a number", request("kx_rs_list"), Json::array({good, backup(store, "shop", {"x.sql"}, "log")}),
       "ObjectType: "},
      {"name with a folder", request("kx_rs_list"), Json::array({good, backup(store, "shop", {"a/b.zip"}, 2)}),
       "'a/b.zip' is not a bare file name"},
      {"name leaving the folder", request("kx_rs_list"), Json::array({backup(store, "shop", {"../x.zip"})}),
       "'../x.zip' is not a bare file name"},
      {"name without a base", request("kx_rs_list"), Json::array({backup(store, "shop", {".x.zip"})}),
       "'.x.zip' has no name before its first \".\""},
      {"a later part leaving the folder", request("kx_rs_list"),
       Json::array({backup(store, "shop", {"s.001.zip", "../s.002.zip"})}), "'../s.002.zip' is not a bare file name"},
  };
  long long id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud().reset();
    clear_log();
    restore(c.data, c.backups, ++id);
    EXPECT_EQ(answers().at(std::to_string(id)), kNotEnoughData);
    EXPECT_TRUE(trace().empty());
    const std::string log = log_text();
    EXPECT_NE(log.find("ERROR - "), std::string::npos);
    EXPECT_EQ(error_records("failed to restore a backup - not enough data for a restore"), 1u) << log;
    if (!c.warning.empty()) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
  }
  EXPECT_EQ(mariadb_server.admin_sql("", "SHOW DATABASES LIKE 'kx\\_rs\\_list'"), "");
  EXPECT_EQ(read_file(store + "full.sql"), "SELECT 1;");
}

TEST_F(RestoreTest, RefusedListOrNoAgentAnswersWithoutARestore) {
  // The service refuses the list: both lines of the failure.
  cloud().script("GetBackupsForRestoreEx", {{"failure", "no such object"}});
  cloud().enqueue({{"MessageId", 72}, {"MessageType", 2001}, {"Data", request("kx_rs_refused")}});
  ASSERT_EQ(poll_once(), 0);
  EXPECT_EQ(answers().at("72"), kNotEnoughData);
  const auto lists = cloud().requests_to("GetBackupsForRestoreEx");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].param("backupObjectId"), "900");
  EXPECT_EQ(lists[0].param("destinationId"), "5");
  EXPECT_EQ(lists[0].param("agentKey"), kAgentKey);
  EXPECT_EQ(error_records("failed to get backup object info - no such object"), 1u);
  EXPECT_NE(log_text().find("WARNING - "), std::string::npos);
  EXPECT_NE(log_text().find("failed to get backups for a restore - failed to get backup object info - no such object"),
            std::string::npos);
  EXPECT_TRUE(trace().empty());

  // BeginRestore refused: the answer stays a success and nothing follows.
  cloud().reset();
  write_file(store + "a.sql", "SELECT 1;");
  cloud().script("BeginRestore", {{"failure", "restores are paused"}});
  restore(request("kx_rs_refused"), Json::array({backup(store, "shop", {"a.sql"})}), 73);
  EXPECT_EQ(answers().at("73"), kSuccess);
  EXPECT_EQ(trace(), std::vector<std::string>{"BeginRestore 0/0 null null t"});
  EXPECT_EQ(error_records("failed to begin a backup restore - restores are paused"), 1u);

  // No agent row (the poll step fetches nothing then: the handler is called
  // as the dispatcher calls it): no list is asked for, no answer can be sent.
  cloud().reset();
  execute("DELETE FROM Agent");
  Json params = request("kx_rs_refused");
  params["MessageId"] = 74;
  params["MessageType"] = 2001;
  params["CreatedDateUtc"] = "/Date(1700000000000)/";
  ServerMessage().restore_backup(params);
  EXPECT_TRUE(cloud().requests_to("GetBackupsForRestoreEx").empty());
  EXPECT_TRUE(cloud().requests_to("SendMessage").empty());
  EXPECT_NE(log_text().find("WARNING - "), std::string::npos);
  EXPECT_NE(log_text().find("failed to restore a backup - an agent is not exists"), std::string::npos);
}


// ---- One restore, row by row ---------------------------------------------------

const std::vector<std::string> kPlainRows = {
    "BeginRestore 0/0 null null t",    "TraceRestore 1/1 \"\" \"\" -", "TraceRestore 2/2 \"\" \"\" -",
    "TraceRestore 3/2 \"\" \"\" -",  "TraceRestore 5/2 \"\" \"\" -", "EndRestore 6/2 null \"\" t"};
const std::vector<std::string> kArchiveRows = {
    "BeginRestore 0/0 null null t",    "TraceRestore 1/1 \"\" \"\" -", "TraceRestore 2/2 \"\" \"\" -",
    "TraceRestore 3/2 \"\" \"\" -",  "TraceRestore 4/2 null \"\" -",  "TraceRestore 5/2 \"\" \"\" -",
    "EndRestore 6/2 null \"\" t"};

// A plain dump and a zip archive, each restored under a new name; the user's
// files of the same names in the working folder stay as they were.
TEST_F(RestoreTest, PlainFileAndArchiveRestoreUnderTheNewNameAndLeaveNoWorkingFile) {
  const std::string plain = dump_of(mariadb_server, "kx_rs_plain", 12);
  fs::copy_file(plain, store + "kx_rs_plain202401011200.sql");
  archive(dump_of(mariadb_server, "kx_rs_zip", 7), "kx_rs_zip202401011200.zip", {"zip", "-q"});
  write_file(working + "kx_rs_zip202401011200.zip", "the user's own file");
  fs::create_directories(working + "kx_rs_zip202401011200");
  write_file(working + "kx_rs_zip202401011200/keep.txt", "the user's own folder");

  cloud().script("BeginRestore", {{"data", {{"RestoreId", 555}}}});
  restore(request("kx_rs_plain_new"), Json::array({backup(store, "kx_rs_plain", {"kx_rs_plain202401011200.sql"})}));
  EXPECT_EQ(answers().at("71"), kSuccess);
  EXPECT_EQ(trace(), kPlainRows);
  EXPECT_EQ(mariadb_server.admin_sql("kx_rs_plain_new", "SELECT COUNT(*) FROM t1"), "12\n");
  const auto process = rows("SELECT MessageParam, BackupObjectId FROM MessageProcess WHERE MessageId = 71");
  EXPECT_EQ(process, (std::vector<std::vector<std::string>>{{"555", "900"}}));

  cloud().reset();
  restore(request("kx_rs_zip_new"), Json::array({backup(store, "kx_rs_zip", {"kx_rs_zip202401011200.zip"})}), 72);
  EXPECT_EQ(trace(), kArchiveRows);
  EXPECT_EQ(mariadb_server.admin_sql("kx_rs_zip_new", "SELECT COUNT(*) FROM t1"), "7\n");
  EXPECT_EQ(left_in_working(), (std::vector<std::string>{"kx_rs_zip202401011200", "kx_rs_zip202401011200.zip"}));
  EXPECT_EQ(read_file(working + "kx_rs_zip202401011200.zip"), "the user's own file");
  EXPECT_EQ(read_file(working + "kx_rs_zip202401011200/keep.txt"), "the user's own folder");
  const std::string log = log_text();
  for (const char* line : {"try to restore a backup", "try to get backups for a restore",
                           "try to download a backup - kx_rs_zip202401011200.zip", "check if a backup was downloaded",
                           "try to unzip a full backup", "check if an uncompressed folder is empty",
                           "grant permission to a backup file"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  for (const char* db_name : {"kx_rs_plain", "kx_rs_plain_new", "kx_rs_zip", "kx_rs_zip_new"}) {
    mariadb_server.drop(db_name);
  }
}

// Each way a file can fail ends the restore at once with EndRestore FAILED
// carrying that row's statuses and text; the database is never created and
// no later file runs.
TEST_F(RestoreTest, EachExitRowEndsTheRestoreOnce) {
  const std::string dump = dump_of(mariadb_server, "kx_rs_exit", 3);
  archive(dump, "locked.7z", {"7z", "a", "-bso0", "-pother password"});
  write_file(store + "broken.zip", "PK this is no archive");
  fs::create_directories(staging + "nothing");
  make(staging, {"7z", "a", "-bso0", store + "empty.7z", "nothing"});
  fs::create_directories(store + "folder.sql");
  write_file(store + "bad.sql", "THIS IS NOT SQL;\n");
  fs::copy_file(dump, store + "good.sql");
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> rows;  // after BeginRestore; "~" ends a prefix
  };
  const std::string t2 = "TraceRestore 1/1 \"\" \"\" -", t4 = "TraceRestore 2/2 \"\" \"\" -",
                    t6 = "TraceRestore 3/2 \"\" \"\" -", t10 = "TraceRestore 5/2 \"\" \"\" -";
  const std::string wrong = "\"failed to extract locked.7z - ERROR: Data Error in encrypted file. Wrong password? : "
                            "kx_rs_exit.sql\" \"\" t";
  const std::string empty = "\"failed to uncompress file - empty.7z. folder is empty\" \"\" t";
  const std::vector<Case> cases = {
      {"T1: not at the destination", "gone.sql",
       {"TraceRestore 7/3 \"a backup file don't exist\" \"\" t", "EndRestore 7/3 \"a backup file don't exist\" \"\" t"}},
      {"T3: the download fails", "folder.sql", {t2, "TraceRestore 7/3 \"~", "EndRestore 7/3 \"~"}},
      {"T8: a wrong password", "locked.7z", {t2, t4, t6, "TraceRestore 7/2 " + wrong, "EndRestore 7/2 " + wrong}},
      {"T8: no archive", "broken.zip", {t2, t4, t6, "TraceRestore 7/2 \"failed to extract broken.zip - ~",
                                        "EndRestore 7/2 \"failed to extract broken.zip - ~"}},
      {"T9: nothing extracted", "empty.7z", {t2, t4, t6, "TraceRestore 4/2 null \"\" -", "TraceRestore 7/3 " + empty,
                                             "EndRestore 7/3 " + empty}},
      {"E1: the database refuses the dump", "bad.sql", {t2, t4, t6, t10, "EndRestore 7/2 \"~"}},
  };
  long long id = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud().reset();
    // The failing file first, then a good one that must not run.
    restore(request("kx_rs_exit_new"),
            Json::array({backup(store, "kx_rs_exit", {c.file}), backup(store, "kx_rs_exit", {"good.sql"}, 2)}), ++id);
    EXPECT_EQ(answers().at(std::to_string(id)), kSuccess);
    const std::vector<std::string> rows = trace();
    ASSERT_EQ(rows.size(), c.rows.size() + 1) << ::testing::PrintToString(rows);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const std::string& expected = c.rows[i];
      if (expected.ends_with("~")) {
        EXPECT_TRUE(rows[i + 1].starts_with(expected.substr(0, expected.size() - 1))) << rows[i + 1];
      } else {
        EXPECT_EQ(rows[i + 1], expected);
      }
    }
    EXPECT_EQ(count_of(::testing::PrintToString(rows), "EndRestore"), 1u);
    if (std::string(c.what).starts_with("E1")) {
      EXPECT_NE(rows.back().find("ERROR"), std::string::npos) << rows.back();
    } else {
      EXPECT_EQ(mariadb_server.admin_sql("", "SHOW DATABASES LIKE 'kx\\_rs\\_exit\\_new'"), "");
    }
    EXPECT_TRUE(left_in_working().empty()) << ::testing::PrintToString(left_in_working());
  }
  EXPECT_EQ(error_records("a backup wasn't uncompressed"), 2u);
  mariadb_server.drop("kx_rs_exit");
  mariadb_server.drop("kx_rs_exit_new");
}

// An archive holding "../evil" and a link: the extraction fails, and nothing
// outside the restore's own folder is written.
TEST_F(RestoreTest, HostileArchiveEntriesStayInsideTheRestoresFolder) {
  write_file(working + "evil", "sentinel in the working folder");
  write_file(temp_root() + "evil", "sentinel above it");
  write_file(staging + "kx.sql", "SELECT 1;");
  fs::create_symlink(working, staging + "link");
  make(staging, {"python3", "-c",
                 "import zipfile; z = zipfile.ZipFile('" + store + "evil.zip', 'w'); "
                 "z.writestr('../evil', 'x'); z.writestr('../../evil', 'y'); z.close()"});
  make(staging, {"7z", "a", "-tzip", "-snl", "-bso0", store + "link.zip", "kx.sql", "link"});

  restore(request("kx_rs_hostile"), Json::array({backup(store, "kx_rs_hostile", {"link.zip"})}));
  const std::vector<std::string> rows = trace();
  ASSERT_EQ(rows.size(), 6u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[4], "TraceRestore 7/2 \"link.zip holds an entry that is not a regular file\" \"\" t");

  cloud().reset();
  restore(request("kx_rs_hostile"), Json::array({backup(store, "kx_rs_hostile", {"evil.zip"})}), 72);
  const std::vector<std::string> escaped = trace();
  ASSERT_EQ(escaped.size(), 6u) << ::testing::PrintToString(escaped);
  EXPECT_EQ(escaped[4], "TraceRestore 7/2 \"evil.zip holds an entry outside its folder\" \"\" t");
  EXPECT_EQ(escaped[5], "EndRestore 7/2 \"evil.zip holds an entry outside its folder\" \"\" t");
  EXPECT_EQ(read_file(working + "evil"), "sentinel in the working folder");
  EXPECT_EQ(read_file(temp_root() + "evil"), "sentinel above it");
  EXPECT_EQ(left_in_working(), std::vector<std::string>{"evil"});
  EXPECT_EQ(mariadb_server.admin_sql("", "SHOW DATABASES LIKE 'kx\\_rs\\_hostile'"), "");
}

// ---- Archives and engines ------------------------------------------------------

// 7z with a password, a split dump in three encrypted parts, and a zip with a
// password into PostgreSQL: every restore brings back every row, and the
// password reaches 7z on its standard input only (a recording 7z first on
// the search path), never its arguments or the log.
TEST_F(RestoreTest, ArchivesWithAPasswordAndSplitPartsRestoreEveryRow) {
  archive(dump_of(mariadb_server, "kx_rs_7z", 40), "kx_rs_7z202401011200.7z", {"7z", "a", "-bso0", "-p" + kPassword});
  const std::string split_dump = dump_of(mariadb_server, "kx_rs_split", 3000);
  const CommandResult cut = run_command_result({"split", "-e", "-n", "3", "-d", "--additional-suffix=.sql",
                                                split_dump, staging + "kx_rs_split.p"});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  std::vector<std::string> parts;
  for (int k = 1; k <= 3; ++k) {
    const std::string part = "kx_rs_split202401011200.00" + std::to_string(k);
    fs::rename(staging + "kx_rs_split.p0" + std::to_string(k - 1) + ".sql", staging + part + ".sql");
    archive(staging + part + ".sql", part + ".7z", {"7z", "a", "-bso0", "-mhe=on", "-p" + kPassword});
    parts.push_back(part + ".7z");
  }
  archive(dump_of(postgres_server, "kx_rs_pg", 25), "kx_rs_pg202401011200.zip",
          {"7z", "a", "-tzip", "-bso0", "-p" + kPassword});

  std::optional<StandIns> bin(std::in_place);
  bin->add_recorder("7z", "exec /usr/bin/7z \"$@\"");
  restore(request("kx_rs_7z_new", kMariaDbCredentials, kPassword),
          Json::array({backup(store, "kx_rs_7z", {"kx_rs_7z202401011200.7z"})}), 81);
  EXPECT_EQ(trace(), kArchiveRows);
  cloud().reset();
  restore(request("kx_rs_split_new", kMariaDbCredentials, kPassword),
          Json::array({backup(store, "kx_rs_split", parts)}), 82);
  EXPECT_EQ(trace(), kArchiveRows);
  // A trigger's payload: keys the restore does not read, and no message
  // header of its own (the dispatcher supplies it for the answer).
  cloud().reset();
  Json trigger = request("kx_rs_pg_new", kPostgresCredentials, kPassword);
  trigger["DisconnectApplications"] = true;
  trigger["DestinationVersion"] = 3;
  restore(trigger, Json::array({backup(store, "kx_rs_pg", {"kx_rs_pg202401011200.zip"})}), 83);
  EXPECT_EQ(answers().at("83"), kSuccess);
  EXPECT_EQ(trace(), kArchiveRows);
  const std::string calls = bin->calls("7z");
  bin.reset();

  EXPECT_EQ(mariadb_server.admin_sql("kx_rs_7z_new", "SELECT COUNT(*) FROM t1"), "40\n");
  EXPECT_EQ(mariadb_server.admin_sql("kx_rs_split_new", "SELECT COUNT(*) FROM t1"), "3000\n");
  EXPECT_EQ(postgres_server.admin_sql("kx_rs_pg_new", "SELECT COUNT(*) FROM t1"), "25\n");
  // Each of the five archives listed, then extracted.
  EXPECT_EQ(count_of(calls, "l -slt -- "), 5u) << calls;
  EXPECT_EQ(count_of(calls, "x -y "), 5u) << calls;
  EXPECT_EQ(calls.find("pa ss"), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" -p"), std::string::npos) << calls;
  EXPECT_EQ(log_text().find("pa ss"), std::string::npos);
  EXPECT_TRUE(left_in_working().empty());
  for (const char* db_name : {"kx_rs_7z", "kx_rs_7z_new", "kx_rs_split", "kx_rs_split_new"}) {
    mariadb_server.drop(db_name);
  }
  postgres_server.drop("kx_rs_pg");
  postgres_server.drop("kx_rs_pg_new");
}

// A chain listed as "log A, full, log B, differential" (in two folders) is
// restored as full, differential, log A, log B, each file but the last left
// restoring; a database error on the differential stops the chain there.
TEST_F(RestoreTest, MssqlChainRunsInTypeOrderAndStopsAtItsFirstError) {
  FakeMssqlServer server(temp_root() + "mssql-restore", kMssqlLogin, kMssqlPassword);
  db.add_connection("mssql", "tcp", "127.0.0.1", server.port(), kMssqlLogin, kMssqlPassword, 0, nullptr, nullptr,
                    nullptr, nullptr, nullptr, "ms", kMssqlCredentials);
  server.update([](MssqlState& s) {
    MssqlState sales = make_mssql_database("Sales");
    sales["tables"]["t"] = {{"columns", {{{"name", "id"}, {"type", "INT"}, {"numeric", true}, {"width", 11}}}},
                            {"rows", MssqlState::array({MssqlState::array({1})})}};
    s["databases"]["Sales"] = sales;
  });
  Map params{{"ServerType", "mssql"}, {"Host", "127.0.0.1"}, {"Port", server.port()}, {"User", kMssqlLogin},
             {"Password", encrypt_password(kMssqlPassword)}, {"UseSsh", false}};
  MsSqlServer engine(read_db_connection(params));
  const std::string first = store + "a/", second = store + "b/";
  fs::create_directories(first);
  fs::create_directories(second);
  auto take = [&](const char* type, const std::string& name, const std::string& folder) {
    params["BackupType"] = type;
    engine.connection = read_db_connection(params);
    if (std::string(type) != "FULL") engine.handle_scripts("INSERT INTO [Sales].[dbo].[t] VALUES (1)", true);
    const std::string file = name + engine.backup_database("Sales", staging + name);
    fs::copy_file(staging + file, folder + file);
    return file;
  };
  const std::string full = take("FULL", "Sales_full", first);
  const std::string diff = take("DIFFERENTIAL", "Sales_diff", second);
  const std::string log_a = take("TRANSACTION_LOG", "Sales_logA", first);
  const std::string log_b = take("TRANSACTION_LOG", "Sales_logB", second);
  const Json chain = Json::array({backup(first, "Sales", {log_a}, 3), backup(first, "Sales", {full}, 1),
                                  backup(second, "Sales", {log_b}, 3), backup(second, "Sales", {diff}, 2)});
  auto downloads = [] {
    std::vector<std::string> names;
    for (const std::string& message : log_messages(log_text())) {
      if (message.starts_with("try to download a backup - ")) names.push_back(message.substr(27));
    }
    return names;
  };

  restore(request("Sales_copy", kMssqlCredentials), chain);
  EXPECT_EQ(answers().at("71"), kSuccess);
  EXPECT_EQ(downloads(), (std::vector<std::string>{full, diff, log_a, log_b}));
  const std::vector<std::string> rows = trace();
  ASSERT_EQ(rows.size(), 18u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows.back(), "EndRestore 6/2 null \"\" t");
  EXPECT_EQ(count_of(::testing::PrintToString(rows), "EndRestore"), 1u);
  MssqlState copy = server.database("Sales_copy");
  ASSERT_FALSE(copy.is_null());
  EXPECT_EQ(copy["state"], "ONLINE");
  EXPECT_EQ(copy["tables"]["t"]["rows"].size(), 4u);
  EXPECT_TRUE(left_in_working().empty());

  cloud().reset();
  clear_log();
  write_file(second + diff, "not a backup");
  restore(request("Sales_broken", kMssqlCredentials), chain, 72);
  EXPECT_EQ(downloads(), (std::vector<std::string>{full, diff}));
  const std::vector<std::string> broken = trace();
  ASSERT_EQ(broken.size(), 10u) << ::testing::PrintToString(broken);
  EXPECT_TRUE(broken.back().starts_with("EndRestore 7/2 \"failed to make a diff restore - ")) << broken.back();
  EXPECT_EQ(server.database("Sales_broken")["state"], "RESTORING");
  EXPECT_TRUE(left_in_working().empty());
}

// ---- Cancellation --------------------------------------------------------------

// A restore held mid-download (its stored file a FIFO that the test feeds and
// keeps open) and one held inside its MariaDB client (a dump that sleeps):
// CANCEL_RESTORE_BACKUP kills the restore with its whole group, removes its
// private folder, and the service gets exactly one EndRestore, CANCELED.
TEST_F(RestoreTest, ACancelledRestoreEndsWithItsWholeGroupAndItsFolder) {
  for (const bool in_client : {false, true}) {
    SCOPED_TRACE(in_client ? "inside the MariaDB client" : "mid-download");
    cloud().reset();
    const long long message_id = in_client ? 82 : 81;
    const std::string file = in_client ? "kx_rs_hold_c.sql" : "kx_rs_hold_d.sql";
    if (in_client) {
      write_file(store + file, "SELECT SLEEP(300);\n");
    } else {
      ASSERT_EQ(::mkfifo((store + file).c_str(), 0600), 0);
    }
    cloud().script("GetBackupsForRestoreEx", {{"data", Json::array({backup(store, "kx_rs_hold", {file})})}});
    ChildProcess restore = start_message(fetched(message_id, 2001, request("kx_rs_hold_new")));
    const pid_t group = restore.pid();

    int feed = -1;
    if (in_client) {
      // The client runs the dump in the restore's group.
      ASSERT_TRUE(wait_until(
          [&] {
            for (pid_t pid : group_members(group)) {
              if (command_line(pid).find("--database=kx_rs_hold_new") != std::string::npos) return true;
            }
            return false;
          },
          std::chrono::seconds(60)));
    } else {
      // The download has opened the file: part of it arrives, the rest never.
      const std::string fifo = store + file;
      ASSERT_TRUE(wait_until(
          [&] {
            feed = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return feed >= 0;
          },
          std::chrono::seconds(60)));
      ASSERT_EQ(::fcntl(feed, F_SETFL, 0), 0);
      const std::string part(200000, '\n');
      ASSERT_EQ(::write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      ASSERT_TRUE(wait_until(
          [&] {
            for (const auto& entry : fs::recursive_directory_iterator(working)) {
              if (entry.is_regular_file() && entry.file_size() > 0) return true;
            }
            return false;
          },
          std::chrono::seconds(30)));
    }
    const std::string restore_id =
        rows("SELECT MessageParam FROM MessageProcess WHERE MessageId = " + std::to_string(message_id)).at(0).at(0);
    ASSERT_NE(restore_id, "NULL");

    ServerMessage().handle_message(fetched(message_id + 10, 2002, {{"RestoreId", std::stoll(restore_id)}}));
    ASSERT_TRUE(restore.join(30.0));
    if (feed >= 0) ::close(feed);
    EXPECT_EQ(restore.exit_code(), 128 + SIGKILL);
    EXPECT_TRUE(group_members(group).empty());
    EXPECT_EQ(answers().at(std::to_string(message_id + 10)), kSuccess);
    const auto ends = cloud().requests_to("EndRestore");
    ASSERT_EQ(ends.size(), 1u);
    Json end = ends[0].json_body();
    EXPECT_TRUE(end.at("EndTime").get<std::string>().starts_with("/Date(")) << end;
    end["EndTime"] = "T";
    EXPECT_EQ(end, Json::parse(R"({"RestoreId": )" + restore_id + R"(, "BackupObjectId": 900, "Status": 8,
        "Message": "a restoration was canceled", "EndTime": "T",
        "Backups": [{"BackupObjectId": 900, "DownloadId": null, "Status": 3, "Message": ""}]})"));
    EXPECT_EQ(ends[0].param("agentKey"), kAgentKey);
    EXPECT_TRUE(left_in_working().empty());
    const std::string log = log_text();
    EXPECT_NE(log.find("process group " + std::to_string(group) + " was stopped"), std::string::npos);
    fs::remove(store + file);
  }
  mariadb_server.drop("kx_rs_hold_new");
}

}  // namespace
}  // namespace korvex::test
