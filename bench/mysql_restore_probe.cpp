// Restores one MySQL dump through DbServer.restore_backup, for the benchmark:
//   mysql_restore_probe <dump> <new name> <old name>
// The connection comes from the facts of tests/services (MARIADB_* in the
// environment); the settings file and application root from KORVEX_CONF and
// KORVEX_ROOT when set, else a throwaway pair.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "engine_hub/db_server.h"
#include "helper/cipher.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: mysql_restore_probe <dump> <new name> <old name>\n";
    return 2;
  }
  const char* facts[] = {"MARIADB_HOST", "MARIADB_PORT", "MARIADB_USER", "MARIADB_PASSWORD"};
  for (const char* fact : facts) {
    if (!std::getenv(fact)) {
      std::cerr << fact << " is not set\n";
      return 2;
    }
  }
  if (!std::getenv("KORVEX_CONF")) {
    const std::string root = std::filesystem::temp_directory_path() / "korvex-bench-probe/";
    std::filesystem::create_directories(root);
    std::ofstream(root + "korvex.conf") << "SECRET_KEY=Bench-Key_012345\n";
    ::setenv("KORVEX_CONF", (root + "korvex.conf").c_str(), 1);
    ::setenv("KORVEX_ROOT", root.c_str(), 1);
  }
  korvex::Map params{{"ServerType", "mysql"},
                     {"Host", std::getenv("MARIADB_HOST")},
                     {"Port", std::getenv("MARIADB_PORT")},
                     {"User", std::getenv("MARIADB_USER")},
                     {"Password", korvex::encrypt_password(std::getenv("MARIADB_PASSWORD"))},
                     {"UseSsh", false}};
  korvex::DbServer server(korvex::read_db_connection(params));
  const auto result = server.restore_backup(argv[2], argv[1], argv[3], 1, true);
  if (result) {
    std::cerr << *result << "\n";
    return 1;
  }
  return 0;
}
