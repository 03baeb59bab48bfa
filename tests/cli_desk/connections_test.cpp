// The connection commands run as the console program against the stand-in
// Korvex Cloud: list, show, add, change and remove, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "helper/cipher.h"
#include "state_store/local_db.h"
#include "support/cloud_env.h"
#include "support/console_run.h"
#include "support/process_facts.h"

namespace korvex::test {
namespace {

const std::string kUnregistered =
    "A computer was not registered in Korvex service yet. Please do it: korvex -r -k <your_secret_key> -n "
    "<your_computer_name>";

class ConnectionCommands : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    std::filesystem::remove_all(app_dir());
    prepare_app_dir();
    db.create_db_tables_and_update_db_version();
  }

  void register_agent(int active = 1) {
    db.add_new_agent("agent-key-1", 7, "office-pc", "Test Account", active, Map::array(), false, 1, 0, 0, "");
  }
  // A stored connection without SSH; its id.
  long long store_plain(const std::string& server_type = "mysql", const std::string& host = "localhost",
                        long long port = 3306, const Map& credentials_id = 31) {
    return db.add_connection(server_type, "tcp", host, port, "sa", "S3cret pw!", 0, nullptr, 22, 3306, nullptr,
                             nullptr, host + ":" + std::to_string(port), credentials_id);
  }
  long long store_ssh() {
    return db.add_connection("postgresql", "tcp", "db.internal", 5432, "pg", "Pg pw", 1, "10.0.0.5", 2222, 15432,
                             "tunnel", "Ssh pw", "SSH://10.0.0.5:2222/db.internal:5432", 98762);
  }
  Map row(long long id) { return db.get_connection_by_id(id).value_or(Map()); }
  // The SaveJobCredentials bodies received, as sent.
  std::vector<std::string> saved_credentials() {
    std::vector<std::string> bodies;
    for (const RecordedRequest& r : cloud().requests_to("SaveJobCredentials")) {
      EXPECT_EQ(r.param("agentKey"), "agent-key-1");
      bodies.push_back(r.body);
    }
    return bodies;
  }
  static std::string credentials_body(const std::string& name, int code) {
    return Json{{"JobCredentialsId", nullptr}, {"Name", name}, {"Version", 1}, {"JobIds", nullptr}, {"ServerType", code}}
        .dump();
  }

  LocalDB db;
};

// Runs one SQL statement on the state file (a fault the test plants).
void plant_sql(const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open((app_dir() + "korvex.db").c_str(), &handle), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(handle);
}

TEST_F(ConnectionCommands, EveryCommandNeedsARegisteredComputer) {
  store_plain();
  const std::vector<std::vector<std::string>> commands = {
      {"-lc"}, {"-sc", "-ci", "1"}, {"-tc", "-ci", "1"}, {"-rc", "-ci", "1"}, {"-cc", "-ci", "1", "-h", "db1"},
      {"-ac", "-st", "mysql", "-u", "sa", "-up", "pw"}};
  for (const auto& args : commands) {
    const ConsoleRun run = run_console(args);
    EXPECT_EQ(run.out, green(kUnregistered)) << args.front();
    EXPECT_EQ(run.status, 1) << args.front();
  }
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_EQ(row(1).at("Host"), "localhost");
}

