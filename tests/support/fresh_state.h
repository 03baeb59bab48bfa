// A fresh start on the agent's state file for tests that use the real
// application folder: no state file, a prepared folder, an empty log, and the
// tables of the current schema.
#pragma once

#include <filesystem>

#include "state_store/local_db.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {

inline void fresh_state_file(LocalDB& db) {
  std::filesystem::remove(app_dir() + "korvex.db");
  prepare_app_dir();
  clear_log();
  db.create_db_tables_and_update_db_version();
}

}  // namespace korvex::test
