// Direct statements on the test's state file (korvex.db), for what no LocalDB
// call sets or shows: seeded rows, triggers that inject failures, counts.
#pragma once

#include <sqlite3.h>

#include <string>

#include "definitions/error.h"
#include "support/test_env.h"

namespace korvex::test {

// Runs one or more statements on the state file.
inline void sql(const std::string& statement) {
  sqlite3* db = nullptr;
  if (sqlite3_open((app_dir() + "korvex.db").c_str(), &db) != SQLITE_OK) throw Error("cannot open korvex.db");
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw Error("sql failed: " + text);
}

// The first column of the first row of a query as text; "NULL" for null,
// "" when there is no row.
inline std::string sql_text(const std::string& query) {
  sqlite3* db = nullptr;
  if (sqlite3_open((app_dir() + "korvex.db").c_str(), &db) != SQLITE_OK) throw Error("cannot open korvex.db");
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    value = text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

}  // namespace korvex::test
