// The gateway: connections, statements, rows as maps, transactions, and the
// small value helpers the operations share.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>
#include <type_traits>

#include "definitions/definitions.h"
#include "helper/process_identity.h"
#include "state_store/internal.h"
#include "state_store/local_db.h"

namespace korvex {

namespace state_store_detail {

namespace {

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Finalizes a prepared statement on every path.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

void bind(sqlite3* db, sqlite3_stmt* stmt, int index, const Map& value) {
  int rc;
  switch (value.type()) {
    case Map::value_t::null: rc = sqlite3_bind_null(stmt, index); break;
    case Map::value_t::boolean: rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0); break;
    case Map::value_t::number_integer: rc = sqlite3_bind_int64(stmt, index, value.get<long long>()); break;
    case Map::value_t::number_unsigned: {
      auto u = value.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(INT64_MAX)) throw Error("integer too large to bind: " + value.dump());
      rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(u));
      break;
    }
    case Map::value_t::number_float: rc = sqlite3_bind_double(stmt, index, value.get<double>()); break;
    case Map::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Map::value_t::binary: {
      const auto& b = value.get_binary();
      rc = sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
    default:
      throw Error("Error binding parameter " + std::to_string(index) + " - probably unsupported type.");
  }
  if (rc != SQLITE_OK) throw Error(db_error(db));
}

Map column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<long long>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return Map::binary(std::vector<std::uint8_t>(p, p + n));
    }
    default: return nullptr;
  }
}

// One row as a map: keys in column order; a repeated name keeps the first
// place and takes the later value.
Map row_map(sqlite3_stmt* stmt) {
  Map row = Map::object();
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) row[sqlite3_column_name(stmt, i)] = column_value(stmt, i);
  return row;
}

extern "C" void on_turn_alarm(int) {}

// Interrupts a blocking call of the calling thread with SIGALRM every `tick`
// until the window closes; the thread's signal mask and SIGALRM's action are
// as before then.
class AlarmWindow {
 public:
  explicit AlarmWindow(std::chrono::nanoseconds tick) {
    struct sigaction on_alarm {};
    on_alarm.sa_handler = on_turn_alarm;  // no SA_RESTART: the wait ends with EINTR
    ::sigemptyset(&on_alarm.sa_mask);
    if (::sigaction(SIGALRM, &on_alarm, &previous_action_) != 0) return;
    sigset_t alarm;
    ::sigemptyset(&alarm);
    ::sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm, &previous_mask_);
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = ::gettid();  // glibc names no accessor for it
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    has_timer_ = true;
    const auto step = std::clamp(tick, std::chrono::nanoseconds(1000000), std::chrono::nanoseconds(999999999));
    struct itimerspec when {};
    when.it_value.tv_nsec = static_cast<long>(step.count());
    when.it_interval.tv_nsec = static_cast<long>(step.count());
    armed_ = ::timer_settime(timer_, 0, &when, nullptr) == 0;
  }
  ~AlarmWindow() {
    sigset_t alarm;
    ::sigemptyset(&alarm);
    ::sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    if (has_timer_) ::timer_delete(timer_);
    // A signal of the timer still pending goes here, not to the old action.
    const struct timespec now {};
    while (::sigtimedwait(&alarm, nullptr, &now) == SIGALRM) {
    }
    ::sigaction(SIGALRM, &previous_action_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  AlarmWindow(const AlarmWindow&) = delete;
  AlarmWindow& operator=(const AlarmWindow&) = delete;

  bool armed() const { return armed_; }

 private:
  struct sigaction previous_action_ {};
  sigset_t previous_mask_{};
  timer_t timer_{};
  bool has_timer_ = false;
  bool armed_ = false;
};

// How many turns have been taken at the turn file: a count at its start that
// each writer raises when its turn comes.
std::uint64_t turns_taken(int fd) {
  std::uint64_t count = 0;
  return ::pread(fd, &count, sizeof count, 0) == static_cast<ssize_t>(sizeof count) ? count : 0;
}

// Takes the exclusive flock on fd, waiting in the kernel. A waiter behind
// others waits as long as the turns move: it gives up once `timeout` has
// passed with no writer taking a turn (the holder stuck), and then returns
// false.
bool take_turn(int fd, std::chrono::milliseconds timeout) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint64_t seen = turns_taken(fd);
    // The wait is interrupted now and then to look at the count.
    const AlarmWindow window(std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(20)));
    for (;;) {
      if (window.armed()) {
        if (::flock(fd, LOCK_EX) == 0) break;
        if (errno != EINTR) return false;
      } else {
        // No timer to end a blocking wait: try in short steps instead.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const auto now = std::chrono::steady_clock::now();
      const std::uint64_t taken = turns_taken(fd);
      if (taken != seen) {
        seen = taken;
        deadline = now + timeout;
      } else if (now >= deadline) {
        return false;
      }
    }
  }
  const std::uint64_t next = turns_taken(fd) + 1;
  (void)!::pwrite(fd, &next, sizeof next, 0);
  return true;
}

}  // namespace

