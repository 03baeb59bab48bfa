// The statement primitives, rows as maps, failures, locking and transactions.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "state_store/store_fixture.h"

namespace korvex::test {
namespace {

using Gateway = StoreTest;

TEST_F(Gateway, RowsAreMapsInColumnOrderAndALaterDuplicateNameWins) {
  LocalDBProbe p(db);
  auto r = p.fetchall("SELECT 1 AS a, 2 AS b, 3 AS a, NULL AS n, 1.5 AS f, 'x' AS t, x'00ff' AS blob");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dump(), R"({"a":3,"b":2,"n":null,"f":1.5,"t":"x","blob":{"bytes":[0,255],"subtype":null}})");

  // A join whose tables share a column name: one key, the later table's value.
  p.execute("INSERT INTO Destination (DestinationId, DestinationType, LastModifiedAt) VALUES (5, 1, 'dest')");
  p.execute("INSERT INTO JobDestination (JobId, DestinationId, LastModifiedAt) VALUES (9, 5, 'link')");
  auto j = p.fetchall("SELECT * FROM Destination d JOIN JobDestination jd ON jd.DestinationId = d.DestinationId");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["LastModifiedAt"], "link");
  EXPECT_EQ(j[0].begin().key(), "DestinationId");
  EXPECT_EQ(j[0].size(), 13u);
}

