// PostgreSql against the loopback PostgreSQL 15 (and its sshd for tunnels).
// The engine suite linked in prepares the application folder and the
// sshd's known hosts for every case of this program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper/cipher.h"
#include "helper/process.h"
#include "servers/postgresql/postgresql.h"
#include "support/log_file.h"
#include "support/process_facts.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

Map connection() {
  return Map{{"ServerType", "postgresql"},
             {"Host", service_fact("POSTGRESQL_HOST")},
             {"Port", std::stoi(service_fact("POSTGRESQL_PORT"))},
             {"User", service_fact("POSTGRESQL_USER")},
             {"Password", encrypt_password(service_fact("POSTGRESQL_PASSWORD"))},
             {"UseSsh", false},
             {"BackupType", "FULL"}};
}

std::string ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// SQL as the superuser in database `db`; rows as lines. Fails the test on error.
std::string admin_sql(const std::string& db, const std::string& sql) {
  CommandOptions o;
  o.env["PGPASSWORD"] = service_fact("POSTGRESQL_SUPERUSER_PASSWORD");
  const CommandResult r = run_command_result(
      {"psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", service_fact("POSTGRESQL_HOST"), "-p",
       service_fact("POSTGRESQL_PORT"), "-U", service_fact("POSTGRESQL_SUPERUSER"), "-d", postgresql_dbname(db), "-c",
       sql},
      o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

void drop(const std::string& db) { admin_sql("postgres", "DROP DATABASE IF EXISTS " + ident(db)); }

// A database owned by the test role with table t of `rows` rows.
void make_sample(const std::string& db, int rows) {
  drop(db);
  admin_sql("postgres", "CREATE DATABASE " + ident(db) + " OWNER " + ident(service_fact("POSTGRESQL_USER")));
  admin_sql(db, "CREATE TABLE t (id int PRIMARY KEY, label text); INSERT INTO t SELECT g, 'it''s ' || g FROM "
                "generate_series(1, " + std::to_string(rows) + ") g; ALTER TABLE t OWNER TO " +
                    ident(service_fact("POSTGRESQL_USER")));
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string dump_dir() {
  const std::string dir = temp_root() + "pg dumps 'x'/";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(PostgreSql, HostileNamesReachTheServerAsThemselves) {
  for (const std::string name : {"a=b host=x", "-leading dash", "it's \"q\" $x \\ y"}) {
    SCOPED_TRACE(name);
    make_sample(name, 25);
    Map params = connection();
    params["BackupType"] = "TRANSACTION_LOG";
    PostgreSql engine(read_db_connection(params));
    const std::string base = dump_dir() + name;
    ASSERT_EQ(engine.backup_database(name, base), ".sql");
    EXPECT_EQ(mode_of(base + ".sql"), 0600u);
    const std::string copy = name + " copy";
    EXPECT_EQ(engine.restore(base + ".sql", copy, name, 1, true), std::nullopt);
    EXPECT_EQ(admin_sql(copy, "SELECT count(*) FROM t"), "25\n");
    // Into an existing database: it is replaced.
    admin_sql(copy, "INSERT INTO t VALUES (1000, 'extra')");
    EXPECT_EQ(engine.restore(base + ".sql", copy, name, 1, true), std::nullopt);
    EXPECT_EQ(admin_sql(copy, "SELECT count(*) FROM t"), "25\n");
    const std::vector<std::string> names = engine.get_databases_names();
    EXPECT_TRUE(contains(names, name));
    EXPECT_TRUE(contains(names, copy));
    for (const std::string other : {"a=b", "a", "x", "b"}) EXPECT_FALSE(contains(names, other)) << other;
    drop(name);
    drop(copy);
  }
  EXPECT_NE(log_text().find("try to create a postgresql database backup - of TRANSACTION_LOG type"), std::string::npos);
}

TEST(PostgreSql, ListsTestsAndRunsScriptsWithoutThePasswordInSight) {
  // The test role has no database of its own name.
  const std::string own = service_fact("POSTGRESQL_USER");
  ASSERT_EQ(admin_sql("postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + own + "'"), "0\n");
  Map params = connection();
  PostgreSql engine(read_db_connection(params));
  EXPECT_EQ(engine.test_db_connection(), (Map{{"connection", true}, {"connection_error", ""}}));
  const std::vector<std::string> all = engine.get_databases_names();
  EXPECT_TRUE(contains(all, "postgres"));
  EXPECT_TRUE(contains(all, "template0"));
  EXPECT_TRUE(contains(all, "template1"));
  const std::vector<std::string> user = engine.get_non_system_databases();
  EXPECT_TRUE(contains(user, "postgres"));
  EXPECT_FALSE(contains(user, "template0"));
  EXPECT_FALSE(contains(user, "template1"));

  // Scripts run in the user's default database: the one of its name.
  make_sample(own, 1);
  EXPECT_NE(engine.handle_scripts("SELECT 'it''s \"$HOME\" `x`' AS v", true).find("it's \"$HOME\" `x`"),
            std::string::npos);
  const std::optional<std::string> bad = error_of([&] { engine.handle_scripts("SELEC nonsense", true); });
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("syntax error at or near \"SELEC\""), std::string::npos) << *bad;
  EXPECT_EQ(engine.handle_scripts("printf '%s' \"$((6 * 7))\"", false), "42");

  const std::string password = service_fact("POSTGRESQL_PASSWORD");
  std::string seen;
  std::thread watcher([&] {
    for (int i = 0; i < 10; ++i) {
      for (pid_t pid : all_pids()) seen += command_line(pid) + "\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  engine.handle_scripts("SELECT pg_sleep(1)", true);
  watcher.join();
  EXPECT_NE(seen.find("pg_sleep"), std::string::npos);
  EXPECT_EQ(seen.find(password), std::string::npos);
  EXPECT_EQ(log_text().find(password), std::string::npos);
  EXPECT_NE(log_text().find("-c <SQL script, 18 bytes>"), std::string::npos);
  drop(own);
}

TEST(PostgreSql, ConnectionFailuresCarryTheClientsText) {
  Map wrong = connection();
  wrong["Password"] = encrypt_password("not the password");
  Map result = PostgreSql(read_db_connection(wrong)).test_db_connection();
  EXPECT_EQ(result.at("connection"), false);
  EXPECT_NE(result.at("connection_error").get<std::string>().find("password authentication failed for user \"" +
                                                                  service_fact("POSTGRESQL_USER") + "\""),
            std::string::npos)
      << result.dump();
  const std::optional<std::string> listing =
      error_of([&] { PostgreSql(read_db_connection(wrong)).get_databases_names(); });
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->rfind("getting databases names has failed - ", 0), 0u) << *listing;

  // No stored password: psql gets none (and asks for none on a terminal).
  Map none = connection();
  none["Password"] = nullptr;
  result = PostgreSql(read_db_connection(none)).test_db_connection();
  EXPECT_NE(result.at("connection_error").get<std::string>().find("no password supplied"), std::string::npos)
      << result.dump();

  // A wrong password, a stopped server: the client's text and no dump left.
  const std::string base = dump_dir() + "failed";
  const std::optional<std::string> dump =
      error_of([&] { PostgreSql(read_db_connection(wrong)).backup_database("postgres", base); });
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("password authentication failed"), std::string::npos) << *dump;
  EXPECT_FALSE(std::filesystem::exists(base + ".sql"));
  Map params = connection();
  const std::optional<std::string> missing =
      error_of([&] { PostgreSql(read_db_connection(params)).backup_database("kx_none", base); });
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("database \"kx_none\" does not exist"), std::string::npos) << *missing;
  EXPECT_FALSE(std::filesystem::exists(base + ".sql"));
}

TEST(PostgreSql, RestoreChecksTheDumpAndStopsAtAFailingStatement) {
  make_sample("kx_target", 3);
  Map params = connection();
  PostgreSql engine(read_db_connection(params));
  const std::string dir = dump_dir();
  write_file(dir + "empty.sql", "");
  EXPECT_EQ(engine.restore(dir + "absent.sql", "kx_target", "kx_target", 1, true),
            "cannot read the backup file " + dir + "absent.sql: No such file or directory");
  EXPECT_EQ(engine.restore(dir + "empty.sql", "kx_target", "kx_target", 1, true),
            "the backup file " + dir + "empty.sql is empty");
  EXPECT_EQ(admin_sql("kx_target", "SELECT count(*) FROM t"), "3\n");

  write_file(dir + "broken.sql",
             "CREATE TABLE first (id int);\nINSERT INTO nowhere VALUES (1);\nCREATE TABLE after_error (id int);\n");
  const std::optional<std::string> broken = engine.restore(dir + "broken.sql", "kx_target", "kx_target", 1, true);
  ASSERT_TRUE(broken);
  EXPECT_NE(broken->find("relation \"nowhere\" does not exist"), std::string::npos) << *broken;
  EXPECT_EQ(admin_sql("kx_target", "SELECT count(*) FROM pg_tables WHERE tablename = 'after_error'"), "0\n");
  EXPECT_EQ(log_text().find("a success restore\n", log_text().rfind("try to restore a full backup")),
            std::string::npos);
  drop("kx_target");
}

TEST(PostgreSql, DifferentialAndLogTypesLoadTheFullDump) {
  make_sample("kx_typed", 6);
  Map params = connection();
  PostgreSql engine(read_db_connection(params));
  const std::string base = dump_dir() + "typed";
  ASSERT_EQ(engine.backup_database("kx_typed", base), ".sql");
  for (long long type : {2LL, 3LL, 5LL}) {
    SCOPED_TRACE(type);
    drop("kx_typed_copy");
    EXPECT_EQ(engine.restore(base + ".sql", "kx_typed_copy", "kx_typed", type, false), std::nullopt);
    EXPECT_EQ(admin_sql("kx_typed_copy", "SELECT count(*) FROM t"), "6\n");
  }
  drop("kx_typed");
  drop("kx_typed_copy");
}

TEST(PostgreSql, TunnelThroughTheRealSshdIsStoppedOnEveryPath) {
  Map params = connection();
  params["UseSsh"] = true;
  params["Host"] = "127.0.0.1";
  params["SshHost"] = service_fact("SSH_HOST");
  params["SshPort"] = std::stoi(service_fact("SSH_PORT"));
  params["SshUser"] = service_fact("SSH_USER");
  params["SshPassword"] = encrypt_password(service_fact("SSH_PASSWORD"));
  PostgreSql engine(read_db_connection(params));
  EXPECT_TRUE(contains(engine.get_databases_names(), "postgres"));
  EXPECT_NE(log_text().rfind("-h 127.0.0.1 -U"), std::string::npos);
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
  params["Password"] = encrypt_password("wrong");
  engine.connection = read_db_connection(params);
  EXPECT_EQ(engine.test_db_connection().at("connection"), false);
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
  params["SshPassword"] = encrypt_password("wrong ssh password");
  engine.connection = read_db_connection(params);
  const Map failed = engine.test_db_connection();
  EXPECT_EQ(failed.at("connection"), false);
  EXPECT_NE(failed.at("connection_error").get<std::string>(), "");
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace korvex::test