WriterTurn::WriterTurn(const std::string& state_file, std::chrono::milliseconds timeout) {
  const std::string path = state_file + "-writers";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  if (!take_turn(fd_, timeout)) {
    ::close(fd_);
    fd_ = -1;
    throw Error("database is locked");
  }
}

WriterTurn::~WriterTurn() {
  if (fd_ < 0) return;
  // Explicitly: a child forked meanwhile shares the open file, and closing
  // this descriptor alone would leave the lock held for as long as it lives.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Connection::Connection(const std::string& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw Error(text);
  }
  db_ = db;
  set_busy_timeout(busy_timeout);
  // Deleted and rewritten content (stored secrets among it) is overwritten
  // with zeros, whatever the SQLite build defaults to.
  char* err = nullptr;
  if (sqlite3_exec(db_, "PRAGMA secure_delete = ON", nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(text);
  }
}

int Connection::wait_for_lock(void* self, int refusals) {
  auto* conn = static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (refusals == 0) conn->busy_since_ = now;
  if (now - conn->busy_since_ >= conn->busy_timeout_) return 0;
  // SQLite's own timed handler sleeps up to 100 ms between tries, so under
  // load a waiter keeps losing the lock to processes that come later; short
  // steps take it soon after it is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

Connection::~Connection() {
  // An open transaction left by a failure is undone before the close.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

std::vector<Map> Connection::run(const std::string& sql, const Map& args, bool fetch) {
  Statement st;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st.stmt, &tail) != SQLITE_OK)
    throw Error(db_error(db_));
  // Exactly one statement: whatever follows may only be blanks or comments.
  if (tail && *tail) {
    Statement rest;
    const char* rest_tail = nullptr;
    if (sqlite3_prepare_v2(db_, tail, -1, &rest.stmt, &rest_tail) != SQLITE_OK || rest.stmt)
      throw Error("You can only execute one statement at a time.");
  }
  if (!st.stmt) return {};  // blanks or a comment only
  const size_t supplied = args.is_array() ? args.size() : 0;
  if (!args.is_null() && !args.is_array()) throw Error("parameters are of unsupported type");
  const int wanted = sqlite3_bind_parameter_count(st.stmt);
  if (static_cast<size_t>(wanted) != supplied)
    throw Error("Incorrect number of bindings supplied. The current statement uses " + std::to_string(wanted) +
                ", and there are " + std::to_string(supplied) + " supplied.");
  for (size_t i = 0; i < supplied; ++i) bind(db_, st.stmt, static_cast<int>(i) + 1, args[i]);
  std::vector<Map> rows;
  for (;;) {
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw Error(db_error(db_));
    if (fetch) rows.push_back(row_map(st.stmt));
  }
  return rows;
}

void Connection::script(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : db_error(db_);
    sqlite3_free(err);
    throw Error(text);
  }
}

long long Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return !sqlite3_get_autocommit(db_); }

