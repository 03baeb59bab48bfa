// The sqlcmd stand-in and its fake server as the engine suite's server: one
// fake server per test program, reached over loopback (and so through real
// tunnels), set up and checked through the stand-in as its administrator.
#pragma once

#include <string>

#include "servers/engine_suite.h"

namespace korvex::test {

class MssqlStandInServer : public EngineServer {
 public:
  std::string name() const override { return "MsSqlStandIn"; }
  Map connection() const override;
  std::unique_ptr<DbEngine> engine(const Map& params) const override;
  std::string admin_sql(const std::string& db, const std::string& sql) const override;
  std::string quote(const std::string& identifier) const override;
  // The table (id int, label nvarchar(100)) and a stored procedure; the
  // server keeps no character set of its own per database.
  void make_sample(const std::string& db, const std::string& table, int rows) const override;
  // The procedures' and tables' names.
  std::string schema_signature(const std::string& db) const override;
  void drop(const std::string& db) const override;
  std::vector<std::string> system_databases() const override { return {"master", "model", "msdb", "tempdb"}; }
  std::string sleep_sql(int seconds) const override;
  std::string refused_password_text() const override { return "Login failed for user"; }
  std::string unreachable_text() const override { return "TCP Provider: Connection refused"; }
  std::string dump_extension() const override { return ".bak"; }
  std::string full_dump_type() const override { return "FULL"; }
  bool agent_writes_dump() const override { return false; }
  bool listing_raises() const override { return false; }
  // Scripts run in master and name a table as [database].[dbo].[table].
  ScriptsTable make_scripts_table(const std::string& table) const override;
};

inline const MssqlStandInServer mssql_standin_server;

}  // namespace korvex::test
