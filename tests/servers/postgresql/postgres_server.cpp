#include "servers/postgresql/postgres_server.h"

#include "helper/cipher.h"
#include "helper/process.h"
#include "servers/postgresql/postgresql.h"
#include "support/services.h"

namespace korvex::test {

namespace {

const std::string kSuiteRole = "kx_suite";

std::vector<std::string> superuser_psql(const std::string& db) {
  return {"psql", "-X", "-q", "-t", "-A", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", service_fact("POSTGRESQL_HOST"),
          "-p", service_fact("POSTGRESQL_PORT"), "-U", service_fact("POSTGRESQL_SUPERUSER"), "-d",
          postgresql_dbname(db.empty() ? "postgres" : db)};
}

CommandOptions superuser_password() {
  CommandOptions o;
  o.env["PGPASSWORD"] = service_fact("POSTGRESQL_SUPERUSER_PASSWORD");
  return o;
}

// The suite role (the fixture role's password, CREATEDB) and its database,
// made by whichever test program comes first; the advisory lock keeps
// programs started together from making them twice.
void make_suite_role() {
  static bool done = false;
  if (done) return;
  CommandOptions o = superuser_password();
  o.stdin_text = "SELECT pg_advisory_lock(71501);\n"
                 "DO $do$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '" + kSuiteRole +
                 "') THEN CREATE ROLE " + kSuiteRole + " LOGIN CREATEDB PASSWORD $kxpw$" +
                 service_fact("POSTGRESQL_PASSWORD") + "$kxpw$; END IF; END$do$;\n"
                 "SELECT 'CREATE DATABASE " + kSuiteRole + " OWNER " + kSuiteRole +
                 "' WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '" + kSuiteRole + "')\\gexec\n";
  const CommandResult r = run_command_result(superuser_psql(""), o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  done = true;
}

}  // namespace

Map PostgresServer::connection() const {
  make_suite_role();
  return Map{{"ServerType", "postgresql"},
             {"Host", service_fact("POSTGRESQL_HOST")},
             {"Port", std::stoi(service_fact("POSTGRESQL_PORT"))},
             {"User", kSuiteRole},
             {"Password", encrypt_password(service_fact("POSTGRESQL_PASSWORD"))},
             {"UseSsh", false},
             {"BackupType", "FULL"}};
}

std::unique_ptr<DbEngine> PostgresServer::engine(const Map& params) const {
  return std::make_unique<PostgreSql>(read_db_connection(params));
}

std::string PostgresServer::admin_sql(const std::string& db, const std::string& sql) const {
  std::vector<std::string> argv = superuser_psql(db);
  argv.push_back("-c");
  argv.push_back(sql);
  const CommandResult r = run_command_result(argv, superuser_password());
  EXPECT_EQ(r.exit_code, 0) << r.err << " in: " << sql;
  return r.out;
}

std::string PostgresServer::quote(const std::string& identifier) const {
  std::string out = "\"";
  for (char c : identifier) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

void PostgresServer::make_sample(const std::string& db, const std::string& table, int rows) const {
  make_suite_role();
  drop(db);
  admin_sql("", "CREATE DATABASE " + quote(db) + " OWNER " + kSuiteRole);
  admin_sql(db, "SET ROLE " + kSuiteRole + "; CREATE TABLE " + quote(table) +
                    " (id int PRIMARY KEY, label text); INSERT INTO " + quote(table) +
                    " SELECT g, 'row ' || g FROM generate_series(1, " + std::to_string(rows) +
                    ") g; CREATE FUNCTION kx_answer() RETURNS int LANGUAGE sql AS 'SELECT 42'");
}

std::string PostgresServer::schema_signature(const std::string& db) const {
  return admin_sql(db, "SELECT string_agg(proname, ',' ORDER BY proname) FROM pg_proc WHERE pronamespace = "
                       "'public'::regnamespace") +
         admin_sql(db, "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = current_database()");
}

void PostgresServer::drop(const std::string& db) const { admin_sql("", "DROP DATABASE IF EXISTS " + quote(db)); }

EngineServer::ScriptsTable PostgresServer::make_scripts_table(const std::string& table) const {
  make_suite_role();
  admin_sql(kSuiteRole, "SET ROLE " + kSuiteRole + "; DROP TABLE IF EXISTS " + quote(table) + "; CREATE TABLE " +
                            quote(table) + " (id int PRIMARY KEY, label text)");
  return {kSuiteRole, quote(table)};
}

void PostgresServer::drop_scripts_table(const ScriptsTable& where) const {
  admin_sql(where.database, "DROP TABLE IF EXISTS " + where.name);
}

}  // namespace korvex::test