TEST_F(Gateway, BoundValuesAndLastInsertedRowId) {
  LocalDBProbe p(db);
  // Booleans bind as 1/0, integers and text as themselves, null as NULL; a
  // hostile text stays a value.
  p.execute("INSERT INTO Connection (ServerType, Port, UseSsh, Host) VALUES (?, ?, ?, ?)",
            Map::array({"mysql'); DROP TABLE Job; --", 3306, true, nullptr}));
  const long long id = p.last_row_id();
  auto r = p.fetchall("SELECT ServerType, Port, UseSsh, Host FROM Connection WHERE ConnectionId = ?", Map::array({id}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["ServerType"], "mysql'); DROP TABLE Job; --");
  EXPECT_EQ(r[0]["Port"], 3306);
  EXPECT_EQ(r[0]["UseSsh"], 1);
  EXPECT_TRUE(r[0]["Host"].is_null());
  EXPECT_EQ(count("Job"), 0);  // the table is still there
  p.execute("INSERT INTO Connection (ServerType) VALUES ('pg')");
  EXPECT_EQ(p.last_row_id(), id + 1);
  // No values and an empty sequence both run a statement without placeholders.
  EXPECT_EQ(p.fetchall("SELECT 7 AS v", Map::array())[0]["v"], 7);
}

// Rewritten and deleted values leave no trace in the file, whatever the
// SQLite build's default: every connection turns secure deletion on.
TEST_F(Gateway, OverwrittenValuesLeaveNoTraceInTheFile) {
  LocalDBProbe p(db);
  EXPECT_EQ(p.fetchall("PRAGMA secure_delete")[0]["secure_delete"], 1);
  const std::string old_secret = "old-secret-" + std::string(200, 'k');
  const std::string gone_secret = "gone-secret-" + std::string(200, 'g');
  p.execute("INSERT INTO Connection (ServerType, Password) VALUES ('mysql', ?)", Map::array({old_secret}));
  const long long kept = p.last_row_id();
  p.execute("INSERT INTO Connection (ServerType, Password) VALUES ('mysql', ?)", Map::array({gone_secret}));
  p.execute("UPDATE Connection SET Password = 'new' WHERE ConnectionId = ?", Map::array({kept}));
  p.execute("DELETE FROM Connection WHERE ConnectionId = ?", Map::array({kept + 1}));
  const std::string file = read_file(db_file());
  EXPECT_EQ(file.find("old-secret-"), std::string::npos);
  EXPECT_EQ(file.find("gone-secret-"), std::string::npos);
}

TEST_F(Gateway, StatementFailuresCarrySqliteTextAndChangeNothing) {
  LocalDBProbe p(db);
  p.execute("INSERT INTO Backup (JobId, BackupType, StartTime, BackupKey) VALUES (1, 'FULL', 't', 'k')");
  struct Case {
    const char* sql;
    Map args;
    const char* text;
  } cases[] = {
      {"INSERT INTO Backup (JobId, BackupType, StartTime, BackupKey) VALUES (1, 'FULL', 't', ?)", Map::array({"k"}),
       "UNIQUE constraint failed: Backup.BackupKey"},
      {"INSERT INTO Backup (JobId, BackupType, StartTime) VALUES (?, ?, ?)", Map::array({1, "FULL"}),
       "Incorrect number of bindings supplied. The current statement uses 3, and there are 2 supplied."},
      {"INSERT INTO Backup (JobId, BackupType, StartTime) VALUES (?, ?, ?)", Map::array({1, "FULL", Map::object()}),
       "Error binding parameter 3 - probably unsupported type."},
      {"DELETE FROM Backup; DELETE FROM Job", nullptr, "You can only execute one statement at a time."},
      {"SELECT * FROM NoSuchTable", nullptr, "no such table: NoSuchTable"},
      {"INSERT INTO Backup (JobId, BackupType) VALUES (1, 'FULL')", nullptr,
       "NOT NULL constraint failed: Backup.StartTime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(error_of([&] { p.execute(c.sql, c.args); }), c.text);
  }
  EXPECT_EQ(count("Backup"), 1);
}

TEST_F(Gateway, ScriptStopsAtTheFailingStatementKeepingEarlierOnes) {
  LocalDBProbe p(db);
  EXPECT_EQ(error_of([&] {
              p.executescript("INSERT INTO Job (JobId, IsScheduled) VALUES (1, 0);"
                              "INSERT INTO Job (JobId, IsScheduled) VALUES (2, 0);"
                              "INSERT INTO Job (JobId, IsScheduled) VALUES (1, 0);"
                              "INSERT INTO Job (JobId, IsScheduled) VALUES (3, 0);");
            }),
            "UNIQUE constraint failed: Job.JobId");
  EXPECT_EQ(count("Job"), 2);
}

TEST(GatewayFile, BeforeTheSchemaStepEveryOperationMeetsAMissingTable) {
  fresh_file();
  LocalDB db;
  try {
    db.get_current_agent();
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no such table: Agent");
  }
}

TEST(GatewayFile, DatabaseFileIsOwnerOnly) {
  fresh_file();
  ::chmod(db_file().c_str(), 0644);
  LocalDB db;
  db.create_db_tables_and_update_db_version();
  struct stat st {};
  ASSERT_EQ(::stat(db_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::remove(db_file());
  const mode_t old = ::umask(0);
  db.create_db_tables_and_update_db_version();
  ::umask(old);
  ASSERT_EQ(::stat(db_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GatewayFile, AFolderThatCannotHoldTheFileFailsAfterFiveLoggedAttempts) {
  fresh_file();
  std::filesystem::remove(db_file());
  std::filesystem::create_directory(db_file());  // a folder where the file belongs
  LocalDB db;
  EXPECT_EQ(error_of([&] { db.get_current_agent(); }), "the local database could not be opened: unable to open database file");
  std::filesystem::remove(db_file());
  const std::string log = log_text();
  size_t critical = 0;
  for (size_t pos = 0; (pos = log.find("CRITICAL", pos)) != std::string::npos; ++pos) ++critical;
  EXPECT_EQ(critical, 5u) << log;
}

// Another process holds the write lock: the operation waits for the busy
// time-out, fails with SQLite's text, and its transaction leaves nothing.
TEST_F(Gateway, ALockHeldByAnotherProcessFailsTheOperationAfterTheTimeout) {
  db.add_job(Map{{"JobId", 1}});
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* raw = nullptr;
    sqlite3_open(db_file().c_str(), &raw);
    int ok = sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  db.set_busy_timeout(std::chrono::milliseconds(400));
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  try {
    db.delete_all_client_records();
  } catch (const Error& e) {
    text = e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(text, "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(380));
  EXPECT_EQ(count("Job"), 1);
}

// Whether /proc/locks shows process `pid` blocked, waiting for a flock.
bool waits_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "7: -> FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"
    const size_t at = line.find("-> FLOCK");
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + 8));
    std::string advisory, mode;
    pid_t waiter = 0;
    if (fields >> advisory >> mode >> waiter && waiter == pid) return true;
  }
  return false;
}

volatile sig_atomic_t g_own_alarms = 0;
extern "C" void count_own_alarm(int) { g_own_alarms = g_own_alarms + 1; }

// Writers take turns before SQLite's lock: while another process writes, a
// read goes on, a write waits in the kernel (where the holder's end wakes it
// at once) and fails with SQLite's text at the busy time-out; a wait leaves
// the process's own SIGALRM handling as it was.
TEST_F(Gateway, AWriterWaitsItsTurnUntilTheTurnIsFreeOrTheTimeout) {
  db.add_job(Map{{"JobId", 1}});
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::fflush(nullptr);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    LocalDB mine;
    mine.run_in_transaction([&] {
      mine.add_job(Map{{"JobId", 2}});
      char c = 'y';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
    });
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(db.get_job_by_id(1).has_value());

  struct sigaction own {}, before {}, after {};
  own.sa_handler = count_own_alarm;
  ASSERT_EQ(::sigaction(SIGALRM, &own, &before), 0);
  db.set_busy_timeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { db.add_job(Map{{"JobId", 3}}); }), "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280));
  ::sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, &count_own_alarm);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(::sigismember(&mask, SIGALRM));
  EXPECT_EQ(g_own_alarms, 0);
  ::sigaction(SIGALRM, &before, nullptr);

  // The holder is let go once this process is seen waiting for the turn.
  const pid_t self = ::getpid();
  const pid_t releaser = ::fork();
  ASSERT_GE(releaser, 0);
  if (releaser == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!waits_for_flock(self) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)!::write(release[1], "x", 1);
    ::_exit(0);
  }
  db.set_busy_timeout(std::chrono::seconds(30));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { db.add_job(Map{{"JobId", 3}}); }), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  int status = 0;
  ::waitpid(releaser, &status, 0);
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(count("Job"), 3);
}

