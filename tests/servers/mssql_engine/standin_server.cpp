#include "servers/mssql_engine/standin_server.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "helper/cipher.h"
#include "helper/process.h"
#include "servers/mssql_engine/mssql_engine.h"
#include "servers/mssql_engine/mssql_fixture.h"
#include "support/fake_mssql.h"
#include "support/test_env.h"

namespace korvex::test {

namespace {

const FakeMssqlServer& fake_server() {
  prepare_mssql_environment();
  static const FakeMssqlServer server(temp_root() + "mssql-suite", kMssqlLogin, kMssqlPassword);
  return server;
}

}  // namespace

Map MssqlStandInServer::connection() const {
  return Map{{"ServerType", "mssql"},
             {"Host", "127.0.0.1"},
             {"Port", fake_server().port()},
             {"User", kMssqlLogin},
             {"Password", encrypt_password(kMssqlPassword)},
             {"UseSsh", false},
             {"BackupType", "FULL"}};
}

std::unique_ptr<DbEngine> MssqlStandInServer::engine(const Map& params) const {
  return std::make_unique<MsSqlServer>(read_db_connection(params));
}

std::string MssqlStandInServer::admin_sql(const std::string& db, const std::string& sql) const {
  CommandOptions o;
  o.env["SQLCMDPASSWORD"] = kMssqlPassword;
  // A procedure must open its batch; it gives no result set to count.
  const bool procedure = sql.rfind("CREATE PROCEDURE ", 0) == 0;
  const CommandResult r = run_command_result(
      {KORVEX_SQLCMD, "-S", "127.0.0.1," + std::to_string(fake_server().port()), "-U", kMssqlLogin, "-d",
       db.empty() ? "master" : db, "-b", "-r0", "-x", "-h", "-1", "-W", "-s", "\t", "-Q", procedure ? sql : "SET NOCOUNT ON; " + sql},
      o);
  EXPECT_EQ(r.exit_code, 0) << r.err << " in: " << sql;
  return r.out;
}

std::string MssqlStandInServer::quote(const std::string& identifier) const { return mssql_identifier(identifier); }

void MssqlStandInServer::make_sample(const std::string& db, const std::string& table, int rows) const {
  drop(db);
  admin_sql("", "CREATE DATABASE " + quote(db));
  std::string sql = "CREATE TABLE " + quote(table) + " (id int PRIMARY KEY, label nvarchar(100));";
  for (int id = 1; id <= rows; ++id) {
    sql += id == 1 ? " INSERT INTO " + quote(table) + " (id, label) VALUES " : ", ";
    sql += "(" + std::to_string(id) + ", 'row " + std::to_string(id) + "')";
  }
  admin_sql(db, sql);
  admin_sql(db, "CREATE PROCEDURE kx_count AS SELECT COUNT(*) FROM " + quote(table));
}

std::string MssqlStandInServer::schema_signature(const std::string& db) const {
  return admin_sql(db, "SELECT name FROM sys.procedures") + admin_sql(db, "SELECT name FROM sys.tables");
}

void MssqlStandInServer::drop(const std::string& db) const { admin_sql("", "DROP DATABASE IF EXISTS " + quote(db)); }

std::string MssqlStandInServer::sleep_sql(int seconds) const {
  char delay[16];
  std::snprintf(delay, sizeof delay, "00:00:%02d", seconds % 60);
  return std::string("WAITFOR DELAY '") + delay + "'";
}

EngineServer::ScriptsTable MssqlStandInServer::make_scripts_table(const std::string& table) const {
  make_sample("kx_scripts", table, 0);
  return {"kx_scripts", quote("kx_scripts") + ".[dbo]." + quote(table)};
}

}  // namespace korvex::test
