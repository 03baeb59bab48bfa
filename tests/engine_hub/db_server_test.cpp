// DbServer: the engine choice, listings, records around scripts and commands,
// and restore results, against the loopback MariaDB where a server is needed.
#include "engine_hub/db_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "servers/mysql_engine/mariadb_server.h"
#include "servers/mysql_engine/mysql_engine.h"
#include "state_store/local_db.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

class DbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir();
    state.create_db_tables_and_update_db_version();
    clear_log();
  }

  // A running job's map: what the job log reads.
  Map job() {
    const Map backup = state.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
    return Map{{"BackupId", backup},     {"AgentKey", "agent-key-1"}, {"IsSilentMode", true},
               {"IsConsoleMode", false}, {"CountErrors", 0},          {"Severity", 2},
               {"BackupType", "FULL"}};
  }

  // The server of a job with these scripts, recording into `record`.
  static DbServer job_server(JobScripts scripts, Map& record) {
    return DbServer(read_db_connection(mariadb_server.connection()), std::move(scripts), &record);
  }

  // The job's records: action and values, in order.
  Map records(const Map& params) {
    Map out = Map::array();
    for (const Map& log : state.get_backup_logs(params.at("BackupId"))) {
      Map values = Map::object();
      for (const Map& p : state.get_backup_log_params(log.at("Id"))) values[p.at("ParamName").get<std::string>()] = p.at("ParamValue");
      out.push_back(Map::array({log.at("ActionType"), values}));
    }
    return out;
  }

  LocalDB state;
};

TEST_F(DbServerTest, EngineClassIsChosenByTheExactServerType) {
  DbServer server(read_db_connection(Map{{"ServerType", "mysql"}, {"ConnectionType", "phpmyadmin"}}));
  std::vector<std::string> names;
  for (const auto& entry : server.get_available_server_classes()) names.push_back(entry.first);
  const std::vector<std::string> expected{"mysql", "postgresql", "mssql"};
  EXPECT_EQ(names, expected);
  EXPECT_NE(dynamic_cast<MySql*>(server.get_engine_hub_class_instance().get()), nullptr);

  for (const Map& type : {Map("MySQL"), Map(" mysql"), Map("phpmyadmin"), Map("MSSQL"), Map(""), Map(4)}) {
    SCOPED_TRACE(type.dump());
    DbServer facade(read_db_connection(Map{{"ServerType", type}}));
    EXPECT_EQ(error_of([&] { facade.get_databases_names(); }),
              "There is no db class for a server type " + value_text(type) + " to run a job");
    EXPECT_EQ(facade.restore_backup("new", "/nowhere.sql", "old", 1, true),
              "There is no db class for a server type " + value_text(type) + " to run a job");
  }
  EXPECT_EQ(error_of([&] { DbServer(read_db_connection(Map::object())).test_db_connection(); }),
            "There is no db class for a server type None to run a job");
  EXPECT_EQ(error_of([&] { DbServer().backup("db", "/tmp/x"); }),
            "There is no db class for a server type None to run a job");
}

TEST_F(DbServerTest, FailedListingGivesNothingAndOneWarning) {
  Map params = mariadb_server.connection();
  params["Password"] = nullptr;
  DbServer server(read_db_connection(params));
  EXPECT_EQ(server.get_databases_names(), std::vector<std::string>{});
  EXPECT_EQ(server.get_non_system_databases(), std::vector<std::string>{});
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "WARNING - "), 2u) << log;
  const size_t warning = log.find("WARNING - ");
  EXPECT_NE(log.find("Access denied for user", warning), std::string::npos);
  EXPECT_LT(warning, log.find("return databases names"));
  // Each call builds its engine on the connection as it is then.
  server.connection = read_db_connection(mariadb_server.connection());
  EXPECT_FALSE(server.get_databases_names().empty());
  EXPECT_EQ(server.test_db_connection(), (Map{{"is_success", true}, {"error", ""}}));
}