TEST_F(Gateway, TransactionsCommitTogetherOrLeaveNothing) {
  EXPECT_EQ(error_of([&] {
              db.run_in_transaction([&] {
                db.add_job(Map{{"JobId", 1}});
                db.run_in_transaction([&] { db.add_destination(2, "d", 1, nullptr, "<a/>"); });  // joins
                throw Error("stop");
              });
            }),
            "stop");
  EXPECT_EQ(count("Job"), 0);
  EXPECT_EQ(count("Destination"), 0);

  db.run_in_transaction([&] {
    db.add_job(Map{{"JobId", 1}});
    db.add_destination(2, "d", 1, nullptr, "<a/>");
  });
  EXPECT_EQ(count("Job"), 1);
  EXPECT_EQ(count("Destination"), 1);

  // A failure inside an operation that runs its own transaction undoes it whole.
  raw_exec("DROP TABLE JobCredentials");
  EXPECT_EQ(error_of([&] { db.delete_all_client_records(); }), "no such table: JobCredentials");
  EXPECT_EQ(count("Job"), 1);
  EXPECT_EQ(count("Destination"), 1);
}

// The committed rows of a table, read on a connection of its own.
long long committed_count(const std::string& table) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(db_file().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr), SQLITE_OK);
  const long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return n;
}

// Two objects of one process: the second joins the first's transaction instead
// of waiting for its lock, and everything commits once or not at all.
TEST_F(Gateway, EveryObjectOfTheProcessJoinsItsOpenTransaction) {
  LocalDB other;
  other.set_busy_timeout(std::chrono::milliseconds(300));  // a wait for the lock would fail fast
  std::vector<std::string> statements;
  const auto trace = [&](const std::string& sql) { statements.push_back(sql); };
  LocalDBProbe(db).trace_statements(trace);
  LocalDBProbe(other).trace_statements(trace);

  db.run_in_transaction([&] {
    db.add_job(Map{{"JobId", 1}});
    other.run_in_transaction([&] { other.add_destination(2, "d", 1, nullptr, "<a/>"); });
    other.add_job_destination(1, 2, nullptr, 0);
    EXPECT_EQ(committed_count("Job") + committed_count("Destination"), 0);  // nothing committed yet
  });
  EXPECT_EQ(count("Job"), 1);
  EXPECT_EQ(count("Destination"), 1);
  EXPECT_EQ(count("JobDestination"), 1);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN IMMEDIATE"), 1);
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "COMMIT"), 1);

  // A failure in the body undoes the writes of both objects.
  EXPECT_EQ(error_of([&] {
              other.run_in_transaction([&] {
                other.add_job(Map{{"JobId", 3}});
                db.run_in_transaction([&] { db.add_destination(4, "d", 1, nullptr, "<a/>"); });
                db.add_job(Map{{"JobId", 3}, {"IsScheduled", nullptr}});
              });
            }),
            "NOT NULL constraint failed: Job.IsScheduled");
  EXPECT_EQ(count("Job"), 1);
  EXPECT_EQ(count("Destination"), 1);
  // The process is outside any transaction again: each object writes alone.
  other.add_job(Map{{"JobId", 5}});
  EXPECT_EQ(committed_count("Job"), 2);
}

