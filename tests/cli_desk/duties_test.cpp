// The running test on procfs, the hold-back rules against a real state file,
// the collector of undelivered job logs and the self-update check up to the
// point where it would need the container runtime, against the stand-in
// Korvex Cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "cli_desk/lost_logs.h"
#include "definitions/values.h"
#include "helper/oneshot.h"
#include "duties_support.h"
#include "support/process_facts.h"

namespace korvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::cloud;
using test::sql;
using test::Reply;

// ---- Running test --------------------------------------------------------------

// A process of another program, ended and reaped when the object goes.
class ForeignProcess {
 public:
  ForeignProcess() : child_(run_subprocess([] { ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr)); })) {
    // Until the child runs the other program.
    for (int i = 0; i < 2000; ++i) {
      const std::string exe = test::link_of(child_.pid(), "exe");
      if (!exe.empty() && exe != test::link_of(::getpid(), "exe")) break;
      ::usleep(1000);
    }
  }
  ~ForeignProcess() {
    ::kill(child_.pid(), SIGKILL);
    child_.join();
  }
  ProcessIdentity identity() const { return read_process_identity(child_.pid()).value(); }

 private:
  ChildProcess child_;
};

class RunningTest : public test::DutiesTest {};

TEST_F(RunningTest, OnlyTheRecordedLiveAgentProcessRuns) {
  ConsoleHandler handler;
  const ProcessIdentity self = own_process_identity();
  ChildProcess worker = run_subprocess([] { ::pause(); });  // a live process of the agent's program
  const ProcessIdentity worker_id = read_process_identity(worker.pid()).value();
  const ProcessIdentity gone = ended_process();
  ForeignProcess foreign;
  struct Case {
    const char* what;
    Map pid, start;
    bool running;
  };
  const Case cases[] = {
      {"this process", self.pid, self.start_time, true},
      {"a live worker", worker_id.pid, worker_id.start_time, true},
      {"start time given as text", std::to_string(self.pid), std::to_string(self.start_time), true},
      {"no start time recorded: the live agent process", self.pid, nullptr, true},
      {"pid reused by a later agent process", worker_id.pid, worker_id.start_time + 1, false},
      {"ended", gone.pid, gone.start_time, false},
      {"pid reused by a foreign program", foreign.identity().pid, foreign.identity().start_time, false},
      {"no start time recorded: a foreign program", foreign.identity().pid, nullptr, false},
      {"no pid recorded", nullptr, nullptr, false},
      {"no process id", 0, nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(handler.is_backup_running_now(c.pid, c.start), c.running) << c.what;
  ::kill(worker.pid(), SIGKILL);
  worker.join();
}

TEST_F(RunningTest, LostBackupsRunWhileTheirJobDoes) {
  ConsoleHandler handler;
  EXPECT_FALSE(handler.are_there_running_jobs());  // none at all
  const long long dead = dead_backup();
  const long long no_pid = open_backup();
  sql("UPDATE Backup SET Pid = NULL, PidStartTime = NULL WHERE Id = " + std::to_string(no_pid));
  EXPECT_FALSE(handler.are_there_running_jobs());
  const long long ended = open_backup();
  db.end_backup(ended, true);  // has an end time: not lost, whatever its process
  EXPECT_FALSE(handler.are_there_running_jobs());
  const long long live = open_backup();
  EXPECT_TRUE(handler.are_there_running_jobs());
  // A Pid that is no number counts as running, and is logged.
  sql("UPDATE Backup SET Pid = 'x' WHERE Id = " + std::to_string(live));
  EXPECT_TRUE(handler.are_there_running_jobs());
  EXPECT_THAT(test::log_text(), HasSubstr("an exception was raised getting a pid x info"));
  (void)dead;
}

// ---- Hold-back rules ------------------------------------------------------------

class HoldBack : public test::DutiesTest {
 protected:
  void add_schedule(long long minutes_ahead, const std::string& days) {
    sql("INSERT OR IGNORE INTO Job (JobId, IsScheduled) VALUES (7, 1)");
    const long long start = (static_cast<long long>(std::time(nullptr)) + minutes_ahead * 60) * 1000;
    db.save_job_schedule(std::to_string(start), "60", next_type_++, 7, days, nullptr, nullptr);
  }
  static std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char day[32];
    std::strftime(day, sizeof day, "%A", &local);
    return day;
  }
  void faster_polling() { db.save_request_params(local_time_text(std::time(nullptr) + 3600), 10000); }

  int next_type_ = 1;
};

TEST_F(HoldBack, RulesAsTheSettingsAsk) {
  const Map none = nullptr;
  const Map no_waits = Map{{"WaitForJobs", false}, {"WaitForSilentMode", false}};
  const Map wait_jobs = Map{{"WaitForJobs", true}, {"WaitForSilentMode", false}};
  const Map wait_silent = Map{{"WaitForJobs", false}, {"WaitForSilentMode", true}};
  ConsoleHandler handler;

  EXPECT_TRUE(handler.check_if_app_can_be_updated(none));  // nothing scheduled, nothing running, normal polling

  add_schedule(4, today());  // due only later
  EXPECT_TRUE(handler.check_if_app_can_be_updated(none));

  faster_polling();
  EXPECT_FALSE(handler.check_if_app_can_be_updated(none));
  EXPECT_FALSE(handler.check_if_app_can_be_updated(wait_silent));
  EXPECT_TRUE(handler.check_if_app_can_be_updated(wait_jobs));
  db.remove_request_params();

  const long long running = open_backup();
  EXPECT_FALSE(handler.check_if_app_can_be_updated(none));
  EXPECT_FALSE(handler.check_if_app_can_be_updated(wait_jobs));
  EXPECT_TRUE(handler.check_if_app_can_be_updated(wait_silent));
  db.end_backup(running, true);

  add_schedule(2, today());  // due soon: holds back whatever the settings say
  EXPECT_FALSE(handler.check_if_app_can_be_updated(none));
  EXPECT_FALSE(handler.check_if_app_can_be_updated(no_waits));
}

TEST_F(HoldBack, EveryRowIsTestedAndGivenSettingsNeedBothKeys) {
  ConsoleHandler handler;
  add_schedule(2, today());
  sql("INSERT INTO Job (JobId, IsScheduled) VALUES (8, 1)");
  sql("INSERT INTO JobSchedule (JobId, StartDate, Interval, BackupType, BusinessDays) VALUES (8, 'soon', '60', 9, '')");
  EXPECT_EQ(test::error_of([&] { handler.check_if_app_can_be_updated(nullptr); }),
            "invalid literal for a whole number: 'soon'");
  sql("DELETE FROM JobSchedule WHERE JobId = 8");
  EXPECT_EQ(test::error_of([&] { handler.check_if_app_can_be_updated(Map{{"WaitForJobs", false}}); }),
            "missing key: WaitForSilentMode");
}

// ---- Collector of undelivered job logs -------------------------------------------

class Collector : public test::DutiesTest {
 protected:
  void collect() {
    LostLogCollector().collect_lost_backup_logs([this](std::chrono::seconds wait) { pauses.push_back(wait.count()); });
  }
  size_t uploads() { return cloud().requests_to("UploadJobBackupX").size(); }

  std::vector<long long> pauses;
};

TEST_F(Collector, EndedJobsAreSentMarkedAndPausedAfter) {
  register_agent();
  const long long dead = dead_backup();
  const long long live = open_backup();
  const long long no_pid = open_backup();
  sql("UPDATE Backup SET Pid = NULL, PidStartTime = NULL WHERE Id = " + std::to_string(no_pid));
  ForeignProcess foreign;
  const long long reused = open_backup();
  set_backup_process(reused, std::to_string(foreign.identity().pid), std::to_string(foreign.identity().start_time));
  collect();

  EXPECT_EQ(uploads(), 3u);
  EXPECT_EQ(cloud().requests_to("UploadJobBackupX")[0].param("agentKey"), test::kAgentKey);
  EXPECT_EQ(pauses, (std::vector<long long>{300, 300, 300}));
  for (long long id : {dead, no_pid, reused}) EXPECT_THAT(marks(id), ::testing::StartsWith("1|20")) << id;
  EXPECT_EQ(marks(live), "0|NULL");
}

TEST_F(Collector, ABackupWhoseProcessCannotBeCheckedIsLeftForLater) {
  register_agent();
  const long long id = dead_backup();
  sql("UPDATE Backup SET Pid = 'x' WHERE Id = " + std::to_string(id));
  collect();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(marks(id), "0|NULL");
  EXPECT_THAT(test::log_text(), HasSubstr("an exception was raised getting a pid x info"));
}

TEST_F(Collector, AnEndedButUnsentBackupGetsThisCallsEndTime) {
  register_agent();
  const long long id = dead_backup();
  sql("UPDATE Backup SET EndTime = '2020-01-02 03:04:05', IsSent = 0 WHERE Id = " + std::to_string(id));
  const std::string before = local_time_text(std::time(nullptr));
  collect();
  EXPECT_EQ(uploads(), 1u);
  EXPECT_GE(marks(id), "1|" + before);
}

TEST_F(Collector, NothingWithoutAnAgentOrWithoutLostBackups) {
  dead_backup();
  collect();  // no agent row
  register_agent();
  EXPECT_EQ(uploads(), 0u);
  sql("UPDATE Backup SET EndTime = '2020-01-02 03:04:05', IsSent = 1");
  collect();  // nothing undelivered
  EXPECT_EQ(uploads(), 0u);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(Collector, RefusalsAndFailedRequestsLeaveTheMarks) {
  register_agent();
  const long long id = dead_backup();
  for (Reply reply : {Reply::failure("backup is locked"), Reply::with_status(500, "oops"), Reply::not_json(),
                      Reply::closed()}) {
    cloud().script("UploadJobBackupX", reply);
    collect();
    EXPECT_EQ(marks(id), "0|NULL");
  }
  EXPECT_EQ(uploads(), 4u);
  EXPECT_TRUE(pauses.empty());
  collect();  // tried again at the next call
  EXPECT_THAT(marks(id), ::testing::StartsWith("1|20"));
  EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(Collector, ASlowServiceFailsOnlyItsOwnBackup) {
  register_agent();
  const long long first = dead_backup();
  const long long second = dead_backup();
  set_one_shot_limit_for_tests(std::chrono::milliseconds(2000));
  cloud().script("UploadJobBackupX", Reply::envelope(nullptr));
  cloud().script("UploadJobBackupX", Reply::delayed(std::chrono::milliseconds(6000)));
  collect();
  EXPECT_THAT(marks(first), ::testing::StartsWith("1|20"));
  EXPECT_EQ(marks(second), "0|NULL");
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_THAT(test::log_text(), HasSubstr("Timeout exception!"));
}

// ---- The update check before the container runtime ----------------------------------

class UpdateCheck : public test::DutiesTest {
 protected:
  void SetUp() override {
    test::DutiesTest::SetUp();
    const std::string path = std::string(TEST_SUPPORT_DIR) + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);  // the package tool's stand-in
    ::setenv("DPKG_QUERY_VERSION", "1.9.5", 1);
    ::unsetenv("DPKG_QUERY_STANDIN");
    ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);  // never a host's engine
    cloud().set_max_version(1, 10, 0);
  }
  size_t checks() { return cloud().requests_to("CheckUpdateStatus2").size(); }
};

TEST_F(UpdateCheck, GuardsEndTheCheckBeforeAnyRequest) {
  register_agent();
  ConsoleHandler handler;
  test::write_file(test::app_dir() + "dynamic_settings.txt", "is_dev_mode=True\nis_logging_activated=True\n");
  handler.search_app_updates();
  EXPECT_THAT(test::log_text(), HasSubstr("try to search app updates. mode - 0"));
  EXPECT_THAT(test::log_text(), HasSubstr("the app run in dev mode, skip a check of app updating"));
  EXPECT_THAT(test::log_text(), Not(HasSubstr("try to get an installed app mode")));
  test::prepare_app_dir();
  for (const char* version : {"1.9.6b1", "1.9.6rc1", "1.9.6.dev2"}) {
    ::setenv("DPKG_QUERY_VERSION", version, 1);
    handler.search_app_updates();
  }
  ::setenv("DPKG_QUERY_STANDIN", "missing", 1);
  handler.search_app_updates();
  EXPECT_TRUE(cloud().requests().empty());
  ::unsetenv("DPKG_QUERY_STANDIN");
  ::setenv("DPKG_QUERY_VERSION", "1.9.5", 1);
}

TEST_F(UpdateCheck, NoAgentMeansNoRequest) {
  ConsoleHandler handler;
  handler.search_app_updates();
  EXPECT_THAT(test::log_text(), HasSubstr("agent is not registered yet, skip a check of app updating"));
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(UpdateCheck, ModeAndSettingsTravelAndEndWithoutChange) {
  register_agent();
  ConsoleHandler handler;
  handler.search_app_updates();
  handler.search_app_updates(R"({"WaitForJobs": true, "WaitForSilentMode": true})", 1);
  const auto sent = cloud().requests_to("CheckUpdateStatus2");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json_body(), (Map{{"Mode", 0}}));
  EXPECT_EQ(sent[0].param("agentKey"), test::kAgentKey);
  EXPECT_EQ(sent[1].json_body(), (Map{{"Mode", 1}}));
  // No container runtime here: the check ends before any change.
  EXPECT_THAT(test::log_text(), HasSubstr("the app does not run in its container, skip a check of app updating"));
  EXPECT_TRUE(cloud().requests_to("UpdateAgent").empty());
  EXPECT_EQ(db.get_current_agent().value()["MinorVersion"], 9);

  EXPECT_THAT(test::error_of([&] { handler.search_app_updates("{not json", 1); }).value_or(""),
              HasSubstr("update settings is not valid JSON"));
  EXPECT_EQ(checks(), 2u);  // failed before the request
  EXPECT_EQ(test::error_of([&] { handler.search_app_updates(R"({"WaitForJobs": true})", 1); }),
            "missing key: WaitForSilentMode");
  EXPECT_EQ(checks(), 3u);
}

TEST_F(UpdateCheck, UnusableStatusRepliesAreWarningsWithoutChange) {
  register_agent();
  ConsoleHandler handler;
  const Map version_of = Map{{"MajorVersion", 1}, {"MinorVersion", 10}};
  const Reply replies[] = {
      Reply::failure("no update for you"),
      Reply::with_status(500, "oops"),
      Reply::closed(),
      Reply::envelope(Map{{"MaxVersion", version_of}}),
      Reply::envelope(Map{{"MaxVersion", {{"MajorVersion", 1}, {"MinorVersion", -10}, {"PatchVersion", 0}}}}),
      Reply::envelope(Map{{"MaxVersion", {{"MajorVersion", "1e99"}, {"MinorVersion", 0}, {"PatchVersion", 0}}}}),
      Reply::envelope(nullptr),
  };
  for (const Reply& reply : replies) {
    std::ofstream(test::app_dir() + "korvex.log", std::ios::trunc).flush();
    cloud().script("CheckUpdateStatus2", reply);
    EXPECT_EQ(test::error_of([&] { handler.search_app_updates(); }), std::nullopt);
    EXPECT_THAT(test::log_text(), HasSubstr("WARNING")) << reply.body.value_or("");
    EXPECT_THAT(test::log_text(), HasSubstr("failed to get an update status"));
  }
  EXPECT_TRUE(cloud().requests_to("UpdateAgent").empty());
  EXPECT_EQ(db.get_current_agent().value()["MinorVersion"], 9);
}

TEST_F(UpdateCheck, UpToDateAndHeldBackEndQuietly) {
  register_agent();
  ConsoleHandler handler;
  for (auto [major, minor, patch] : {std::tuple{1, 9, 5}, std::tuple{1, 9, 4}, std::tuple{0, 99, 99}}) {
    cloud().set_max_version(major, minor, patch);
    handler.search_app_updates();
  }
  EXPECT_THAT(test::log_text(), HasSubstr("a current agent version is up to date"));
  cloud().set_max_version(1, 10, 0);
  open_backup();  // a running backup holds the update back
  handler.search_app_updates();
  EXPECT_THAT(test::log_text(), HasSubstr("an agent can not be updated now"));
  EXPECT_THAT(test::log_text(), Not(HasSubstr("the app does not run in its container")));
  EXPECT_TRUE(cloud().requests_to("UpdateAgent").empty());
}

}  // namespace
}  // namespace korvex
