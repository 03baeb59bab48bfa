// The one test suite every DbEngine passes against its real server (or the
// faithful stand-in where the server cannot run here). An engine joins it with
// a fixture (an EngineServer) and one instantiation:
//
//   INSTANTIATE_TEST_SUITE_P(MySql, EngineSuite,
//                            ::testing::Values(&test::mariadb_server), EngineSuite::name_of);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "servers/db_engine.h"

namespace korvex::test {

// What the suite needs of one server. Names are the server's own texts; SQL
// is the server's dialect.
class EngineServer {
 public:
  virtual ~EngineServer() = default;
  virtual std::string name() const = 0;

  // The connection map the agent would hand in (ServerType, Host, Port, User,
  // Password in the stored form, UseSsh false, ...), fresh for each call.
  virtual Map connection() const = 0;
  // The engine of this server on the connection of `params`.
  virtual std::unique_ptr<DbEngine> engine(const Map& params) const = 0;

  // Runs SQL as an administrator (in database `db` unless empty) and returns
  // the rows as lines, fields separated by tabs; fails the test on error.
  virtual std::string admin_sql(const std::string& db, const std::string& sql) const = 0;
  // The identifier quoted for the dialect.
  virtual std::string quote(const std::string& identifier) const = 0;

  // Makes database `db` (dropping an old one) holding table `table` with
  // `rows` rows, a stored routine when the server has them, and a character
  // set other than the server's default where the server has one.
  virtual void make_sample(const std::string& db, const std::string& table, int rows) const = 0;
  // A description of `db` that a faithful restore keeps: its routines'
  // names and its character set (empty where the server has none).
  virtual std::string schema_signature(const std::string& db) const = 0;
  // Drops the database when it exists.
  virtual void drop(const std::string& db) const = 0;
  // The databases the engine counts as system databases.
  virtual std::vector<std::string> system_databases() const = 0;

  // A statement that takes about `seconds` seconds.
  virtual std::string sleep_sql(int seconds) const = 0;
  // A part of the client's text for a refused password.
  virtual std::string refused_password_text() const = 0;
  // A part of the client's text for a server that does not answer.
  virtual std::string unreachable_text() const = 0;
  // The extension backup_database appends for the map's BackupType.
  virtual std::string dump_extension() const = 0;
  // Whether the engine reaches its server through SSH when UseSsh is set.
  virtual bool tunnels() const { return true; }
  // The BackupType under which backup_database makes a dump that restores on
  // its own (as type 1). Engines whose dumps are always full are asked for
  // another type, which they must ignore.
  virtual std::string full_dump_type() const { return "DIFFERENTIAL"; }
  // Whether the agent writes the dump file itself (then it is 0600); a server
  // that writes its own backup files gives them its own modes.
  virtual bool agent_writes_dump() const { return true; }
  // Whether a listing that fails raises; an engine that does not logs the
  // client's text and gives an empty list.
  virtual bool listing_raises() const { return true; }

  // Where SQL that handle_scripts runs on connection() finds a table: the
  // database admin_sql reads it in and the name a script gives it.
  struct ScriptsTable {
    std::string database;
    std::string name;
  };
  // Makes the empty table `table` (id integer, label text) afresh where
  // scripts reach it. By default scripts name any database's table as
  // <database>.<table>, and the table gets a sample database "kx_scripts".
  virtual ScriptsTable make_scripts_table(const std::string& table) const {
    make_sample("kx_scripts", table, 0);
    return {"kx_scripts", quote("kx_scripts") + "." + quote(table)};
  }
  // Removes what make_scripts_table made.
  virtual void drop_scripts_table(const ScriptsTable& where) const { drop(where.database); }
};

class EngineSuite : public ::testing::TestWithParam<const EngineServer*> {
 public:
  static std::string name_of(const ::testing::TestParamInfo<const EngineServer*>& info) { return info.param->name(); }

 protected:
  static void SetUpTestSuite();
  const EngineServer& server() const { return *GetParam(); }
};

// The application folder, settings and state file the suite's engines use;
// call once before the suite runs (the suite's own set-up does).
void prepare_engine_environment();

}  // namespace korvex::test
