// The sqlcmd stand-in behaves as the documented client does where the engine
// relies on it: options, exit status, message routing, variables, batches.
#include <gtest/gtest.h>

#include "helper/process.h"
#include "servers/mssql_engine/mssql_fixture.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

class SqlcmdStandIn : public MssqlTest {
 protected:
  CommandResult run(std::vector<std::string> options, std::optional<std::string> input = std::nullopt,
                    std::map<std::string, std::string> env = {{"SQLCMDPASSWORD", kMssqlPassword}}) {
    std::vector<std::string> argv = {KORVEX_SQLCMD, "-S", "127.0.0.1," + std::to_string(server->port()), "-U",
                                     kMssqlLogin};
    argv.insert(argv.end(), options.begin(), options.end());
    CommandOptions o;
    o.env = std::move(env);
    o.stdin_text = std::move(input);
    return run_command_result(argv, o);
  }
};

TEST_F(SqlcmdStandIn, ExitStatusAndMessageRouting) {
  const std::string msg = "Msg 50000, Level 16, State 1, Server KXFAKESQL, Line 1\nboom\n";
  struct Case {
    std::vector<std::string> options;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"-Q", "RAISERROR('boom', 16, 1)"}, 0, msg, ""},
      {{"-b", "-Q", "RAISERROR('boom', 16, 1)"}, 1, msg, ""},
      {{"-b", "-r0", "-Q", "RAISERROR('boom', 16, 1)"}, 1, "", msg},
      {{"-b", "-r0", "-Q", "RAISERROR('note', 10, 1); PRINT 'done'"}, 0, "note\ndone\n", ""},
      {{"-r1", "-Q", "PRINT 'done'"}, 0, "", "done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    const CommandResult r = run(c.options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(SqlcmdStandIn, OptionsLoginAndConnection) {
  CommandResult r = run({"-P", "secret"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Sqlcmd: '-P': Unknown Option. Enter '-?' for help.\n");
  r = run({"-Q"});
  EXPECT_EQ(r.err, "Sqlcmd: '-Q': Missing argument. Enter '-?' for help.\n");
  r = run({"-Q", "SELECT 1"}, std::nullopt, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Sqlcmd: Error: Login failed for user 'kx_sa'.\n");
  r = run({"-d", "nosuchdb", "-Q", "SELECT 1"});
  EXPECT_EQ(r.err, "Sqlcmd: Error: Cannot open database \"nosuchdb\" requested by the login. The login failed.\n");

  const CommandResult refused = run_command_result({KORVEX_SQLCMD, "-S", "127.0.0.1,1", "-U", kMssqlLogin});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Sqlcmd: Error: TCP Provider: Connection refused (127.0.0.1,1). Login timeout expired.\n");
}

TEST_F(SqlcmdStandIn, VariablesBatchesAndResultSets) {
  // $(name) is substituted, or stops the batch when unknown, unless -x.
  CommandResult r = run({"-h", "-1", "-v", "who=World", "-Q", "SELECT 'Hello $(who)'"});
  EXPECT_EQ(r.out, "Hello World\n\n(1 row affected)\n");
  r = run({"-b", "-Q", "SELECT '$(nothing_set_here)'"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "'nothing_set_here' scripting variable not defined.\n");
  r = run({"-x", "-h", "-1", "-W", "-Q", "SET NOCOUNT ON; SELECT '$(who)'"});
  EXPECT_EQ(r.out, "$(who)\n");

  // Standard input without -Q; GO ends a batch; -b skips the batches after a failed one.
  r = run({"-b", "-h", "-1", "-W"}, "SET NOCOUNT ON\nSELECT 'one'\nGO\nRAISERROR('two', 16, 1)\nGO\nSELECT 'three'\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "one\nMsg 50000, Level 16, State 1, Server KXFAKESQL, Line 1\ntwo\n");

  // Columns padded to their width unless -W; numbers to the right.
  r = run({"-Q", "SELECT COUNT(*) FROM [master].[dbo].[t]"});
  EXPECT_EQ(r.out, "Msg 208, Level 16, State 1, Server KXFAKESQL, Line 1\nInvalid object name 't'.\n");
  make_database("Db", 12);
  r = run({"-Q", "SELECT COUNT(*) FROM [Db].[dbo].[t]"});
  EXPECT_EQ(r.out, "           \n-----------\n         12\n\n(1 row affected)\n");
  r = run({"-Q", "SELEC 1"});
  EXPECT_EQ(r.out, "Msg 102, Level 15, State 1, Server KXFAKESQL, Line 1\nIncorrect syntax near 'SELEC'.\n");
}

TEST_F(SqlcmdStandIn, TablesKeepTheirValuesThroughBackupAndRestore) {
  make_database("Db", 0);
  ASSERT_EQ(run({"-b", "-Q",
                 "USE [Db]; CREATE TABLE [p] (id int PRIMARY KEY, label nvarchar(10), note varchar(max)); "
                 "INSERT INTO [p] (id, label) VALUES (1, 'it''s'), (2, N'two'); INSERT INTO [p] VALUES (3, 3, NULL)"})
                .exit_code,
            0);
  const std::vector<std::string> rows = {"-h", "-1", "-W", "-s", "|", "-Q"};
  auto select = [&](const std::string& sql) {
    std::vector<std::string> options = rows;
    options.push_back("SET NOCOUNT ON; " + sql);
    return run(options).out;
  };
  EXPECT_EQ(select("SELECT * FROM [Db].[dbo].[p]"), "1|it's|NULL\n2|two|NULL\n3|3|NULL\n");
  EXPECT_EQ(select("SELECT label, id FROM [Db].[dbo].[p] WHERE id = 2 AND label = 'two'"), "two|2\n");
  EXPECT_EQ(select("SELECT COUNT(*) FROM [Db].[information_schema].[tables] WHERE table_name = 'P'"), "1\n");
  // Under headers, columns are as wide as their type.
  EXPECT_EQ(run({"-Q", "SELECT id, label FROM [Db].[dbo].[p] WHERE label = 'two'"}).out,
            "id          label     \n----------- ----------\n          2 two       \n\n(1 row affected)\n");

  const std::string msg = "Msg %, Level %, State 1, Server KXFAKESQL, Line 1\n";
  auto message = [&](const char* number, const char* level, const std::string& text) {
    std::string head = msg;
    head.replace(head.find('%'), 1, number);
    head.replace(head.find('%'), 1, level);
    return head + text + "\n";
  };
  struct Case {
    std::string sql, out;
  } cases[] = {
      {"SELECT nope FROM [Db].[dbo].[p]", message("207", "16", "Invalid column name 'nope'.")},
      {"INSERT INTO [Db].[dbo].[p] VALUES (4)",
       message("213", "16", "Column name or number of supplied values does not match table definition.")},
      {"INSERT INTO [Db].[dbo].[p] (id) VALUES (4, 'x')",
       message("110", "15",
               "There are fewer columns in the INSERT statement than values specified in the VALUES clause. The "
               "number of values in the VALUES clause must match the number of columns specified in the INSERT "
               "statement.")},
      {"INSERT INTO [Db].[dbo].[p] (id, nope) VALUES (4, 'x')", message("207", "16", "Invalid column name 'nope'.")},
      {"INSERT INTO [Db].[dbo].[p] (id) VALUES (5), ('five')",
       message("245", "16", "Conversion failed when converting the varchar value 'five' to data type int.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const CommandResult r = run({"-b", "-Q", c.sql});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(select("SELECT COUNT(*) FROM [Db].[dbo].[p]"), "3\n");  // a failed INSERT adds no row

  // A backup carries the values; rows added later are not in it.
  const std::string file = temp_root() + "values.bak";
  ASSERT_EQ(run({"-b", "-Q", "BACKUP DATABASE [Db] TO DISK = '" + file + "'"}).exit_code, 0);
  ASSERT_EQ(run({"-b", "-Q", "INSERT INTO [Db].[dbo].[p] (id, label) VALUES (9, 'later')"}).exit_code, 0);
  ASSERT_EQ(run({"-b", "-Q", "RESTORE DATABASE [Db2] FROM DISK = '" + file +
                                 "' WITH MOVE 'Db' TO '/x/Db2.mdf', MOVE 'Db_log' TO '/x/Db2.ldf'"})
                .exit_code,
            0);
  EXPECT_EQ(select("SELECT id, label FROM [Db2].[dbo].[p]"), "1|it's\n2|two\n3|3\n");
}

TEST_F(SqlcmdStandIn, BackupAppendsToAnExistingFileAndRestoreReadsTheFirstSet) {
  make_database("Db", 1);
  const std::string file = temp_root() + "append.bak";
  ASSERT_EQ(run({"-b", "-Q", "BACKUP DATABASE [Db] TO DISK = '" + file + "'"}).exit_code, 0);
  ASSERT_EQ(run({"-b", "-Q", "INSERT INTO [Db].[dbo].[t] VALUES (1)"}).exit_code, 0);
  const CommandResult second = run({"-b", "-Q", "BACKUP DATABASE [Db] TO DISK = '" + file + "'"});
  EXPECT_NE(second.out.find("for database 'Db', file 'Db' on file 2."), std::string::npos)
      << second.out;
  ASSERT_EQ(run({"-b", "-Q", "RESTORE DATABASE [Db2] FROM DISK = '" + file +
                                 "' WITH MOVE 'Db' TO '/x/Db2.mdf', MOVE 'Db_log' TO '/x/Db2.ldf'"})
                .exit_code,
            0);
  EXPECT_EQ(rows_of("Db2"), 1);
  ASSERT_EQ(run({"-b", "-Q", "RESTORE DATABASE [Db3] FROM DISK = '" + file +
                                 "' WITH FILE = 2, MOVE 'Db' TO '/x/Db3.mdf', MOVE 'Db_log' TO '/x/Db3.ldf'"})
                .exit_code,
            0);
  EXPECT_EQ(rows_of("Db3"), 2);

  // Without MOVE the files would overwrite those of Db; a MOVE of an unknown
  // logical name is refused.
  CommandResult r = run({"-b", "-r0", "-Q", "RESTORE DATABASE [Db4] FROM DISK = '" + file + "'"});
  EXPECT_NE(r.err.find("Msg 1834, Level 16, State 1"), std::string::npos) << r.err;
  r = run({"-b", "-r0", "-Q", "RESTORE DATABASE [Db4] FROM DISK = '" + file + "' WITH MOVE 'Other' TO '/x/y.mdf'"});
  EXPECT_EQ(r.err,
            "Msg 3234, Level 16, State 2, Server KXFAKESQL, Line 1\nLogical file 'Other' is not part of database "
            "'Db4'. Use RESTORE FILELISTONLY to list the logical file names.\nMsg 3013, Level 16, State 1, Server "
            "KXFAKESQL, Line 1\nRESTORE DATABASE is terminating abnormally.\n");
  EXPECT_EQ(state_of("Db4"), "");
}

}  // namespace
}  // namespace korvex::test
