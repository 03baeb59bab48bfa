#include "servers/mysql_engine/mariadb_server.h"

#include <gtest/gtest.h>

#include "helper/cipher.h"
#include "helper/process.h"
#include "servers/mysql_engine/mysql_engine.h"
#include "support/mariadb_connection.h"
#include "support/services.h"

namespace korvex::test {

std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

Map MariaDbServer::connection() const { return mariadb_connection(); }

std::unique_ptr<DbEngine> MariaDbServer::engine(const Map& params) const {
  return std::make_unique<MySql>(read_db_connection(params));
}

std::string MariaDbServer::admin_sql(const std::string& db, const std::string& sql) const {
  std::vector<std::string> argv{"mysql", "--no-defaults", "-S", service_fact("MARIADB_SOCKET"), "-uroot",
                                "-N",    "-B",           "--raw"};
  if (!db.empty()) argv.push_back("--database=" + db);
  argv.push_back("-e");
  argv.push_back(sql);
  CommandResult result = run_command_result(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err << " in: " << sql;
  return result.out;
}

std::string MariaDbServer::quote(const std::string& identifier) const { return quote_identifier(identifier); }

void MariaDbServer::make_sample(const std::string& db, const std::string& table, int rows) const {
  const std::string q = quote(db), t = quote(table);
  admin_sql("", "DROP DATABASE IF EXISTS " + q + "; CREATE DATABASE " + q +
                    " CHARACTER SET latin1 COLLATE latin1_german1_ci");
  std::string sql = "CREATE TABLE " + t + " (id INT PRIMARY KEY, label VARCHAR(100)) ENGINE=InnoDB;";
  if (rows > 0)
    sql += "INSERT INTO " + t + " SELECT seq, CONCAT('row ', seq) FROM seq_1_to_" + std::to_string(rows) + ";";
  sql += "CREATE PROCEDURE kx_count() SELECT COUNT(*) FROM " + t + ";";
  sql += "CREATE FUNCTION kx_twice(x INT) RETURNS INT DETERMINISTIC RETURN 2 * x;";
  // mysqldump --events cannot select a database whose name holds a single
  // quote (its own quoting fault): such a sample has no event.
  if (db.find('\'') == std::string::npos) sql += "CREATE EVENT kx_tick ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;";
  admin_sql(db, sql);
}

std::string MariaDbServer::schema_signature(const std::string& db) const {
  const std::string name = sql_literal(db);
  return admin_sql("", "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                       "WHERE SCHEMA_NAME = " + name +
                           "; SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                           "ROUTINE_SCHEMA = " + name +
                           " ORDER BY ROUTINE_NAME; SELECT EVENT_NAME FROM information_schema.EVENTS WHERE "
                           "EVENT_SCHEMA = " + name + " ORDER BY EVENT_NAME");
}

void MariaDbServer::drop(const std::string& db) const { admin_sql("", "DROP DATABASE IF EXISTS " + quote(db)); }

std::vector<std::string> MariaDbServer::system_databases() const {
  return {"mysql", "information_schema", "performance_schema"};
}

}  // namespace korvex::test