// A child forked inside the transaction reads the committed state on its own
// connection and waits for the parent's lock like any other process.
TEST_F(Gateway, AChildForkedInsideTheTransactionStartsOutsideIt) {
  db.run_in_transaction([&] {
    db.add_job(Map{{"JobId", 1}});
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LocalDB mine;
      mine.set_busy_timeout(std::chrono::milliseconds(200));
      std::string seen = mine.get_list_of_jobs() ? "jobs" : "none";
      seen += "|" + error_of([&] { mine.add_job(Map{{"JobId", 2}}); }).value_or("written");
      seen += "|" + error_of([&] { mine.run_in_transaction([] {}); }).value_or("opened");
      (void)!::write(report[1], seen.data(), seen.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string seen;
    char buf[256];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(seen, "none|database is locked|database is locked");
    db.add_job(Map{{"JobId", 3}});  // the parent's connection is untouched
  });
  EXPECT_EQ(committed_count("Job"), 2);
  EXPECT_TRUE(db.get_job_by_id(1).has_value());
  EXPECT_FALSE(db.get_job_by_id(2).has_value());
}

// Descriptors of this process open on the state file.
int open_state_files() {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == std::filesystem::path(db_file())) ++n;
  }
  return n;
}

// Between statements the object keeps one connection: reads reuse it, and a
// file replaced under it (removed and made again, or renamed over) is seen at
// the next statement.
TEST_F(Gateway, TheKeptConnectionFollowsTheFileAtItsPath) {
  for (int i = 1; i <= 20; ++i) db.add_job(Map{{"JobId", i}});
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(db.get_job_by_id(i).has_value());
  EXPECT_EQ(open_state_files(), 1);

  std::filesystem::remove(db_file());
  {
    LocalDB other;
    other.create_db_tables_and_update_db_version();
    other.add_job(Map{{"JobId", 100}});
  }
  EXPECT_FALSE(db.get_job_by_id(1).has_value());
  EXPECT_TRUE(db.get_job_by_id(100).has_value());

  const std::string aside = db_file() + ".new";
  std::filesystem::copy_file(db_file(), aside);
  db.add_job(Map{{"JobId", 101}});
  ASSERT_TRUE(db.get_job_by_id(101).has_value());
  std::filesystem::rename(aside, db_file());  // the copy made before job 101
  EXPECT_FALSE(db.get_job_by_id(101).has_value());
  EXPECT_TRUE(db.get_job_by_id(100).has_value());
  EXPECT_EQ(open_state_files(), 1);
}

// A statement that leaves a transaction open does not keep its connection:
// the lock goes with it, as when every statement had its own connection.
TEST_F(Gateway, AStatementLeavingATransactionOpenDoesNotKeepItsLock) {
  LocalDBProbe p(db);
  p.execute("BEGIN IMMEDIATE");
  LocalDB other;
  other.set_busy_timeout(std::chrono::milliseconds(200));
  EXPECT_EQ(error_of([&] { other.add_job(Map{{"JobId", 1}}); }).value_or("written"), "written");
  EXPECT_TRUE(db.get_job_by_id(1).has_value());
}

// A forked child never uses its parent's kept connection: it opens its own,
// and its end leaves the parent's working.
TEST_F(Gateway, AForkedChildOpensItsOwnConnection) {
  db.add_job(Map{{"JobId", 1}});
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      db.add_job(Map{{"JobId", 2}});
      if (!db.get_job_by_id(1)) code = 1;
      if (open_state_files() != 2) code = 2;  // the parent's, left alone, and its own
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  db.add_job(Map{{"JobId", 3}});
  EXPECT_TRUE(db.get_job_by_id(2).has_value());
  EXPECT_EQ(count("Job"), 3);
  EXPECT_EQ(open_state_files(), 1);
}

}  // namespace
}  // namespace korvex::test
