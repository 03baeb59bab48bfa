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
#include "support/process_facts.h"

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

TEST_F(ProcControl, StartTimesOfLiveEndedAndMissingProcesses) {
  const ProcessIdentity self = own_process_identity();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_GT(self.start_time, 0u);
  EXPECT_EQ(process_start_time(::getpid()), self.start_time);
  // The shell keeps running (a second command follows sleep); killing its
  // group ends its sleep too, which would otherwise hold the test's output.
  test::Child child("/bin/sh", {"sh", "-c", "sleep 60; :"});
  const auto id = read_process_identity(child.pid());
  ASSERT_TRUE(id);
  EXPECT_GE(id->start_time, self.start_time);
  ::kill(-child.pid(), SIGKILL);
  // Killed but not yet reaped: a zombie counts as ended.
  for (int i = 0; i < 100 && read_process_identity(child.pid()); ++i) ::usleep(10000);
  EXPECT_FALSE(read_process_identity(child.pid()));
  EXPECT_FALSE(process_start_time(0));
  EXPECT_FALSE(process_start_time(-1));
}

// Starts a child that sleeps in the caller's process group and does not die
// with the caller, so only a group kill ends it.
void start_group_member() {
  if (::fork() == 0) {
    for (;;) ::pause();
  }
}

using test::children_of;

void become_nobody() {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
}

TEST_F(ProcControl, CheckedKillsReachOnlyTheRecordedProcessOfTheAgent) {
  test::AgentCopy agent("korvex");
  test::Child lookalike("/bin/sleep", {"korvex", "60"});  // another program under the agent's name
  test::AgentCopy foreign("korvex", [] {
    if (::geteuid() == 0) become_nobody();
  });
  const auto recorded = read_process_identity(agent.pid());
  ASSERT_TRUE(recorded);
  const std::string who = "process " + std::to_string(agent.pid());
  struct Case {
    const char* name;
    ProcessIdentity identity;
    std::string error;
  };
  std::vector<Case> cases = {
      {"an earlier process under the id", {agent.pid(), recorded->start_time - 1}, who + " is not the recorded process"},
      {"another program", *read_process_identity(lookalike.pid()),
       "process " + std::to_string(lookalike.pid()) + " is not a process of the agent"},
      {"no process id", {0, 1}, "process 0 is no process id"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's copy", *read_process_identity(foreign.pid()),
                     "process " + std::to_string(foreign.pid()) + " is not a process of the agent"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_of([&] { kill_process_checked(c.identity); }), c.error) << c.name;
    EXPECT_EQ(test::error_of([&] { kill_group_checked(c.identity); }), c.error) << c.name;
  }
  EXPECT_TRUE(agent.running());
  EXPECT_TRUE(lookalike.running());
  EXPECT_TRUE(foreign.running());
  EXPECT_EQ(test::error_of([&] { kill_group_checked(*recorded); }), who + " does not lead a process group");

  kill_process_checked(*recorded);
  EXPECT_EQ(agent.wait_end(), SIGKILL);
  EXPECT_EQ(test::error_of([&] { kill_process_checked(*recorded); }), who + " has already ended");
}

TEST_F(ProcControl, GroupKillLeavesNoMemberOfTheGroup) {
  test::AgentCopy leader("korvex", [] {
    ::setpgid(0, 0);
    start_group_member();
    start_group_member();
  });
  std::vector<pid_t> members;
  for (int i = 0; i < 200 && members.size() < 2; ++i, ::usleep(5000)) members = children_of(leader.pid());
  ASSERT_EQ(members.size(), 2u);
  const auto recorded = read_process_identity(leader.pid());
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(stop_process_group(*recorded));
  EXPECT_EQ(leader.wait_end(), SIGKILL);
  for (pid_t member : members) {
    for (int i = 0; i < 200 && process_start_time(member); ++i) ::usleep(5000);
    EXPECT_FALSE(process_start_time(member)) << member;
  }
  const std::string id = std::to_string(leader.pid());
  EXPECT_NE(test::log_text().find("try to stop process group - " + id), std::string::npos);
  EXPECT_NE(test::log_text().find("process group " + id + " was stopped"), std::string::npos);

  EXPECT_FALSE(stop_process_group(*recorded));
  EXPECT_NE(test::log_text().find("WARNING - "), std::string::npos);
  EXPECT_NE(test::log_text().find("process group " + id + " was not stopped. error: process " + id +
                                  " has already ended"),
            std::string::npos);
}

