#include "servers/engine_suite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/cipher.h"
#include "support/log_file.h"
#include "support/process_facts.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {

namespace {

// Awkward names: backtick, both quotes, blank, "$" and ";".
const std::string kHostileDb = "kx`o'r \"v$e;x";
const std::string kHostileTable = "t`a'b \"c$d;e\nf";

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every process's command line, one a line.
std::string all_command_lines() {
  std::string out;
  for (pid_t pid : all_pids()) out += command_line(pid) + "\n";
  return out;
}

// A TCP port on 127.0.0.1 where nothing listens.
std::string dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { prepare_engine_environment(); }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

void prepare_engine_environment() {
  static bool done = false;
  if (done) return;
  done = true;
  // The tunnel checks the loopback sshd's key against its known-hosts file
  // (an engine that opens no tunnel may run without the sshd fixture).
  try {
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "SshKnownHostsFile=" << service_fact("SSH_KNOWN_HOSTS") << "\n";
  } catch (const std::runtime_error&) {
  }
  prepare_app_dir();
}

void EngineSuite::SetUpTestSuite() { prepare_engine_environment(); }

TEST_P(EngineSuite, ListsDatabasesAsTheServerNamesThem) {
  server().make_sample("kx_listed", "t1", 1);
  const std::string hostile = kHostileDb + " listed";
  server().make_sample(hostile, "t1", 1);
  Map params = server().connection();
  auto engine = server().engine(params);
  const std::vector<std::string> all = engine->get_databases_names();
  EXPECT_TRUE(contains(all, "kx_listed"));
  EXPECT_TRUE(contains(all, hostile));
  const std::vector<std::string> user = engine->get_non_system_databases();
  EXPECT_TRUE(contains(user, hostile));
  for (const std::string& system : server().system_databases()) {
    SCOPED_TRACE(system);
    EXPECT_FALSE(contains(user, system));
  }
  server().drop("kx_listed");
  server().drop(hostile);
}

TEST_P(EngineSuite, ConnectionTestReportsTheClientsText) {
  Map params = server().connection();
  EXPECT_EQ(server().engine(params)->test_db_connection(), (Map{{"connection", true}, {"connection_error", ""}}));

  Map wrong = server().connection();
  wrong["Password"] = encrypt_password("not the password");
  const Map refused = server().engine(wrong)->test_db_connection();
  EXPECT_EQ(refused.at("connection"), false);
  EXPECT_NE(refused.at("connection_error").get<std::string>().find(server().refused_password_text()),
            std::string::npos)
      << refused.dump();

  Map stopped = server().connection();
  stopped["Port"] = dead_port();
  const Map unreachable = server().engine(stopped)->test_db_connection();
  EXPECT_EQ(unreachable.at("connection"), false);
  EXPECT_NE(unreachable.at("connection_error").get<std::string>().find(server().unreachable_text()),
            std::string::npos)
      << unreachable.dump();
}

TEST_P(EngineSuite, ConnectionValuesFailOnlyWhereTheyAreNeeded) {
  // The text the map's own lookup gives for a key it lacks.
  const auto lookup_failure = [](const char* key) {
    try {
      (void)Map::object().at(key);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  struct Case {
    std::vector<const char*> erase;
    Map set;
    std::string error;
  } cases[] = {
      {{"Host"}, Map::object(), lookup_failure("Host")},
      {{}, {{"Host", 5}}, "Host is not a text: 5"},
      {{"User"}, Map::object(), lookup_failure("User")},
      {{"Port"}, Map::object(), lookup_failure("Port")},
      {{"UseSsh"}, Map::object(), lookup_failure("UseSsh")},
      {{}, {{"Password", 12}}, "cannot decrypt a password: the stored form is not text"},
      {{}, {{"UseSsh", true}, {"SshHost", nullptr}}, "the connection uses SSH but has no SshHost"},
      {{}, {{"UseSsh", true}, {"SshHost", "127.0.0.1"}, {"SshUser", "None"}},
       "the connection uses SSH but has no SshUser"},
      {{"SshPassword"}, {{"UseSsh", true}, {"SshHost", "127.0.0.1"}, {"SshUser", "kx"}},
       lookup_failure("SshPassword")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Map params = server().connection();
    for (const char* key : c.erase) params.erase(key);
    params.update(c.set);
    auto engine = server().engine(params);
    EXPECT_EQ(engine->test_db_connection(), (Map{{"connection", false}, {"connection_error", c.error}}));
    // A user's shell command needs nothing of the connection.
    EXPECT_EQ(engine->handle_scripts("printf ok", false), "ok");
  }
}

TEST_P(EngineSuite, RunsScriptsAndCommands) {
  const EngineServer::ScriptsTable where = server().make_scripts_table("kx_script_rows");
  Map params = server().connection();
  auto engine = server().engine(params);
  engine->handle_scripts("INSERT INTO " + where.name + " (id, label) VALUES (7, 'it''s \"$HOME\" `x`')", true);
  EXPECT_EQ(server().admin_sql(where.database,
                               "SELECT label FROM " + server().quote("kx_script_rows") + " WHERE id = 7"),
            "it's \"$HOME\" `x`\n");

  // Every server names the column it does not know.
  const std::optional<std::string> bad =
      error_of([&] { engine->handle_scripts("SELECT kx_nonsense FROM " + where.name, true); });
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->find("kx_nonsense"), std::string::npos) << *bad;

  EXPECT_EQ(engine->handle_scripts("printf '%s' \"$((6 * 7))\"", false), "42");
  EXPECT_EQ(error_of([&] { engine->handle_scripts("echo broken >&2; exit 3", false); }), "broken\n");
  server().drop_scripts_table(where);
}

TEST_P(EngineSuite, DumpAndRestoreUnderANewNameKeepRowsRoutinesAndCharset) {
  server().make_sample(kHostileDb, kHostileTable, 250);
  const std::string dir = temp_root() + "dumps/";
  std::filesystem::create_directories(dir);
  Map params = server().connection();
  params["BackupType"] = server().full_dump_type();
  auto engine = server().engine(params);
  const std::string base = dir + "kx dump 'one'";
  const std::string ext = engine->backup_database(kHostileDb, base);
  EXPECT_EQ(ext, server().dump_extension());
  if (server().agent_writes_dump()) {
    EXPECT_EQ(mode_of(base + ext), 0600u);
  }

  const std::string copy = kHostileDb + " copy";
  server().make_sample(copy, "stale", 1);  // dropped by the restore
  EXPECT_EQ(engine->restore(base + ext, copy, kHostileDb, 1, true), std::nullopt);
  const std::string count = "SELECT COUNT(*) FROM " + server().quote(kHostileTable);
  EXPECT_EQ(server().admin_sql(copy, count), "250\n");
  EXPECT_EQ(server().admin_sql(copy, "SELECT label FROM " + server().quote(kHostileTable) + " WHERE id = 250"),
            "row 250\n");
  EXPECT_EQ(server().schema_signature(copy), server().schema_signature(kHostileDb));
  EXPECT_EQ(server().admin_sql(copy, "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'stale'"),
            "0\n");
  // The source database was not touched by the restore under another name.
  EXPECT_EQ(server().admin_sql(kHostileDb, count), "250\n");

  // Under its own name, after the database is gone.
  server().drop(kHostileDb);
  EXPECT_EQ(engine->restore(base + ext, kHostileDb, kHostileDb, 1, true), std::nullopt);
  EXPECT_EQ(server().admin_sql(kHostileDb, count), "250\n");
  EXPECT_EQ(server().schema_signature(kHostileDb), server().schema_signature(copy));
  server().drop(copy);
  server().drop(kHostileDb);
}

TEST_P(EngineSuite, PasswordNeverInACommandLineTheLogOrTheAgentsEnvironment) {
  Map params = server().connection();
  const std::string password = decrypt_password(params.at("Password"));
  auto engine = server().engine(params);
  std::string seen;
  std::thread watcher([&] {
    // Samples the command lines while the client waits on the server.
    for (int i = 0; i < 15; ++i) {
      seen += all_command_lines();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  engine->handle_scripts(server().sleep_sql(2), true);
  watcher.join();
  EXPECT_EQ(seen.find(password), std::string::npos);
  EXPECT_EQ(log_text().find(password), std::string::npos);
  for (char** entry = environ; *entry; ++entry) EXPECT_EQ(std::string(*entry).find(password), std::string::npos);
}

TEST_P(EngineSuite, TunnelThroughTheRealSshdLeavesNothingBehind) {
  if (!server().tunnels()) GTEST_SKIP() << "this engine opens no tunnel";
  Map params = server().connection();
  params["UseSsh"] = true;
  params["SshHost"] = service_fact("SSH_HOST");
  params["SshPort"] = std::stoi(service_fact("SSH_PORT"));
  params["SshUser"] = service_fact("SSH_USER");
  params["SshPassword"] = encrypt_password(service_fact("SSH_PASSWORD"));
  server().make_sample("kx_tunnel", "t1", 3);
  auto engine = server().engine(params);
  EXPECT_TRUE(contains(engine->get_databases_names(), "kx_tunnel"));
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});

  params["SshPassword"] = encrypt_password("wrong ssh password");
  engine = server().engine(params);
  const Map failed = engine->test_db_connection();
  EXPECT_EQ(failed.at("connection"), false);
  EXPECT_NE(failed.at("connection_error").get<std::string>(), "");
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
  server().drop("kx_tunnel");
}

TEST_P(EngineSuite, StoppedServerFailsWithTheClientsTextAndLeavesNoDump) {
  Map params = server().connection();
  params["Port"] = dead_port();
  auto engine = server().engine(params);
  if (server().listing_raises()) {
    const std::optional<std::string> listing = error_of([&] { engine->get_databases_names(); });
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->find(server().unreachable_text()), std::string::npos) << *listing;
  } else {
    const size_t logged = log_text().size();
    EXPECT_EQ(engine->get_databases_names(), std::vector<std::string>{});
    EXPECT_NE(log_text().find(server().unreachable_text(), logged), std::string::npos);
  }

  const std::string base = temp_root() + "stopped";
  const std::optional<std::string> dump = error_of([&] { engine->backup_database("kx_any", base); });
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find(server().unreachable_text()), std::string::npos) << *dump;
  EXPECT_FALSE(std::filesystem::exists(base + server().dump_extension()));
}

}  // namespace korvex::test