TEST_F(ConnectionCommands, ListingAndDetailLines) {
  register_agent(0);  // an inactive agent passes the check
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case empty[] = {
      {{"-lc"}, green("There are no connections  yet."), 0},
      {{"--list-connections", "--server-type=postgresql"}, green("There are no connections for postgresql yet."), 0},
      {{"--list-connection", "--server-type=ALL"}, green("There are no connections for ALL yet."), 0},
      {{"-sc", "-ci", "1"}, red("The connection with 1 id was not find."), 1},
  };
  for (const Case& c : empty) {
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out) << c.args.back();
    EXPECT_EQ(run.status, c.status) << c.args.back();
  }

  store_plain("mysql", "localhost", 3306, 98761);
  store_ssh();
  const std::string plain = "Connection-Id: 1, Server-Type: mysql, Connection-Name: localhost:3306";
  const std::string tunnelled = "Connection-Id: 2, Server-Type: postgresql, Connection-Name: "
                                "SSH://10.0.0.5:2222/db.internal:5432";
  const Case stored[] = {
      // Every summary ends with a blank and a line feed; the print adds the empty last line.
      {{"-lc"}, green(plain + " \n" + tunnelled + " \n"), 0},
      {{"-lc", "-st", "mysql"}, green(plain + " \n"), 0},
      {{"-lc", "-st", "oracle"}, green("There are no connections for oracle yet."), 0},
      {{"-sc", "-ci", "1"}, green(plain + ", Host: localhost, Port: 3306, User: sa, Use-SSH: No"), 0},
      // The id as typed, in whatever form the lookup accepted.
      {{"--show-connection", "--connection-id=02"},
       green("Connection-Id: 02, Server-Type: postgresql, Connection-Name: SSH://10.0.0.5:2222/db.internal:5432, "
             "Host: db.internal, Port: 5432, User: pg, Use-SSH: Yes, SSH-Host: 10.0.0.5, SSH-Port: 2222, "
             "SSH-Local-Mapped-Port: 15432, SSH-User: tunnel"),
       0},
      {{"-sc", "-ci", "abc"}, red("The connection with abc id was not find."), 1},
  };
  for (const Case& c : stored) {
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out) << c.args.back();
    EXPECT_EQ(run.status, c.status) << c.args.back();
    for (const char* hidden : {"S3cret", "Pg pw", "Ssh pw", "nonce", "tcp", "9876"}) {
      EXPECT_EQ(run.out.find(hidden), std::string::npos) << hidden;
    }
  }
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(ConnectionCommands, AddNamesTheConnectionAndRegistersItsCredentials) {
  register_agent();
  struct Case {
    std::vector<std::string> args;
    std::string server_type;
    std::string name;
    long long port;
    int code;
    Map ssh_host;  // stored SshHost
    bool ssh_password;
  };
  const Case cases[] = {
      {{"-ac", "-st", "mysql", "-u", "sa"}, "mysql", "localhost:3306", 3306, 4, nullptr, false},
      {{"-ac", "-st", "postgresql", "-u", "sa"}, "postgresql", "localhost:5432", 5432, 6, nullptr, false},
      {{"-ac", "-st", "mssql", "-u", "sa"}, "mssql", "localhost:1433", 1433, 1, nullptr, false},
      {{"-ac", "-st", "mysql", "-u", "sa", "-h", "db1", "-p", "3307"}, "mysql", "db1:3307", 3307, 4, nullptr, false},
      {{"--add-connection", "--server-type=mysql", "--user=sa", "--use-ssh=yes", "--ssh-host=10.0.0.5",
        "--ssh-user=tunnel", "--ssh-password=Ssh pw"},
       "mysql", "SSH://10.0.0.5:22/localhost:3306", 3306, 4, "10.0.0.5", true},
      {{"-ac", "-st", "postgresql", "-u", "sa", "-ssh", "Y", "-sshh", "10.0.0.5", "-sshp", "2222", "-sshu", "t",
        "-sshup", "Ssh pw"},
       "postgresql", "SSH://10.0.0.5:2222/localhost:5432", 5432, 6, "10.0.0.5", true},
      // With SSH off a typed SSH host is stored but is no part of the name.
      {{"-ac", "-st", "mssql", "-u", "sa", "-h", "db2", "-sshh", "10.0.0.9"}, "mssql", "db2:1433", 1433, 1,
       "10.0.0.9", false},
  };
  long long id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().clear_requests();
    const ConsoleRun run = run_console(c.args, "S3cret pw!\n");
    ++id;
    EXPECT_EQ(run.out, "Enter a password: " + green("Connection added.Connection-Id: " + std::to_string(id) +
                                                    ", Server-Type: " + c.server_type + ", Connection-Name: " + c.name));
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(saved_credentials(), std::vector<std::string>{credentials_body(c.name, c.code)});
    const Map stored = row(id);
    EXPECT_EQ(stored.at("ConnectionName"), c.name);
    EXPECT_EQ(stored.at("Port"), c.port);
    EXPECT_EQ(stored.at("ConnectionType"), "tcp");
    EXPECT_EQ(stored.at("SshHost"), c.ssh_host);
    EXPECT_EQ(decrypt_password(stored.at("Password")), "S3cret pw!");
    if (c.ssh_password) {
      EXPECT_EQ(decrypt_password(stored.at("SshPassword")), "Ssh pw");
    } else {
      EXPECT_TRUE(stored.at("SshPassword").is_null());
    }
    // The credentials id the service gave.
    EXPECT_TRUE(stored.at("ConnCredentialId").is_number_integer());
    EXPECT_EQ(db.get_connection_by_job_cred_id(stored.at("ConnCredentialId"))->at("ConnectionId"), id);
  }
  for (const char* secret : {"S3cret", "Ssh pw"}) EXPECT_EQ(log_text().find(secret), std::string::npos) << secret;

  // Awkward values are stored exactly as typed.
  const std::string host = "db one;$(touch x)\"'\nnext";
  const ConsoleRun odd = run_console(
      {"--add-connection", "--server-type=mysql", "--user=-u'ser $1", "--host=" + host, "--password=-p;x"});
  EXPECT_EQ(odd.status, 0) << odd.out;
  const Map stored = row(id + 1);
  EXPECT_EQ(stored.at("Host"), host);
  EXPECT_EQ(stored.at("User"), "-u'ser $1");
  EXPECT_EQ(stored.at("ConnectionName"), host + ":3306");
  EXPECT_EQ(decrypt_password(stored.at("Password")), "-p;x");
}

