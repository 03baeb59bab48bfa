#include "servers/mssql_engine/mssql_fixture.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "helper/cipher.h"
#include "support/test_env.h"

namespace korvex::test {

void prepare_mssql_environment() {
  static bool done = false;
  if (done) return;
  done = true;
  std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "SqlcmdPath=" << KORVEX_SQLCMD << "\n";
  prepare_app_dir();
}

void MssqlTest::SetUp() {
  prepare_mssql_environment();
  static std::atomic<int> n{0};
  server = std::make_unique<FakeMssqlServer>(temp_root() + "mssql-" + std::to_string(++n), kMssqlLogin, kMssqlPassword);
}

Map MssqlTest::connection() const {
  return Map{{"ServerType", "mssql"},
             {"Host", "127.0.0.1"},
             {"Port", server->port()},
             {"User", kMssqlLogin},
             {"Password", encrypt_password(kMssqlPassword)},
             {"UseSsh", false},
             {"BackupType", "FULL"}};
}

void MssqlTest::make_database(const std::string& name, long long rows, MssqlState files) const {
  server->update([&](MssqlState& s) {
    MssqlState db = make_mssql_database(name, files);
    MssqlState values = MssqlState::array();
    for (long long id = 1; id <= rows; ++id) values.push_back({id});
    db["tables"]["t"] = {{"columns", {{{"name", "id"}, {"type", "INT"}, {"numeric", true}, {"width", 11}}}},
                         {"rows", values}};
    s["databases"][name] = db;
  });
}

long long MssqlTest::rows_of(const std::string& name) const {
  MssqlState db = server->database(name);
  if (db.is_null()) return -1;
  return db["tables"].contains("t") ? static_cast<long long>(db["tables"]["t"]["rows"].size()) : 0;
}

std::string MssqlTest::state_of(const std::string& name) const {
  MssqlState db = server->database(name);
  return db.is_null() ? "" : db["state"].get<std::string>();
}

}  // namespace korvex::test
