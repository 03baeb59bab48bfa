// --test-connection as the console program against the real MariaDB and
// PostgreSQL (one through the real sshd) and the sqlcmd stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "helper/cipher.h"
#include "state_store/local_db.h"
#include "support/console_run.h"
#include "support/fake_mssql.h"
#include "support/services.h"

namespace korvex::test {
namespace {

const std::string kMssqlLogin = "kx_sa";
const std::string kMssqlPassword = "Mssql 'pw\" $x";

// The database clients the engines start, each wrapped by a script that
// records its arguments and which password variables it got, then runs the
// real client.
std::string wrapper_dir() { return temp_root() + "client-wrappers"; }
std::string client_log() { return temp_root() + "client-calls.log"; }

std::string real_program(const std::string& name) {
  const std::string path = std::getenv("PATH");
  for (size_t from = 0; from <= path.size();) {
    const size_t colon = std::min(path.find(':', from), path.size());
    const std::string candidate = path.substr(from, colon - from) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return "";
}

class TestConnectionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "SshKnownHostsFile=" << service_fact("SSH_KNOWN_HOSTS") << "\n"
        << "SqlcmdPath=" << KORVEX_SQLCMD << "\n";
    std::filesystem::create_directories(wrapper_dir());
    for (const char* client : {"mysql", "psql"}) {
      const std::string real = real_program(client);
      ASSERT_FALSE(real.empty()) << client;
      const std::string script = wrapper_dir() + "/" + client;
      std::ofstream(script) << "#!/bin/sh\n"
                            << "{ printf 'argv:'; printf ' %s' \"$0\" \"$@\"; echo;"
                            << " echo \"env: MYSQL_PWD=${MYSQL_PWD+set} PGPASSWORD=${PGPASSWORD+set}\"; } >> '"
                            << client_log() << "'\n"
                            << "exec '" << real << "' \"$@\"\n";
      ::chmod(script.c_str(), 0755);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new TestConnectionEnvironment);

class TestConnectionCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(app_dir());
    prepare_app_dir();
    std::filesystem::remove(client_log());
    db.create_db_tables_and_update_db_version();
    db.add_new_agent("agent-key-1", 7, "office-pc", "Test Account", 0, Map::array(), false, 1, 0, 0, "");
  }

  long long store(const std::string& server_type, const std::string& host, const std::string& port,
                  const std::string& user, const std::string& password, const std::string& name, bool ssh = false,
                  const Map& ssh_password = nullptr) {
    const Map ssh_host = ssh ? Map(service_fact("SSH_HOST")) : Map();
    const Map ssh_port = ssh ? Map(std::stoi(service_fact("SSH_PORT"))) : Map(22);
    const Map ssh_user = ssh ? Map(service_fact("SSH_USER")) : Map();
    return db.add_connection(server_type, "tcp", host, port, user, password, ssh ? 1 : 0, ssh_host, ssh_port, 3306,
                             ssh_user, ssh_password, name, 40);
  }
  long long store_mariadb(const std::string& password) {
    return store("mysql", service_fact("MARIADB_HOST"), service_fact("MARIADB_PORT"), service_fact("MARIADB_USER"),
                 password, "maria");
  }
  long long store_postgresql(const std::string& password) {
    return store("postgresql", service_fact("POSTGRESQL_HOST"), service_fact("POSTGRESQL_PORT"),
                 service_fact("POSTGRESQL_USER"), password, "pg");
  }

  ConsoleRun test_connection(long long id) { return test_connection(std::to_string(id)); }
  ConsoleRun test_connection(const std::string& id) {
    put_console_on_path();
    return run_console({"-tc", "-ci", id}, "", {{"PATH", wrapper_dir() + ":" + std::getenv("PATH")}});
  }

  // Nothing of the password on the console, in the log or in any client's
  // arguments; the client that was started got it in its own variable.
  void expect_secret_kept(const ConsoleRun& run, const std::string& password, const char* variable) {
    EXPECT_EQ(run.out.find(password), std::string::npos);
    EXPECT_EQ(log_text().find(password), std::string::npos);
    const std::string calls = read_file(client_log());
    EXPECT_NE(calls.find("argv:"), std::string::npos) << calls;
    EXPECT_EQ(calls.find(password), std::string::npos) << calls;
    EXPECT_NE(calls.find(std::string(variable) + "=set"), std::string::npos) << calls;
  }

  LocalDB db;
};

std::string summary(long long id, const std::string& type, const std::string& name) {
  return "Connection-Id: " + std::to_string(id) + ", Server-Type: " + type + ", Connection-Name: " + name;
}

// The failed outcome: its fixed frame around the engine's text.
void expect_failed(const ConsoleRun& run, const std::string& head, const std::string& engine_text) {
  const std::string frame = kGreen + head + "\nTest connection failed: ";
  EXPECT_EQ(run.out.rfind(frame, 0), 0u) << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - (1 + kReset.size())), "." + kReset) << run.out;
  EXPECT_NE(run.out.find(engine_text), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 1);
}