TEST_F(ConnectionCommands, AddRefusals) {
  register_agent();
  store_plain();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      // The same type and name, whatever else differs: no web call.
      {{"-ac", "-st", "mysql", "-u", "other", "-up", "x", "-ct", "socket"},
       red("Connection already exists. Connection-Id: 1, Server-Type: mysql, Connection-Name: localhost:3306")},
      {{"-ac", "-st", "MySQL", "-u", "sa", "-up", "x"},
       red("Server type param is incorrect: MySQL. You can add one of types: mysql, postgresql, mssql")},
      {{"-ac", "-st", "phpmyadmin", "-u", "sa", "-up", "x"},
       red("Server type param is incorrect: phpmyadmin. You can add one of types: mysql, postgresql, mssql")},
  };
  for (const Case& c : cases) {
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 1);
  }
  EXPECT_TRUE(cloud().requests().empty());

  cloud().script("SaveJobCredentials", Reply::failure("Credentials limit reached"));
  const ConsoleRun refused = run_console({"-ac", "-st", "mysql", "-u", "sa", "-up", "x", "-p", "3310"});
  EXPECT_EQ(refused.out, red("Credentials limit reached"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(db.get_connections_by_server_type("all")->size(), 1u);

  // Another server type is another connection.
  const ConsoleRun other_type = run_console({"-ac", "-st", "postgresql", "-u", "sa", "-up", "x", "-p", "3306"});
  EXPECT_EQ(other_type.out,
            green("Connection added.Connection-Id: 2, Server-Type: postgresql, Connection-Name: localhost:3306"));
}

TEST_F(ConnectionCommands, ChangeWritesTheChangedColumnsAndRenamesTheCredentials) {
  register_agent();
  const std::string updated = "The connection was successfully updated! ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> sent;  // SaveJobCredentials bodies
    Map expected;                   // columns afterwards
  };
  const Case cases[] = {
      {"same values", {"-cc", "-ci", "1", "-h", "localhost", "-p", "3306", "-u", "sa"},
       green("The connection was not changed"), {}, Map{{"User", "sa"}}},
      {"user only", {"-cc", "-ci", "1", "-u", "bob", "-cp", "socket"},
       green(updated + "Connection-Id: 1, Server-Type: mysql, Connection-Name: localhost:3306"), {},
       Map{{"User", "bob"}, {"ConnectionType", "socket"}, {"ConnectionName", "localhost:3306"}, {"ConnCredentialId", 31}}},
      {"host", {"--change-connection", "--connection-id=1", "--host=db1"},
       green(updated + "Connection-Id: 1, Server-Type: mysql, Connection-Name: db1:3306"),
       {credentials_body("db1:3306", 4)}, Map{{"Host", "db1"}, {"ConnectionName", "db1:3306"}, {"ConnCredentialId", 31}}},
      {"valid server type alone", {"--change-connection", "--connection-id=1", "--server-type=postgresql"},
       green(updated + "Connection-Id: 1, Server-Type: postgresql, Connection-Name: db1:3306"), {},
       Map{{"ServerType", "postgresql"}}},
      {"ssh on", {"-cc", "-ci", "1", "-ssh", "yes", "-sshh", "10.0.0.5", "-sshu", "t", "-sshup", "Ssh pw"},
       green(updated + "Connection-Id: 1, Server-Type: postgresql, Connection-Name: SSH://10.0.0.5:22/db1:3306"),
       {credentials_body("SSH://10.0.0.5:22/db1:3306", 6)},
       Map{{"UseSsh", 1}, {"SshHost", "10.0.0.5"}, {"SshUser", "t"}}},
      // Untyped use-ssh keeps SSH on, and so the name.
      {"ssh row, use-ssh untyped", {"-cc", "-ci", "1", "-p", "3307"},
       green(updated + "Connection-Id: 1, Server-Type: postgresql, Connection-Name: SSH://10.0.0.5:22/db1:3307"),
       {credentials_body("SSH://10.0.0.5:22/db1:3307", 6)}, Map{{"UseSsh", 1}, {"Port", 3307}}},
      {"ssh off", {"-cc", "-ci", "1", "-ssh", "no"},
       green(updated + "Connection-Id: 1, Server-Type: postgresql, Connection-Name: db1:3307"),
       {credentials_body("db1:3307", 6)}, Map{{"UseSsh", 0}, {"SshHost", "10.0.0.5"}}},
      // A typed name that differs from the derived one: the derived name is
      // sent even though it equals the stored one.
      {"typed name", {"--change-connection", "--connection-id=1", "--connection-name=mine"},
       green(updated + "Connection-Id: 1, Server-Type: postgresql, Connection-Name: db1:3307"),
       {credentials_body("db1:3307", 6)}, Map{{"ConnectionName", "db1:3307"}}},
  };
  store_plain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud().clear_requests();
    const Map before = row(1);
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(saved_credentials(), c.sent);
    const Map after = row(1);
    for (const auto& [column, value] : c.expected.items()) EXPECT_EQ(after.at(column), value) << column;
    // No typed password: the stored forms stay byte for byte.
    EXPECT_EQ(after.at("Password"), before.at("Password"));
    EXPECT_EQ(after.at("Version"), 1);
  }
}

