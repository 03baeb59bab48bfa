// The loopback PostgreSQL of tests/services as the engine suite's server, with
// its superuser for setting up and checking. The suite logs in as a role of
// its own whose same-named database is where its scripts run, so the fixture
// role keeps having no database of its name.
#pragma once

#include <string>

#include "servers/engine_suite.h"

namespace korvex::test {

class PostgresServer : public EngineServer {
 public:
  std::string name() const override { return "PostgreSQL"; }
  Map connection() const override;
  std::unique_ptr<DbEngine> engine(const Map& params) const override;
  std::string admin_sql(const std::string& db, const std::string& sql) const override;
  std::string quote(const std::string& identifier) const override;
  // In the server's default encoding: a plain dump restores into the database
  // createdb makes.
  void make_sample(const std::string& db, const std::string& table, int rows) const override;
  std::string schema_signature(const std::string& db) const override;
  void drop(const std::string& db) const override;
  std::vector<std::string> system_databases() const override { return {"template0", "template1"}; }
  std::string sleep_sql(int seconds) const override { return "SELECT pg_sleep(" + std::to_string(seconds) + ")"; }
  std::string refused_password_text() const override { return "password authentication failed for user"; }
  std::string unreachable_text() const override { return "Connection refused"; }
  std::string dump_extension() const override { return ".sql"; }
  // A table of the suite role's own database, where its scripts run.
  ScriptsTable make_scripts_table(const std::string& table) const override;
  void drop_scripts_table(const ScriptsTable& where) const override;
};

inline const PostgresServer postgres_server;

}  // namespace korvex::test