TEST_F(ProcControl, StopProcessKillsOnlyTheAgentsOwn) {
  test::AgentCopy agent("korvex");
  test::AgentCopy recorded_agent("korvex");
  test::Child lookalike("/bin/sleep", {"korvex", "60"});
  test::Child stranger("/bin/sleep", {"sleep", "60"});
  EXPECT_TRUE(stop_process(std::to_string(agent.pid())));
  EXPECT_EQ(agent.wait_end(), SIGKILL);
  const std::string log = test::log_text();
  EXPECT_NE(log.find("try to stop process - " + std::to_string(agent.pid())), std::string::npos);
  EXPECT_NE(log.find("pid " + std::to_string(agent.pid()) + " was stopped"), std::string::npos);

  // With a recorded start time only the recorded process is killed.
  const unsigned long long start = *process_start_time(recorded_agent.pid());
  EXPECT_FALSE(stop_process(recorded_agent.pid(), start + 1));
  EXPECT_TRUE(recorded_agent.running());
  EXPECT_TRUE(stop_process(recorded_agent.pid(), start));
  EXPECT_EQ(recorded_agent.wait_end(), SIGKILL);

  // Another program under the agent's name, another program, no such process,
  // or no process id at all (0 and -1 would name process groups): false with
  // an error and a warning line.
  const std::string look = std::to_string(lookalike.pid()), other = std::to_string(stranger.pid());
  const std::string self = std::to_string(::getpid());
  const std::pair<std::string, std::string> refused[] = {
      {self, "process " + self + " is the caller itself"},
      {look, "process " + look + " is not a process of the agent"},
      {other, "process " + other + " is not a process of the agent"},
      {"999999999", "No such process"},
      {"0", "'0' is no process id"},
      {"-1", "'-1' is no process id"},
  };
  for (const auto& [id, error] : refused) {
    EXPECT_FALSE(stop_process(id)) << id;
    EXPECT_NE(test::log_text().find("ERROR - "), std::string::npos);
    EXPECT_NE(test::log_text().find("pid " + id + " was not stopped. error: " + error + "\n"), std::string::npos)
        << id;
  }
  EXPECT_FALSE(stop_process("abc"));
  EXPECT_NE(test::log_text().find("pid abc was not stopped. error: "), std::string::npos);
  EXPECT_TRUE(lookalike.running());
  EXPECT_TRUE(stranger.running());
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
    test::clear_log();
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
    test::clear_log();
    EXPECT_EQ(test::error_of([] { get_processes_ids(); }), "is_text_true expects a text, got None");
    EXPECT_EQ(test::log_text().find("check if processes with passed name exist"), std::string::npos);
  });
}

TEST_F(ProcControl, StopAllButOneSparesItHoweverWritten) {
  ISOLATED({
    test::AgentCopy spared("korvex");
    test::AgentCopy doomed("korvex");
    test::Child lookalike("/bin/sleep", {"korvex", "60"});  // found by the lookup, not killed
    test::Child stranger("/bin/sleep", {"sleep", "60"});
    stop_processes_except(" 0" + std::to_string(spared.pid()) + " ");
    EXPECT_EQ(doomed.wait_end(), SIGKILL);
    EXPECT_TRUE(spared.running());
    EXPECT_TRUE(lookalike.running());
    EXPECT_TRUE(stranger.running());
    EXPECT_NE(test::log_text().find("pid " + std::to_string(lookalike.pid()) + " was not stopped. error: process " +
                                    std::to_string(lookalike.pid()) + " is not a process of the agent"),
              std::string::npos);
    EXPECT_NE(test::log_text().find("try to stop processes. passed pid - "), std::string::npos);
    EXPECT_EQ(test::error_of([] { stop_processes_except("twelve"); }),
              "invalid literal for a whole number: 'twelve'");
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
  EXPECT_EQ(test::error_of([] { connect_to_docker_from_container(); }),
            "Unexpected group id of /var/run/docker.sock: '1; rm -rf /'");
  EXPECT_EQ(bin.calls("groupadd"), "");
}

}  // namespace
}  // namespace korvex
