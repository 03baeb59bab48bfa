// The loopback MariaDB of tests/services as the engine suite's server, with
// root access through its socket for setting up and checking.
#pragma once

#include <string>

#include "servers/engine_suite.h"

namespace korvex::test {

class MariaDbServer : public EngineServer {
 public:
  std::string name() const override { return "MariaDB"; }
  Map connection() const override;
  std::unique_ptr<DbEngine> engine(const Map& params) const override;
  std::string admin_sql(const std::string& db, const std::string& sql) const override;
  std::string quote(const std::string& identifier) const override;
  void make_sample(const std::string& db, const std::string& table, int rows) const override;
  std::string schema_signature(const std::string& db) const override;
  void drop(const std::string& db) const override;
  std::vector<std::string> system_databases() const override;
  std::string sleep_sql(int seconds) const override { return "SELECT SLEEP(" + std::to_string(seconds) + ")"; }
  std::string refused_password_text() const override { return "Access denied for user"; }
  std::string unreachable_text() const override { return "Can't connect to server on '127.0.0.1'"; }
  std::string dump_extension() const override { return ".sql"; }
};

// The name as an SQL string literal.
std::string sql_literal(const std::string& text);

inline const MariaDbServer mariadb_server;

}  // namespace korvex::test
