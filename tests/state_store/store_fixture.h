// A fresh, schema-built korvex.db under the test root for every test, and raw
// access to the file for what the tests must set up or inspect behind LocalDB.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "state_store/local_db.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex {

// Reaches LocalDB's statement primitives.
class LocalDBProbe {
 public:
  explicit LocalDBProbe(LocalDB& db) : db_(db) {}
  void execute(const std::string& sql, const Map& args = nullptr) { db_._execute(sql, args); }
  std::vector<Map> fetchall(const std::string& sql, const Map& args = nullptr) { return db_._fetchall(sql, args); }
  void executescript(const std::string& sql) { db_._executescript(sql); }
  long long last_row_id() const { return db_.last_row_id(); }
  // Every statement run on the connections the object opens from now on.
  void trace_statements(std::function<void(const std::string&)> trace) { db_.statement_trace_ = std::move(trace); }

 private:
  LocalDB& db_;
};

namespace test {

inline std::string db_file() { return app_dir() + "korvex.db"; }

// Runs SQL on the file directly, bypassing LocalDB; fails the test on error.
inline void raw_exec(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file().c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string text = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// An empty database file as start-up prepares it.
inline void fresh_file() {
  std::filesystem::remove(db_file());
  std::filesystem::remove(db_file() + "-journal");
  prepare_app_dir();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_file();
    db = LocalDB();  // built once the log file exists, as in the service
    db.create_db_tables_and_update_db_version();
  }
  // Every row of a query, read through the gateway.
  std::vector<Map> rows(const std::string& sql, const Map& args = nullptr) {
    return LocalDBProbe(db).fetchall(sql, args);
  }
  long long count(const std::string& table) {
    return rows("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<long long>();
  }
  LocalDB db;
};

}  // namespace test
}  // namespace korvex
