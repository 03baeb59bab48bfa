// MsSqlServer against the sqlcmd stand-in: what reaches the client, and what
// the server makes of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "helper/cipher.h"
#include "servers/mssql_engine/mssql_engine.h"
#include "servers/mssql_engine/mssql_fixture.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

// The last argument vector the stand-in received.
std::vector<std::string> last_argv(const FakeMssqlServer& server) {
  auto log = server.argv_log();
  return log.empty() ? std::vector<std::string>{} : log.back();
}

std::string backup_dir() {
  const std::string dir = temp_root() + "bk 'q'/";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST_F(MssqlTest, BackupTypesChooseStatementAndExtension) {
  const std::string db = "Sa]les $(HOME)";
  make_database(db, 3);
  const std::string base = backup_dir() + "it's";
  // The path as a T-SQL literal: its quotes doubled.
  auto literal = [](const std::string& path) {
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  const std::string name = "[Sa]]les $(HOME)]";
  struct Case {
    const char* type;
    const char* ext;
    std::string sql;
  } cases[] = {
      {"FULL", ".bak", "BACKUP DATABASE " + name + " TO DISK = " + literal(base + ".bak")},
      {"FULL_COPY_ONLY_BACKUP", ".bak", "BACKUP DATABASE " + name + " TO DISK = " + literal(base + ".bak") + " WITH COPY_ONLY;"},
      {"DIFFERENTIAL", ".dif", "BACKUP DATABASE " + name + " TO DISK = " + literal(base + ".dif") + " WITH DIFFERENTIAL;"},
      {"TRANSACTION_LOG", ".trn", "BACKUP LOG " + name + " TO DISK = " + literal(base + ".trn") + ";"},
      {"TRANSACTION_LOG_COPY_ONLY_BACKUP_CONST", ".trn",
       "BACKUP LOG " + name + " TO DISK = " + literal(base + ".trn") + " WITH COPY_ONLY;"},
      {"UNKNOWN", ".bak", "BACKUP DATABASE " + name + " TO DISK = " + literal(base + ".bak")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Map params = connection();
    params["BackupType"] = c.type;
    MsSqlServer engine(read_db_connection(params));
    EXPECT_EQ(engine.backup_database(db, base), c.ext);
    const std::vector<std::string> argv = last_argv(*server);
    const std::vector<std::string> expected = {KORVEX_SQLCMD, "-S", "127.0.0.1," + std::to_string(server->port()),
                                               "-U", kMssqlLogin, "-d", "master", "-b", "-r0", "-x", "-Q", c.sql};
    EXPECT_EQ(argv, expected);
    EXPECT_TRUE(std::filesystem::exists(base + c.ext));
  }
  EXPECT_EQ(rows_of(db), 3);
}

TEST_F(MssqlTest, UnitedStatesBacksUpAndRestores) {
  make_database("UnitedStates", 4);
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  const std::string base = backup_dir() + "UnitedStates";
  ASSERT_EQ(engine.backup_database("UnitedStates", base), ".bak");
  EXPECT_EQ(engine.restore(base + ".bak", "UnitedStates", "UnitedStates", 1, true), std::nullopt);
  EXPECT_EQ(state_of("UnitedStates"), "ONLINE");
  EXPECT_EQ(rows_of("UnitedStates"), 4);
}

TEST_F(MssqlTest, ChainRestoresEndOnlineOnlyWithTheirLastFile) {
  make_database("Sales", 1);
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  const std::string dir = backup_dir();
  auto backup = [&](const char* type, const std::string& name, int more_rows) {
    params["BackupType"] = type;
    engine.connection = read_db_connection(params);
    if (more_rows) engine.handle_scripts("INSERT INTO [Sales].[dbo].[t] VALUES (1)", true);
    return engine.backup_database("Sales", dir + name);
  };
  const std::string full = dir + "full" + backup("FULL", "full", 0);
  const std::string diff = dir + "diff" + backup("DIFFERENTIAL", "diff", 1);
  const std::string log1 = dir + "log1" + backup("TRANSACTION_LOG", "log1", 1);
  const std::string log2 = dir + "log2" + backup("TRANSACTION_LOG", "log2", 1);
  EXPECT_EQ(rows_of("Sales"), 4);

  // full -> diff -> log -> log, RECOVERY only with the last file.
  EXPECT_EQ(engine.restore(full, "Sales_chain", "Sales", 1, false), std::nullopt);
  EXPECT_EQ(state_of("Sales_chain"), "RESTORING");
  EXPECT_EQ(engine.restore(diff, "Sales_chain", "Sales", 2, false), std::nullopt);
  EXPECT_EQ(engine.restore(log1, "Sales_chain", "Sales", 3, false), std::nullopt);
  EXPECT_EQ(state_of("Sales_chain"), "RESTORING");
  EXPECT_EQ(engine.restore(log2, "Sales_chain", "Sales", 3, true), std::nullopt);
  EXPECT_EQ(state_of("Sales_chain"), "ONLINE");
  EXPECT_EQ(rows_of("Sales_chain"), 4);

  // The chain's last file is missing: the database stays restoring.
  EXPECT_EQ(engine.restore(full, "Sales_part", "Sales", 1, false), std::nullopt);
  EXPECT_EQ(engine.restore(diff, "Sales_part", "Sales", 2, false), std::nullopt);
  EXPECT_EQ(engine.restore(log1, "Sales_part", "Sales", 3, false), std::nullopt);
  // Differential and log restores raise; DbServer turns the error into text.
  const std::optional<std::string> missing = error_of([&] { engine.restore(dir + "gone.trn", "Sales_part", "Sales", 3, true); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("failed to make a trans log restore - Msg 3201, Level 16, State 2", 0), 0u) << *missing;
  EXPECT_NE(missing->find("Cannot open backup device '" + dir + "gone.trn'"), std::string::npos) << *missing;
  EXPECT_EQ(state_of("Sales_part"), "RESTORING");

  // A log out of the chain is refused by the server; so is a differential
  // onto a database that is not restoring.
  EXPECT_EQ(engine.restore(full, "Sales_gap", "Sales", 1, false), std::nullopt);
  const std::optional<std::string> gap = error_of([&] { engine.restore(log2, "Sales_gap", "Sales", 3, true); });
  ASSERT_TRUE(gap);
  EXPECT_NE(gap->find("Msg 4305, Level 16"), std::string::npos) << *gap;
  EXPECT_EQ(state_of("Sales_gap"), "RESTORING");
  const std::optional<std::string> online = error_of([&] { engine.restore(diff, "Sales_chain", "Sales", 2, true); });
  ASSERT_TRUE(online);
  EXPECT_EQ(online->rfind("failed to make a diff restore - Msg 3117", 0), 0u) << *online;

  const std::string log = log_text();
  EXPECT_NE(log.find("try to restore mssql database from a trans backup"), std::string::npos);
  EXPECT_NE(log.find("a restore of a differential backup is finished"), std::string::npos);
}

TEST_F(MssqlTest, FullRestoreMovesEveryLogicalFileTheBackupLists) {
  MssqlState files = MssqlState::array();
  files.push_back({{"logical", "SalesData"}, {"physical", "/var/opt/mssql/data/SalesData.mdf"}, {"type", "D"}});
  files.push_back({{"logical", "Sales Extra"}, {"physical", "/var/opt/mssql/data/SalesExtra.ndf"}, {"type", "D"}});
  files.push_back({{"logical", "SalesLog"}, {"physical", "/var/opt/mssql/data/SalesLog.ldf"}, {"type", "L"}});
  make_database("Sales", 7, files);
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  const std::string base = backup_dir() + "sales";
  ASSERT_EQ(engine.backup_database("Sales", base), ".bak");

  EXPECT_EQ(engine.restore(base + ".bak", "Sales_copy", "Sales", 1, true), std::nullopt);
  const MssqlState copy = server->database("Sales_copy");
  ASSERT_FALSE(copy.is_null());
  EXPECT_EQ(copy["state"], "ONLINE");
  std::vector<std::string> physical;
  for (const auto& f : copy["files"]) physical.push_back(f["logical"].get<std::string>() + " " + f["physical"].get<std::string>());
  EXPECT_EQ(physical, (std::vector<std::string>{"SalesData /var/opt/mssql/data/Sales_copy.mdf",
                                                "Sales Extra /var/opt/mssql/data/Sales_copy_2.ndf",
                                                "SalesLog /var/opt/mssql/data/Sales_copy.ldf"}));
  EXPECT_EQ(rows_of("Sales_copy"), 7);
  EXPECT_EQ(state_of("Sales"), "ONLINE");
  EXPECT_EQ(rows_of("Sales"), 7);
}

TEST_F(MssqlTest, UnreadableBackupFailsBeforeTheDatabaseIsDropped) {
  make_database("Keep", 5);
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  const std::string dir = backup_dir();
  write_file(dir + "foreign.bak", "not a backup\n");
  write_file(dir + "empty.bak", "");
  struct Case {
    std::string path, text;
  } cases[] = {
      {dir + "missing.bak", "Msg 3201, Level 16, State 2, Server KXFAKESQL, Line 1\nCannot open backup device '" + dir +
                                "missing.bak'. Operating system error 2(No such file or directory).\n"},
      {dir + "foreign.bak", "Msg 3241, Level 16, State 0, Server KXFAKESQL, Line 1\nThe media family on device '" +
                                dir + "foreign.bak' is incorrectly formed. SQL Server cannot process this media family.\n"},
      {dir + "empty.bak", "Msg 3241, Level 16, State 0, Server KXFAKESQL, Line 1\nThe media family on device '" + dir +
                              "empty.bak' is incorrectly formed. SQL Server cannot process this media family.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string> error = engine.restore(c.path, "Keep", "Keep", 1, true);
    EXPECT_EQ(error, "failed to restore a mssql data - " + c.text +
                         "Msg 3013, Level 16, State 1, Server KXFAKESQL, Line 1\nRESTORE FILELIST is terminating "
                         "abnormally.\n");
    EXPECT_EQ(state_of("Keep"), "ONLINE");
    EXPECT_EQ(rows_of("Keep"), 5);
  }
  EXPECT_NE(log_text().find("failed to restore a mssql database"), std::string::npos);
}

TEST_F(MssqlTest, LeftoverBackupFileIsReplacedNotAppendedTo) {
  make_database("Orders", 2);
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  const std::string base = backup_dir() + "orders";
  ASSERT_EQ(engine.backup_database("Orders", base), ".bak");
  engine.handle_scripts("INSERT INTO [Orders].[dbo].[t] VALUES (1), (2), (3)", true);
  ASSERT_EQ(engine.backup_database("Orders", base), ".bak");
  // One backup set in the file: the restore reads the newer one.
  const std::string media = read_file(base + ".bak");
  EXPECT_EQ(std::count(media.begin(), media.end(), '\n'), 2) << media;
  EXPECT_EQ(engine.restore(base + ".bak", "Orders_copy", "Orders", 1, true), std::nullopt);
  EXPECT_EQ(rows_of("Orders_copy"), 5);
}

TEST_F(MssqlTest, FailedBackupRaisesTheServersMessageAndLeavesNoFile) {
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  const std::string base = backup_dir() + "nothing";
  EXPECT_EQ(error_of([&] { engine.backup_database("NoSuchDb", base); }),
            "failed to backup a mssql data - Msg 911, Level 16, State 1, Server KXFAKESQL, Line 1\nDatabase "
            "'NoSuchDb' does not exist. Make sure that the name is entered correctly.\nMsg 3013, Level 16, State 1, "
            "Server KXFAKESQL, Line 1\nBACKUP DATABASE is terminating abnormally.\n");
  EXPECT_FALSE(std::filesystem::exists(base + ".bak"));
}

TEST_F(MssqlTest, NamesWithLineBreaksOrNulAreRefusedBeforeAnyRun) {
  make_database("Safe", 1);
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  const size_t runs = server->argv_log().size();
  const std::string refused = "a database name or path for sqlcmd must not contain a line break or NUL";
  EXPECT_EQ(error_of([&] { engine.backup_database("Safe\nGO\nDROP DATABASE [Safe]", backup_dir() + "x"); }), refused);
  EXPECT_EQ(error_of([&] { engine.backup_database("Safe", backup_dir() + "x\r"); }), refused);
  EXPECT_EQ(engine.restore(backup_dir() + "x.bak", std::string("Safe\0x", 6), "Safe", 1, true), refused);
  EXPECT_EQ(error_of([&] { engine.restore(backup_dir() + "x\n.trn", "Safe", "Safe", 3, true); }), refused);
  EXPECT_EQ(server->argv_log().size(), runs);
  EXPECT_EQ(state_of("Safe"), "ONLINE");
}

TEST_F(MssqlTest, ListingGivesOneNamePerLine) {
  make_database("with blanks in it", 0);
  make_database("Master", 0);  // another case than the system database
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  EXPECT_EQ(engine.get_databases_names(),
            (std::vector<std::string>{"master", "tempdb", "model", "msdb", "with blanks in it", "Master"}));
  EXPECT_EQ(engine.get_non_system_databases(), (std::vector<std::string>{"with blanks in it", "Master"}));
  const std::vector<std::string> argv = last_argv(*server);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 9, argv.end()),
            (std::vector<std::string>{"-h", "-1", "-W", "-x", "-Q",
                                      "SET NOCOUNT ON; SELECT name FROM master.sys.databases;"}));

  Map wrong = connection();
  wrong["Password"] = encrypt_password("wrong");
  EXPECT_EQ(MsSqlServer(read_db_connection(wrong)).get_databases_names(), std::vector<std::string>{});
  EXPECT_NE(log_text().find("failed to make mssql server request - Sqlcmd: Error: Login failed for user 'kx_sa'."),
            std::string::npos);
}

TEST_F(MssqlTest, ConnectionTestReadsAnEmptyStandardInput) {
  // A standard input that never ends: a client that read it would hang.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  Map params = connection();
  const Map result = MsSqlServer(read_db_connection(params)).test_db_connection();
  ::dup2(saved, 0);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(result, (Map{{"connection", true}, {"connection_error", ""}}));
}

TEST_F(MssqlTest, ConnectionFailuresCarryTheClientsText) {
  Map wrong = connection();
  wrong["Password"] = encrypt_password("wrong");
  EXPECT_EQ(MsSqlServer(read_db_connection(wrong)).test_db_connection(),
            (Map{{"connection", false}, {"connection_error", "Sqlcmd: Error: Login failed for user 'kx_sa'.\n"}}));
  EXPECT_NE(log_text().find("try to connect to mssql failed"), std::string::npos);

  // No stored password: no SQLCMDPASSWORD at all, so only a login without a
  // password gets in.
  Map none = connection();
  none["Password"] = nullptr;
  EXPECT_EQ(MsSqlServer(read_db_connection(none)).test_db_connection().at("connection"), false);
  server->update([](MssqlState& s) { s["logins"]["kx_sa"] = ""; });
  EXPECT_EQ(MsSqlServer(read_db_connection(none)).test_db_connection().at("connection"), true);

  Map malformed = connection();
  malformed["Password"] = "not the stored form";
  EXPECT_EQ(MsSqlServer(read_db_connection(malformed)).test_db_connection().at("connection"), false);
}

TEST_F(MssqlTest, ScriptsFailOnTheServersErrorAndCommandsNeedNoClient) {
  make_database("Shop", 0);
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  EXPECT_EQ(engine.handle_scripts("SET NOCOUNT ON; INSERT INTO [Shop].[dbo].[t] VALUES (1), (2)", true), "");
  EXPECT_EQ(rows_of("Shop"), 2);
  EXPECT_EQ(engine.handle_scripts("SELECT 'UnitedStates' AS Country", true),
            "Country     \n------------\nUnitedStates\n\n(1 row affected)\n");
  EXPECT_EQ(error_of([&] { engine.handle_scripts("INSERT INTO [Shop].[dbo].[missing] VALUES (1)", true); }),
            "Msg 208, Level 16, State 1, Server KXFAKESQL, Line 1\nInvalid object name 'missing'.\n");
  EXPECT_EQ(error_of([&] { engine.handle_scripts("RAISERROR('stop here', 16, 1)", true); }),
            "Msg 50000, Level 16, State 1, Server KXFAKESQL, Line 1\nstop here\n");

  Map no_password = connection();
  no_password.erase("Password");
  EXPECT_EQ(MsSqlServer(read_db_connection(no_password)).handle_scripts("printf '%s' \"$((6 * 7))\"", false), "42");
  EXPECT_EQ(error_of([&] { engine.handle_scripts("echo broken >&2; exit 3", false); }), "broken\n");
}

TEST_F(MssqlTest, PasswordNeverInAnArgumentVectorOrTheLog) {
  make_database("Db", 1);
  Map params = connection();
  MsSqlServer engine(read_db_connection(params));
  engine.get_databases_names();
  engine.backup_database("Db", backup_dir() + "pw");
  engine.handle_scripts("SELECT 1", true);
  for (const auto& argv : server->argv_log())
    for (const std::string& word : argv) EXPECT_EQ(word.find(kMssqlPassword), std::string::npos) << word;
  const std::string log = log_text();
  EXPECT_EQ(log.find(kMssqlPassword), std::string::npos);
  // A script is logged by its length, not its text.
  EXPECT_NE(log.find("a mssql request params -Q <SQL script, 9 bytes>"), std::string::npos);
  EXPECT_EQ(::getenv("SQLCMDPASSWORD"), nullptr);
}

}  // namespace
}  // namespace korvex::test