TEST_F(ConnectionCommands, ChangedPasswordsAreEncryptedAgain) {
  register_agent();
  store_ssh();
  const Map before = row(1);
  const ConsoleRun run =
      run_console({"-cc", "-ci", "1", "-up", "Pg pw", "-sshup", "New ssh pw"});
  EXPECT_EQ(run.out, green("The connection was successfully updated! Connection-Id: 1, Server-Type: postgresql, "
                           "Connection-Name: SSH://10.0.0.5:2222/db.internal:5432"));
  EXPECT_TRUE(cloud().requests().empty());
  const Map after = row(1);
  // The same password is still a change: a fresh stored form of the same text.
  EXPECT_NE(after.at("Password"), before.at("Password"));
  EXPECT_EQ(decrypt_password(after.at("Password")), "Pg pw");
  EXPECT_EQ(decrypt_password(after.at("SshPassword")), "New ssh pw");

  // Turning SSH on again with nothing typed takes the stored SSH values,
  // its password still in the stored form: no change.
  const ConsoleRun again = run_console({"-cc", "-ci", "1", "-ssh", "y"});
  EXPECT_EQ(again.out, green("The connection was not changed"));
  EXPECT_EQ(row(1).at("SshPassword"), after.at("SshPassword"));
  for (const char* secret : {"Pg pw", "New ssh pw"}) {
    EXPECT_EQ(log_text().find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ConnectionCommands, AbsentSshValuesAreWrittenBackAsNoneAndReadAsAbsent) {
  register_agent();
  store_plain();
  ASSERT_EQ(run_console({"-cc", "-ci", "1", "-u", "bob"}).status, 0);
  const Map after = row(1);
  for (const char* column : {"SshHost", "SshUser", "SshPassword"}) EXPECT_EQ(after.at(column), "None") << column;
  EXPECT_EQ(db.get_connection_by_id_with_alias_params(1)->at("ssh_password"), "SshPassword:None");
  EXPECT_EQ(run_console({"-sc", "-ci", "1"}).out,
            green("Connection-Id: 1, Server-Type: mysql, Connection-Name: localhost:3306, Host: localhost, Port: "
                  "3306, User: bob, Use-SSH: No"));
  // The parser takes "None" for a missing SSH host, not for one to connect to.
  const ConsoleRun ssh = run_console({"-cc", "-ci", "1", "-ssh", "yes"});
  EXPECT_EQ(ssh.out, red("Parameter <use-ssh> with <yes> value requires <ssh-host> parameter with correct value. "
                         "Please make a request one more time with correct parameters."));
  EXPECT_EQ(ssh.status, 1);
}

TEST_F(ConnectionCommands, ChangeRefusalsLeaveTheRowAsItWas) {
  register_agent();
  store_plain();
  const Map before = row(1);
  cloud().script_always("SaveJobCredentials", Reply::failure("Name is taken"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-cc", "-ci", "9", "-h", "db1"}, green("The connection with 9 id was not find.")},
      {{"-cc", "-ci", "abc", "-h", "db1"}, green("The connection with abc id was not find.")},
      {{"--change-connection", "--connection-id=1", "--server-type=MySQL", "--host=db1"},
       red("Server type param is incorrect: MySQL. You can add one of types: mysql, postgresql, mssql")},
      {{"-cc", "-ci", "1", "-h", "db1", "-u", "bob"}, red("Name is taken")},
  };
  for (const Case& c : cases) {
    const ConsoleRun run = run_console(c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(row(1), before);
  }
  EXPECT_EQ(cloud().requests_to("SaveJobCredentials").size(), 1u);
}

TEST_F(ConnectionCommands, AFailedWriteChangesNoColumn) {
  register_agent();
  store_plain();
  const Map before = row(1);
  // The last of the fourteen column writes fails after the others ran.
  plant_sql(
      "CREATE TRIGGER fail_name BEFORE UPDATE OF ConnectionName ON Connection "
      "BEGIN SELECT RAISE(ABORT, 'planted write fault'); END;");
  const ConsoleRun run = run_console({"-cc", "-ci", "1", "-h", "db1", "-u", "bob", "-up", "New pw"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("planted write fault"), std::string::npos) << run.out;
  EXPECT_EQ(cloud().requests_to("SaveJobCredentials").size(), 1u);
  EXPECT_EQ(row(1), before);
}

TEST_F(ConnectionCommands, ATypedPasswordLeavesTheProgramsArgumentMemory) {
  register_agent();
  store_plain();
  // The service holds its answer, so the program is still running while the
  // test reads its command line.
  cloud().script("SaveJobCredentials", Reply::delayed(std::chrono::seconds(3)));
  ConsoleRun run;
  std::thread console([&] {
    run = run_console({"--change-connection", "--connection-id=1", "--host=db1", "--password=Typed pw 42"});
  });
  ASSERT_TRUE(cloud().wait_for_requests(1, std::chrono::seconds(30)));
  std::vector<pid_t> programs;
  for (pid_t pid : processes_of(KORVEX_PROGRAM)) {
    const std::optional<ProcStat> stat = proc_stat(pid);
    if (stat && stat->ppid == ::getpid()) programs.push_back(pid);
  }
  const std::string line = programs.size() == 1 ? command_line(programs[0]) : "";
  console.join();
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_NE(line.find("db1"), std::string::npos) << line;
  EXPECT_EQ(line.find("Typed pw"), std::string::npos) << line;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(decrypt_password(row(1).at("Password")), "Typed pw 42");
  EXPECT_EQ(log_text().find("Typed pw"), std::string::npos);
}

TEST_F(ConnectionCommands, RemoveAsksTheServiceFirst) {
  register_agent();
  store_plain();                                                 // credentials 31
  store_plain("mysql", "db2", 3306, 33);                         // credentials 33
  store_plain("mysql", "db3", 3306, nullptr);                    // no credentials id
  db.add_job(Map{{"JobId", 5}, {"JobName", "Nightly"}, {"JobInfo", nullptr}, {"JobCredentialsId", 31}});
  db.add_job(Map{{"JobId", 6}, {"JobName", "Hourly"}, {"JobInfo", nullptr}, {"JobCredentialsId", 31}});
  db.add_job(Map{{"JobId", 7}, {"JobName", "Other"}, {"JobInfo", nullptr}, {"JobCredentialsId", 99}});

  const ConsoleRun used = run_console({"-rc", "-ci", "1"});
  EXPECT_EQ(used.out, green("Connection-Id: 1, Server-Type: mysql, Connection-Name: localhost:3306.Can not delete "
                            "the connection. Connection used in 2 job(s)."));
  EXPECT_EQ(used.status, 1);

  const ConsoleRun no_credentials = run_console({"-rc", "-ci", "3"});
  EXPECT_EQ(no_credentials.status, 1);
  EXPECT_EQ(no_credentials.out.rfind(kRed, 0), 0u) << no_credentials.out;
  EXPECT_TRUE(cloud().requests().empty());

  cloud().script("DeleteJobCredentials", Reply::failure("Credentials are in use"));
  const ConsoleRun refused = run_console({"-rc", "-ci", "2"});
  EXPECT_EQ(refused.out, red("Credentials are in use"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(db.get_connection_by_id(2));

  cloud().clear_requests();
  const ConsoleRun removed = run_console({"--remove-connection", "--connection-id=2"});
  EXPECT_EQ(removed.out, green("Connection-Id: 2, Server-Type: mysql, Connection-Name: db2:3306\nConnection deleted."));
  EXPECT_EQ(removed.status, 0);
  const std::vector<RecordedRequest> deleted = cloud().requests_to("DeleteJobCredentials");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].param("agentKey"), "agent-key-1");
  EXPECT_EQ(deleted[0].param("connectionId"), "33");
  EXPECT_FALSE(db.get_connection_by_id(2));

  const ConsoleRun again = run_console({"-rc", "-ci", "2"});
  EXPECT_EQ(again.out, green("The connection with 2 id was not find."));
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(db.get_connection_by_id(1));
  EXPECT_TRUE(db.get_connection_by_id(3));
}

}  // namespace
}  // namespace korvex::test