bool Connection::file_moved() const {
  // SQLite compares the inode at the path with the one it holds open; the open
  // descriptor keeps that inode from being reused by a new file.
  int moved = 1;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
  return moved != 0;
}

void Connection::set_busy_timeout(std::chrono::milliseconds busy_timeout) {
  busy_timeout_ = busy_timeout;
  sqlite3_busy_handler(db_, busy_timeout.count() > 0 ? &Connection::wait_for_lock : nullptr, this);
}

KeptConnection::KeptConnection() = default;
KeptConnection::KeptConnection(const KeptConnection&) {}
KeptConnection& KeptConnection::operator=(const KeptConnection& other) {
  if (this != &other) drop();
  return *this;
}
KeptConnection::~KeptConnection() { drop(); }

Connection* KeptConnection::get(const std::string& path) {
  if (!conn_) return nullptr;
  if (owner_ == ::getpid() && path == path_ && !conn_->file_moved()) return conn_.get();
  drop();
  return nullptr;
}

Connection* KeptConnection::keep(std::unique_ptr<Connection> conn, const std::string& path) {
  drop();
  conn_ = std::move(conn);
  owner_ = ::getpid();
  path_ = path;
  return conn_.get();
}

void KeptConnection::drop() {
  if (conn_ && owner_ != ::getpid()) (void)conn_.release();  // the parent's: left open, never used
  conn_.reset();
}

void Connection::trace_statements(std::function<void(const std::string&)> trace) {
  trace_ = std::move(trace);
  if (!trace_) {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    return;
  }
  sqlite3_trace_v2(
      db_, SQLITE_TRACE_STMT,
      [](unsigned, void* self, void*, void* sql) {
        static_cast<Connection*>(self)->trace_(static_cast<const char*>(sql));
        return 0;
      },
      this);
}

// ---- Value helpers ---------------------------------------------------------

std::string to_text(const Map& value) { return value_text(value); }

Map recorded_start_time(const Map& pid) {
  long long id = 0;
  try {
    id = to_integer(pid);
  } catch (const std::exception&) {
    return nullptr;  // not a process id: nothing to name
  }
  if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return nullptr;
  const auto start_time = process_start_time(static_cast<pid_t>(id));
  if (!start_time) return nullptr;
  return static_cast<long long>(*start_time);
}

std::string now_text() { return local_time_text(std::time(nullptr)); }

std::string now_datetime_text() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  std::string text = local_time_text(tv.tv_sec);
  if (tv.tv_usec != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ld", static_cast<long>(tv.tv_usec));
    text += fraction;
  }
  return text;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace state_store_detail

using state_store_detail::Connection;
using state_store_detail::WriterTurn;

namespace {

std::string db_path() { return CONFIG.text("PathToApp") + CONFIG.text("DB_NAME"); }

// The transaction open in this process. Every LocalDB of the process joins it
// (a second connection would wait for the first's lock until its time-out),
// so it belongs to the process, not to one object. A forked child inherits
// the slot but must never touch the connection: it belongs to the process
// whose id is recorded, and closing it in the child could undo the parent's
// work through the journal. The child leaves it alone and starts with none.
class ProcessTransaction {
 public:
  ProcessTransaction() = default;
  ProcessTransaction(const ProcessTransaction&) = delete;
  ProcessTransaction& operator=(const ProcessTransaction&) = delete;
  ~ProcessTransaction() { forget_inherited(); }

  // The open transaction's connection when this process opened it, else null.
  Connection* current() const { return conn_ && owner_ == ::getpid() ? conn_.get() : nullptr; }
  void open(std::unique_ptr<Connection> conn) {
    forget_inherited();
    conn_ = std::move(conn);
    owner_ = ::getpid();
  }
  // Closes the connection; what is still uncommitted is rolled back.
  void close() {
    forget_inherited();
    conn_.reset();
  }

