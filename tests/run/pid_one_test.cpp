// The production service as PID 1 of its own PID namespace, as in a container
// without an init: every child it gets (its workers, their batches, orphans
// handed to it) is reaped, and a SIGKILL from outside ends the namespace.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "state_store/local_db.h"
#include "support/console_run.h"
#include "support/fake_cloud_process.h"
#include "support/fresh_state.h"
#include "support/process_facts.h"

namespace korvex::test {
namespace {

TEST(EntryAsPidOne, ReapsEveryChildAndEndsWithItsNamespace) {
  if (std::filesystem::exists("/var/run/docker.sock")) {
    GTEST_SKIP() << "a container runtime socket exists: --init would join its group on this host";
  }
  FakeCloudProcess cloud(FAKE_CLOUD_PROGRAM);
  cloud.set_request_parameters({{"CheckDuration", 600000}, {"CheckInterval", 1000}});
  const std::string conf = temp_root() + "pid-one.conf";
  std::ofstream(conf) << "SECRET_KEY=" << kSecretKey << "\nWebApiPath=" << cloud.root() << "\n";
  LocalDB db;
  fresh_state_file(db);
  db.add_new_agent("agent-key-1", 42, "db-host", "Ann Admin", 1, Map::array(), 0, 2, 10, 3, temp_root() + "work/");

  put_console_on_path();
  const pid_t unshare = ::fork();
  ASSERT_GE(unshare, 0);
  if (unshare == 0) {
    ::setenv("KORVEX_CONF", conf.c_str(), 1);
    ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "korvex", "--init",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_t init = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& [pid, stat] : tree_of(unshare)) {
          if (stat.ppid == unshare) init = pid;
        }
        return init != 0 && tree_of(init).size() >= 5;  // the service and its four workers
      },
      std::chrono::seconds(20)));

  // No container runtime here: the service runs without the self-update.
  bool warned = false;
  for (const LogRecord& record : log_records(log_text())) {
    warned |= record.level == "WARNING" &&
              record.message == "no container runtime socket, the app self-update is not available";
  }
  EXPECT_TRUE(warned) << log_text();

  // Batches one after another, each with messages handled in processes of their own.
  constexpr int kBatches = 12;
  for (int batch = 1; batch <= kBatches; ++batch) {
    cloud.enqueue(Json::array({{{"MessageType", 14004}}, {{"MessageType", 14004}}}));
    ASSERT_TRUE(wait_until([&] { return cloud.requests_to("GetSimple").size() >= static_cast<size_t>(batch); },
                           std::chrono::seconds(15)))
        << "batch " << batch << "\n" << log_text();
  }
  // Once the last batch has ended, nothing of the namespace is left unreaped.
  EXPECT_TRUE(wait_until([&] { return zombies_in(tree_of(init)) == 0; }, std::chrono::seconds(10)))
      << zombies_in(tree_of(init)) << " zombies";
  const std::map<pid_t, ProcStat> before_kill = tree_of(init);
  EXPECT_GE(before_kill.size(), 5u);

  ASSERT_EQ(::kill(init, SIGKILL), 0);
  int status = 0;
  bool ended = wait_until([&] { return ::waitpid(unshare, &status, WNOHANG) == unshare; }, std::chrono::seconds(10));
  if (!ended) {
    ::kill(unshare, SIGKILL);
    ::waitpid(unshare, &status, 0);
  }
  EXPECT_TRUE(ended) << "the namespace did not end";
  // Every process that lived in the namespace is gone.
  const std::map<pid_t, ProcStat> now = all_processes();
  for (const auto& [pid, stat] : before_kill) {
    const auto found = now.find(pid);
    EXPECT_TRUE(found == now.end() || found->second.start_time != stat.start_time) << "pid " << pid << " survived";
  }
}

}  // namespace
}  // namespace korvex::test