TEST_F(TestConnectionCommand, MariaDbAndPostgreSqlWithRightAndWrongPasswords) {
  struct Case {
    const char* what;
    long long id;
    std::string password;
    const char* variable;
    std::string refused;  // empty: the test passes
  };
  const std::string maria_pw = service_fact("MARIADB_PASSWORD");
  const std::string pg_pw = service_fact("POSTGRESQL_PASSWORD");
  const Case cases[] = {
      {"mariadb", store_mariadb(maria_pw), maria_pw, "MYSQL_PWD", ""},
      {"mariadb wrong", store_mariadb("Wrong 'pw' $1"), "Wrong 'pw' $1", "MYSQL_PWD", "Access denied"},
      {"postgresql", store_postgresql(pg_pw), pg_pw, "PGPASSWORD", ""},
      {"postgresql wrong", store_postgresql("Wrong \"pg\" ;x"), "Wrong \"pg\" ;x", "PGPASSWORD",
       "password authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(client_log());
    const Map row = *db.get_connection_by_id(c.id);
    const std::string head = summary(c.id, row.at("ServerType").get<std::string>(), row.at("ConnectionName").get<std::string>());
    const ConsoleRun run = test_connection(c.id);
    if (c.refused.empty()) {
      EXPECT_EQ(run.out, green(head + "\nTest connection is successful."));
      EXPECT_EQ(run.status, 0);
    } else {
      expect_failed(run, head, c.refused);
    }
    expect_secret_kept(run, c.password, c.variable);
  }
}

TEST_F(TestConnectionCommand, ThroughTheSshTunnel) {
  const std::string ssh_pw = service_fact("SSH_PASSWORD");
  const std::string name = "SSH://" + service_fact("SSH_HOST") + ":" + service_fact("SSH_PORT") + "/" +
                           service_fact("MARIADB_HOST") + ":" + service_fact("MARIADB_PORT");
  const long long id = store("mysql", service_fact("MARIADB_HOST"), service_fact("MARIADB_PORT"),
                             service_fact("MARIADB_USER"), service_fact("MARIADB_PASSWORD"), name, true, ssh_pw);
  const ConsoleRun run = test_connection(id);
  EXPECT_EQ(run.out, green(summary(id, "mysql", name) + "\nTest connection is successful."));
  EXPECT_EQ(run.status, 0);
  expect_secret_kept(run, ssh_pw, "MYSQL_PWD");
  // The client reached the tunnel's local end, not the server's own port.
  const std::string calls = read_file(client_log());
  EXPECT_EQ(calls.find(" -P " + service_fact("MARIADB_PORT") + " "), std::string::npos) << calls;

  // An SSH password written back as "None" is no password, not one to decrypt.
  db.update_connection_param(id, "SshPassword", "None");
  std::filesystem::remove(client_log());
  expect_failed(test_connection(id), summary(id, "mysql", name),
                "SSH tunnel: login as " + service_fact("SSH_USER") + " to SSH server");
}

TEST_F(TestConnectionCommand, AbsentSshValuesStoredAsNoneAreNotRead) {
  const long long id = store_mariadb(service_fact("MARIADB_PASSWORD"));
  for (const char* column : {"SshHost", "SshUser", "SshPassword"}) db.update_connection_param(id, column, "None");
  const ConsoleRun run = test_connection(id);
  EXPECT_EQ(run.out, green(summary(id, "mysql", "maria") + "\nTest connection is successful."));
}

TEST_F(TestConnectionCommand, SqlcmdStandIn) {
  const auto server = std::make_unique<FakeMssqlServer>(temp_root() + "mssql", kMssqlLogin, kMssqlPassword);
  const long long right = store("mssql", "127.0.0.1", std::to_string(server->port()), kMssqlLogin, kMssqlPassword,
                                "127.0.0.1:" + std::to_string(server->port()));
  const long long wrong = store("mssql", "127.0.0.1", std::to_string(server->port()), kMssqlLogin, "not it",
                                "other name");
  const ConsoleRun ok = test_connection(right);
  EXPECT_EQ(ok.out, green(summary(right, "mssql", "127.0.0.1:" + std::to_string(server->port())) +
                          "\nTest connection is successful."));
  EXPECT_EQ(ok.status, 0);
  expect_failed(test_connection(wrong), summary(wrong, "mssql", "other name"), "Login failed");
  for (const std::vector<std::string>& argv : server->argv_log()) {
    for (const std::string& arg : argv) EXPECT_EQ(arg.find(kMssqlPassword), std::string::npos) << arg;
  }
  EXPECT_EQ(log_text().find(kMssqlPassword), std::string::npos);
}

TEST_F(TestConnectionCommand, UnknownIdEndsTheCommand) {
  for (const char* id : {"77", "abc"}) {
    const ConsoleRun run = test_connection(std::string(id));
    EXPECT_EQ(run.out, red(std::string("The connection with ") + id + " id was not find.") +
                           red("there is no a server connection params. Please, contact Support."));
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(client_log()));
}

}  // namespace
}  // namespace korvex::test
