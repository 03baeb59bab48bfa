// MsSqlServer through a real SSH tunnel to the stand-in's listener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "helper/cipher.h"
#include "servers/mssql_engine/mssql_engine.h"
#include "servers/mssql_engine/mssql_fixture.h"
#include "support/process_facts.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

class KnownHosts : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "SshKnownHostsFile=" << service_fact("SSH_KNOWN_HOSTS") << "\n";
  }
};
[[maybe_unused]] ::testing::Environment* const g_known_hosts = ::testing::AddGlobalTestEnvironment(new KnownHosts);

TEST_F(MssqlTest, EachRunGetsItsOwnTunnelStoppedOnEveryPath) {
  make_database("Tunnelled", 2);
  Map params = connection();
  params["Host"] = "127.0.0.1";  // as the SSH server reaches the listener
  params["UseSsh"] = 1;
  params["SshHost"] = service_fact("SSH_HOST");
  params["SshPort"] = std::stoi(service_fact("SSH_PORT"));
  params["SshUser"] = service_fact("SSH_USER");
  params["SshPassword"] = encrypt_password(service_fact("SSH_PASSWORD"));
  MsSqlServer engine(read_db_connection(params));
  const std::vector<std::string> names = engine.get_databases_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "Tunnelled"), names.end());
  EXPECT_EQ(engine.restore(temp_root() + "none.bak", "Tunnelled", "Tunnelled", 1, true).value_or("").find(
                "failed to restore a mssql data - Msg 3201"),
            0u);
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
  // Two runs, two tunnels: the client reached the tunnels' local ends, never
  // the listener's own port.
  const auto log = server->argv_log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& argv : log) {
    EXPECT_EQ(argv[2].rfind("127.0.0.1,", 0), 0u) << argv[2];
    EXPECT_NE(argv[2], "127.0.0.1," + std::to_string(server->port()));
  }
  EXPECT_EQ(state_of("Tunnelled"), "ONLINE");

  params["SshPassword"] = encrypt_password("wrong ssh password");
  engine.connection = read_db_connection(params);
  const Map failed = engine.test_db_connection();
  EXPECT_EQ(failed.at("connection"), false);
  EXPECT_NE(failed.at("connection_error").get<std::string>(), "");
  EXPECT_EQ(server->argv_log().size(), 2u);  // no client ran
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace korvex::test
