// The reply document of an accepted backup upload, applied to a state file
// that holds one backup: the reply is applied whole or not at all, and a
// failure leaves the stored rows as they were.
#include <sqlite3.h>

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "run_journal/run_journal.h"
#include "state_store/local_db.h"

using namespace korvex::fuzz;
using korvex::Map;

namespace {

// The rows the reply may change, as one text.
std::string stored_rows() {
  sqlite3* handle = nullptr;
  sqlite3_open_v2((app_dir() + "korvex.db").c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  for (const char* table : {"Backup", "BackupObject", "BackupObjectResult", "BackupLog"}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(handle, (std::string("SELECT * FROM ") + table).c_str(), -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* text = sqlite3_column_text(st, i);
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = [] {
    root();
    korvex::LocalDB state;
    state.create_db_tables_and_update_db_version();
    state.add_backup(Map::array({7, "Full", 1}));
    return true;
  }();
  (void)prepared;
  static korvex::JobLog log;
  const std::string before = stored_rows();
  if (!succeeds_or_fails_clearly([&] { log.update_backup_remote_id(Map(input_text(data, size))); })) {
    check(stored_rows() == before, "a failed reply changed stored rows");
  }
  root();  // trims the log
  return 0;
}
