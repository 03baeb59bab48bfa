// A fresh stand-in MS SQL Server per test, and the engine's map for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "definitions/values.h"
#include "support/fake_mssql.h"

namespace korvex::test {

// The login every stand-in server accepts, and its password (blanks, quotes,
// "$" and a backslash, as real passwords may hold).
inline const std::string kMssqlLogin = "kx_sa";
inline const std::string kMssqlPassword = "p@ss 'w\" $x \\ 1";

// Points SqlcmdPath at the stand-in and prepares the application folder; runs
// once per test program.
void prepare_mssql_environment();

class MssqlTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // ServerType, Host, Port, User, Password (stored form), UseSsh false,
  // BackupType FULL.
  Map connection() const;
  // A database of the fake server with one table "t" (id int) of `rows` rows.
  void make_database(const std::string& name, long long rows, MssqlState files = MssqlState::array()) const;
  // Rows of the table "t" of a database; -1 when the database is missing.
  long long rows_of(const std::string& name) const;
  std::string state_of(const std::string& name) const;

  std::unique_ptr<FakeMssqlServer> server;
};

}  // namespace korvex::test
