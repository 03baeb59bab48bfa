// The agent's processes: lookup by program, identity-checked kill, and the
// container-group join.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "definitions/error.h"
#include "helper/host_support.h"
#include "helper/proc_control.h"

namespace korvex {
namespace {

bool listed(const std::vector<std::string>& ids, pid_t pid) {
  return std::find(ids.begin(), ids.end(), std::to_string(pid)) != ids.end();
}

class ProcControl : public ::testing::Test {
 protected:
  void SetUp() override {
    test::prepare_app_dir();
    test::set_dev_mode(false);
  }
};

TEST(AgentCommandLine, MatchesTheProgramNotAMention) {
  struct Case {
    std::vector<std::string> cmdline;
    bool agent;
  };
  const Case cases[] = {
      {{"/usr/local/bin/korvex", "--init"}, true},
      {{"korvex"}, true},
      {{"./korvex", "--start"}, true},
      {{"tail", "-f", "/opt/korvex/app/korvex.log"}, false},
      {{"vim", "korvex"}, false},
      {{"korvex_dev"}, false},
      {{"/usr/local/bin/korvex2"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_agent_command_line(c.cmdline, "/usr/local/bin/korvex"), c.agent)
        << (c.cmdline.empty() ? "(empty)" : c.cmdline[0]);
  }
}

TEST_F(ProcControl, IdentityOfLiveEndedAndMissingProcesses) {
  auto self = read_process_identity(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->start_time, 0u);
  ASSERT_FALSE(self->cmdline.empty());
  // An argument with a blank stays one argument (the shell keeps running: it
  // has a second command after sleep).
  const std::vector<std::string> argv = {"korvex", "-c", "sleep 60; :", "x y"};
  test::Child child("/bin/sh", argv);
  auto id = read_process_identity(child.pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->cmdline, argv);
  ::kill(child.pid(), SIGKILL);
  // Killed but not yet reaped: a zombie counts as ended.
  for (int i = 0; i < 100 && read_process_identity(child.pid()); ++i) ::usleep(10000);
  EXPECT_FALSE(read_process_identity(child.pid()));
  EXPECT_FALSE(read_process_identity(0));
  EXPECT_FALSE(read_process_identity(-1));
}

TEST_F(ProcControl, KillIsRefusedWhenTheRecordedIdentityDiffers) {
  test::Child child("/bin/sleep", {"korvex", "60"});
  auto id = read_process_identity(child.pid());
  ASSERT_TRUE(id);
  ProcessIdentity older = *id;
  older.start_time -= 1;  // as if the id had named an earlier process
  EXPECT_THROW(kill_process_checked(older), Error);
  ProcessIdentity other = *id;
  other.cmdline = {"korvex", "61"};
  EXPECT_THROW(kill_process_checked(other), Error);
  EXPECT_TRUE(child.running());
  kill_process_checked(*id);
  EXPECT_EQ(child.wait_end(), SIGKILL);
}

TEST_F(ProcControl, StopProcessKillsOnlyTheAgentsOwn) {
  test::Child agent("/bin/sleep", {"korvex", "60"});
  test::Child stranger("/bin/sleep", {"sleep", "60"});
  EXPECT_TRUE(stop_process(std::to_string(agent.pid())));
  EXPECT_EQ(agent.wait_end(), SIGKILL);
  const std::string log = test::log_text();
  EXPECT_NE(log.find("try to stop process - " + std::to_string(agent.pid())), std::string::npos);
  EXPECT_NE(log.find("pid " + std::to_string(agent.pid()) + " was stopped"), std::string::npos);

  // Not the agent's, no such process, or no process id at all (0 and -1
  // would name process groups): false with an error and a warning line.
  const std::string refused[] = {std::to_string(stranger.pid()), "999999999", "0", "-1", "abc"};
  for (const auto& id : refused) {
    EXPECT_FALSE(stop_process(id)) << id;
    EXPECT_NE(test::log_text().find("WARNING - "), std::string::npos);
    EXPECT_NE(test::log_text().find("pid " + id + " was not stopped. error: "), std::string::npos) << id;
  }
  EXPECT_TRUE(stranger.running());
  EXPECT_NE(test::log_text().find("pid 999999999 was not stopped. error: No such process"), std::string::npos);
}

// Lookups and kills by lookup run in a PID namespace of their own: they see
// only the processes the test starts, and kill nothing of anyone else's.
#define ISOLATED(...)                                                        \
  do {                                                                       \
    int rc = test::in_pid_namespace([&] { __VA_ARGS__ });                    \
    if (rc == test::kNoNamespace) GTEST_SKIP() << "no PID namespace here";   \
    EXPECT_EQ(rc, 0) << "the isolated part failed (its messages are above)"; \
  } while (0)

TEST_F(ProcControl, LookupFindsTheAgentProgramOnly) {
  ISOLATED({
    test::Child by_path("/bin/sleep", {"/usr/local/bin/korvex", "60"});
    test::Child by_name("/bin/sleep", {"korvex", "60"});
    test::Child mention("/bin/sh", {"sh", "-c", "sleep 60; : korvex", "korvex"});
    test::Child dev("/bin/sleep", {"korvex_dev", "60"});
    auto ids = get_processes_ids();
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_TRUE(listed(ids, by_path.pid()));
    EXPECT_TRUE(listed(ids, by_name.pid()));
    EXPECT_FALSE(listed(ids, mention.pid()));
    EXPECT_NE(test::log_text().find("return found processes ids"), std::string::npos);

    test::set_dev_mode(true);  // development mode looks for the development command
    ids = get_processes_ids();
    EXPECT_EQ(ids, std::vector<std::string>{std::to_string(dev.pid())});
  });
}

// Finding no process is a failure with pgrep's empty error text, logged by the
// runner and by the lookup; stopping all but one then fails the same way.
TEST_F(ProcControl, LookupWithoutMatchesOrWithoutSettingFails) {
  ISOLATED({
    std::ofstream(test::app_dir() + "korvex.log", std::ios::trunc).flush();
    test::Child stranger("/bin/sleep", {"sleep", "60"});
    auto errors = [] {
      const std::string log = test::log_text();
      int n = 0;
      for (size_t at = log.find("ERROR - "); at != std::string::npos; at = log.find("ERROR - ", at + 1)) ++n;
      return n;
    };
    for (const auto& call : std::vector<std::function<void()>>{[] { get_processes_ids(); },
                                                                [] { stop_processes_except(1); }}) {
      const int before = errors();
      try {
        call();
        ADD_FAILURE() << "a lookup that finds nothing must fail";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "");
      }
      EXPECT_GE(errors(), before + 2);
    }
    EXPECT_EQ(test::log_text().find("return found processes ids"), std::string::npos);
    EXPECT_TRUE(stranger.running());

    // The mode cannot be told: nothing is logged before the failure.
    std::ofstream(test::app_dir() + "dynamic_settings.txt", std::ios::trunc) << "is_logging_activated=True\n";
    std::ofstream(test::app_dir() + "korvex.log", std::ios::trunc).flush();
    EXPECT_THROW(get_processes_ids(), Error);
    EXPECT_EQ(test::log_text().find("check if processes with passed name exist"), std::string::npos);
  });
}

TEST_F(ProcControl, StopAllButOneSparesItHoweverWritten) {
  ISOLATED({
    test::Child spared("/bin/sleep", {"korvex", "60"});
    test::Child doomed("/bin/sleep", {"korvex", "60"});
    test::Child stranger("/bin/sleep", {"sleep", "60"});
    stop_processes_except(" 0" + std::to_string(spared.pid()) + " ");
    EXPECT_EQ(doomed.wait_end(), SIGKILL);
    EXPECT_TRUE(spared.running());
    EXPECT_TRUE(stranger.running());
    EXPECT_NE(test::log_text().find("try to stop processes. passed pid - "), std::string::npos);
    EXPECT_THROW(stop_processes_except("twelve"), Error);
    EXPECT_TRUE(spared.running());
  });
}

TEST_F(ProcControl, DockerGroupJoinRunsEachStepByArgumentVector) {
  test::StandIns bin;
  bin.add_recorder("stat", "echo 999");
  bin.add_recorder("groupadd");
  bin.add_recorder("usermod");
  // newgrp's shell would read standard input: it must end at once.
  bin.add("newgrp", "echo \"$*\" >> '" + bin.dir() + "newgrp.calls'; if read line; then exit 9; fi; exit 0");
  connect_to_docker_from_container();
  EXPECT_EQ(bin.calls("stat"), "-c %g /var/run/docker.sock\n");
  EXPECT_EQ(bin.calls("groupadd"), "-for -g 999 docker\n");
  EXPECT_EQ(bin.calls("usermod"), "-aG docker root\n");
  EXPECT_EQ(bin.calls("newgrp"), "docker\n");
  EXPECT_NE(test::log_text().find("try to connect to docker from within a container"), std::string::npos);
}

TEST_F(ProcControl, DockerGroupJoinStopsAtTheFirstFailure) {
  ASSERT_FALSE(std::filesystem::exists("/var/run/docker.sock"));
  test::StandIns bin;
  bin.add_recorder("groupadd");
  bin.add_recorder("usermod");
  bin.add_recorder("newgrp");
  try {
    connect_to_docker_from_container();  // the real stat finds no socket
    FAIL() << "a missing socket must fail";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_EQ(bin.calls("groupadd"), "");
  // A group id that is not a number never reaches groupadd.
  bin.add("stat", "echo '1; rm -rf /'");
  EXPECT_THROW(connect_to_docker_from_container(), Error);
  EXPECT_EQ(bin.calls("groupadd"), "");
}

}  // namespace
}  // namespace korvex