TEST_F(DbServerTest, ScriptsThenCommandsEachFramedByTwoRecords) {
  mariadb_server.make_sample("kx_hub", "t1", 0);
  Map params = job();
  JobScripts scripts;
  scripts.sql_before = {"INSERT INTO kx_hub.t1 VALUES (1, 'a')", "SELECT COUNT(*) AS n FROM kx_hub.t1"};
  scripts.commands_before = {"printf one", "printf ' two'"};
  job_server(scripts, params).run_scripts_before_backup();
  EXPECT_EQ(records(params),
            Map::array({Map::array({"Job_RunScriptBeforeBackup1", {{"Script", "SQL"}}}),
                        Map::array({"Job_ScriptOutput3", {{"Script", "SQL"}, {"ExitCode", "Success"}, {"Output", "n\n1\n"}}}),
                        Map::array({"Job_RunScriptBeforeBackup1", {{"Script", "Linux cmd"}}}),
                        Map::array({"Job_ScriptOutput3",
                                    {{"Script", "Linux cmd"}, {"ExitCode", "Success"}, {"Output", "one two"}}})}));
  EXPECT_EQ(params["ActionType"], "Job_ScriptOutput3");
  mariadb_server.drop("kx_hub");
}

TEST_F(DbServerTest, FirstFailureStopsTheGroup) {
  const std::string marker = temp_root() + "marker";
  Map params = job();
  JobScripts scripts;
  scripts.commands_after = {"ls /nonexistent-kx", "touch '" + marker + "'"};
  const std::string failed = "ls: cannot access '/nonexistent-kx': No such file or directory\n";
  EXPECT_EQ(error_of([&] { job_server(scripts, params).run_scripts_after_backup(); }), failed);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(records(params),
            Map::array({Map::array({"Job_RunScriptAfterBackup1", {{"Script", "Linux cmd"}}}),
                        Map::array({"Korvex_ScriptError3", {{"Script", "Linux cmd"}, {"Error", failed}}})}));

  // A failing SQL group: its commands do not run.
  Map sql = job();
  JobScripts broken;
  broken.sql_before = {"SELEC broken"};
  broken.commands_before = {"touch '" + marker + "'"};
  const std::optional<std::string> error = error_of([&] { job_server(broken, sql).run_scripts_before_backup(); });
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("ERROR 1064"), std::string::npos) << *error;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(records(sql).size(), 2u);
  // The client's copy of the script never enters the log or the records.
  EXPECT_EQ(error->find("SELEC broken\n"), std::string::npos) << *error;
  EXPECT_EQ(log_text().find("SELEC broken\n"), std::string::npos);
}

TEST_F(DbServerTest, NothingToRunStillBuildsTheEngine) {
  Map params = job();
  job_server({}, params).run_scripts_before_backup();
  EXPECT_EQ(records(params), Map::array());
  DbServer other_type = job_server({}, params);
  other_type.connection.server_type = "MySQL";
  EXPECT_EQ(error_of([&] { other_type.run_scripts_before_backup(); }),
            "There is no db class for a server type MySQL to run a job");
}

TEST_F(DbServerTest, RestoreHandsBackTheEnginesResult) {
  DbServer server(read_db_connection(mariadb_server.connection()));
  const std::string missing = temp_root() + "none.sql";
  EXPECT_EQ(server.restore_backup("kx_new", missing, "kx_old", 1, true),
            "cannot read the backup file " + missing + ": No such file or directory");
  const std::string dump = temp_root() + "one.sql";
  std::ofstream(dump) << "CREATE TABLE t1 (id INT);\nINSERT INTO t1 VALUES (1), (2);\n";
  EXPECT_EQ(server.restore_backup("kx_new", dump, "kx_old", 1, true), std::nullopt);
  EXPECT_EQ(mariadb_server.admin_sql("kx_new", "SELECT COUNT(*) FROM t1"), "2\n");
  EXPECT_EQ(server.backup("kx_new", temp_root() + "again"), ".sql");
  mariadb_server.drop("kx_new");
}

}  // namespace
}  // namespace korvex::test
