// Pieces shared by the LocalDB sources; not part of the library's interface.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"

namespace korvex::state_store_detail {

// One open SQLite connection; closed when destroyed.
class Connection {
 public:
  Connection(const std::string& path, std::chrono::milliseconds busy_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs exactly one statement with args (JSON array or null) bound in order;
  // returns its rows when fetch is set.
  std::vector<Map> run(const std::string& sql, const Map& args, bool fetch);
  // Runs the statements of a script one after another; stops at the first failure.
  void script(const std::string& sql);
  long long last_insert_rowid() const;
  bool in_transaction() const;
  // Whether the file at the path it was opened on is no longer the one open
  // (removed, renamed or replaced).
  bool file_moved() const;
  // How long one lock request may wait for other processes' locks.
  void set_busy_timeout(std::chrono::milliseconds busy_timeout);
  // Hands every statement this connection starts, as written, to trace
  // (SQLite's statement trace); an empty function stops it.
  void trace_statements(std::function<void(const std::string&)> trace);

 private:
  // SQLite's busy handler: waits in steps of a millisecond until the lock is
  // free or busy_timeout_ has passed since the request's first refusal.
  static int wait_for_lock(void* self, int refusals);

  sqlite3* db_ = nullptr;
  std::function<void(const std::string&)> trace_;
  std::chrono::milliseconds busy_timeout_{0};
  std::chrono::steady_clock::time_point busy_since_;
};

// One writer's turn at the state file: an exclusive flock on "<state
// file>-writers", taken before SQLite's write lock is asked for and held until
// the write has ended. SQLite's waiters poll for its lock, so under a heavy
// load one writer could keep losing it to later ones until its time-out; the
// kernel wakes the waiters of a file lock the moment it is free, so each
// writer gets its turn soon after the one before. Readers take no turn, and a
// process that takes none (another program on the file) is still kept out by
// SQLite's own locks. The lock goes with the process that holds it.
class WriterTurn {
 public:
  // Waits for the turn while the turns move: fails with SQLite's own text,
  // "database is locked", once `timeout` has passed with no writer taking a
  // turn (one holding it for that long), not merely because others came
  // first. Where the turn's file cannot be opened the write goes on with
  // SQLite's locks alone.
  WriterTurn(const std::string& state_file, std::chrono::milliseconds timeout);
  ~WriterTurn();
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

 private:
  int fd_ = -1;
};

// Integer for binding: the shared whole-number rule (a fraction is cut
// toward zero; none, other text and out-of-range numbers fail).
inline long long to_integer(const Map& value) { return whole_number(value); }
// Text of a value: text as is, numbers in decimal, "None"/"True"/"False".
std::string to_text(const Map& value);
// Local time now as "%Y-%m-%d %H:%M:%S".
std::string now_text();
// Local time now with microseconds (".ffffff", left off when zero).
std::string now_datetime_text();
// SHA-256 of the bytes of text, 64 lower-case hex digits.
std::string sha256_hex(const std::string& text);

// Start time of process pid (an integer or decimal text) as the helper's
// process reader gives it; null when pid names no live process.
Map recorded_start_time(const Map& pid);

// Secret columns at rest (Job.JobInfo, Destination.AccessInfo) are kept in the
// stored-password form. Sealing: null stays null and empty text stays empty
// (nothing to hide, and it reads back as received); other text is encrypted.
// Fails on a value that is not text and, without a valid SECRET_KEY, with the
// cipher's text: a secret is never written in the clear.
Map seal_secret(const Map& value, const char* column);
// The text as received from what seal_secret stored; fails like the cipher.
Map open_secret(const Map& stored);
// Opens the JobInfo and AccessInfo entries of a row, where it has them.
void open_secrets(Map& row);
std::optional<Map> open_secrets(std::optional<Map> row);
std::vector<Map> open_secrets(std::vector<Map> rows);
// True when text already has the stored-password form (a JSON object with
// text members "nonce" and "ciphertext").
bool is_sealed(const std::string& text);

// The schema: ordered steps, each bringing the file to its version.
struct SchemaStep {
  int version;
  std::vector<std::string> scripts;
  struct Column {
    const char* table;
    const char* name;
    const char* declaration;
  };
  std::vector<Column> added_columns;  // added when missing, before the scripts
  bool seal_secrets = false;          // encrypt secret columns still in the clear, after the scripts
};
const std::vector<SchemaStep>& schema_steps();
int last_schema_version();

}  // namespace korvex::state_store_detail