 private:
  void forget_inherited() {
    if (conn_ && owner_ != ::getpid()) (void)conn_.release();  // deliberately left open, never used
  }
  std::unique_ptr<Connection> conn_;
  pid_t owner_ = 0;
};

ProcessTransaction& process_transaction() {
  static ProcessTransaction transaction;
  return transaction;
}

// The state file holds secrets' stored forms: owner-only, whatever the umask.
void keep_file_private(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return;  // the open below reports the failure
    ::fchmod(fd, 0600);
    ::close(fd);
  } else if ((st.st_mode & 0777) != 0600) {
    ::chmod(path.c_str(), 0600);
  }
}

}  // namespace

LocalDB::LocalDB() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

std::unique_ptr<Connection> LocalDB::_connect() {
  std::string last_error;
  auto conn = handle_exceptions_of_class_method([&]() -> std::unique_ptr<Connection> {
    const std::string path = db_path();
    for (int attempt = 0; attempt < 5; ++attempt) {
      try {
        keep_file_private(path);
        auto opened = std::make_unique<Connection>(path, busy_timeout_);
        if (statement_trace_) opened->trace_statements(statement_trace_);
        return opened;
      } catch (const std::exception& e) {
        last_error = e.what();
        if (logger) logger->critical(last_error);
      }
    }
    return nullptr;
  });
  // The caller's wrapping logs this; the attempts above were logged one by one.
  if (!conn) throw Error("the local database could not be opened: " + last_error);
  return conn;
}

Connection& LocalDB::statement_connection() {
  const std::string path = db_path();
  Connection* conn = kept_.get(path);
  if (conn) {
    keep_file_private(path);
  } else {
    conn = kept_.keep(_connect(), path);
  }
  conn->set_busy_timeout(busy_timeout_);
  conn->trace_statements(statement_trace_);
  return *conn;
}

template <typename Work>
auto LocalDB::on_statement_connection(Work&& work) {
  Connection& conn = statement_connection();
  try {
    if constexpr (std::is_void_v<decltype(work(conn))>) {
      work(conn);
      if (conn.in_transaction()) kept_.drop();
    } else {
      auto result = work(conn);
      if (conn.in_transaction()) kept_.drop();
      return result;
    }
  } catch (...) {
    kept_.drop();
    throw;
  }
}

void LocalDB::_execute(const std::string& query, const Map& args) {
  try {
    if (Connection* txn = process_transaction().current()) {
      txn->run(query, args, false);
      last_row_id_ = txn->last_insert_rowid();
      return;
    }
    const WriterTurn turn(db_path(), busy_timeout_);
    on_statement_connection([&](Connection& conn) {
      conn.run(query, args, false);
      last_row_id_ = conn.last_insert_rowid();
    });
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

std::vector<Map> LocalDB::_fetchall(const std::string& query, const Map& args) {
  return handle_exceptions_of_class_method([&] {
    if (Connection* txn = process_transaction().current()) return txn->run(query, args, true);
    return on_statement_connection([&](Connection& conn) { return conn.run(query, args, true); });
  });
}

void LocalDB::_executescript(const std::string& query) {
  handle_exceptions_of_class_method([&] {
    if (Connection* txn = process_transaction().current()) return txn->script(query);
    const WriterTurn turn(db_path(), busy_timeout_);
    on_statement_connection([&](Connection& conn) { conn.script(query); });
  });
}

std::optional<Map> LocalDB::first_row(const std::string& query, const Map& args) {
  auto rows = _fetchall(query, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void LocalDB::run_in_transaction(const std::function<void()>& body) {
  handle_exceptions_of_class_method([&] {
    ProcessTransaction& transaction = process_transaction();
    if (transaction.current()) return body();  // joins the process's open transaction
    const WriterTurn turn(db_path(), busy_timeout_);
    transaction.open(_connect());
    try {
      transaction.current()->run("BEGIN IMMEDIATE", nullptr, false);
      body();
      transaction.current()->run("COMMIT", nullptr, false);
    } catch (...) {
      transaction.close();  // the connection rolls back what is still open as it closes
      throw;
    }
    transaction.close();
  });
}

}  // namespace korvex
