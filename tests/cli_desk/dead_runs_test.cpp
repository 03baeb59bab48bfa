// A job killed mid-dump leaves its private run folder behind, a restore killed
// mid-work its folder in the working folder: the next job start and the
// collector's pass remove them, each logged once with its size, while a live
// run's folder stays untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "cli_desk/console_handler.h"
#include "cli_desk/lost_logs.h"
#include "dump_task/backup_fixture.h"
#include "helper/run_folder.h"
#include "helper/process_identity.h"
#include "support/process_facts.h"

namespace korvex::test {
namespace {

using namespace std::chrono_literals;

constexpr long long kDumpBytes = 2000000;

std::string stand_in_dir() { return temp_root() + "dead-runs-bin/"; }

// A mysqldump that writes its part of a dump, leaves a file saying so, and
// waits to be killed with its job.
class StandInEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::create_directories(stand_in_dir());
    const std::string program = stand_in_dir() + "mysqldump";
    // Opening a FIFO that nobody writes blocks: the dump stays under way
    // until its job is killed.
    const std::string hold = stand_in_dir() + "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    write_file(program, "#!/bin/sh\nhead -c " + std::to_string(kDumpBytes) + " /dev/zero | tr '\\0' x\ntouch '" +
                            stand_in_dir() + "dumping.'$$\nexec cat '" + hold + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("PATH", (stand_in_dir() + ":" + std::getenv("PATH")).c_str(), 1);
  }
};
[[maybe_unused]] ::testing::Environment* const g_stand_in =
    ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

class DeadRunsTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    for (const std::string& name : names_in(stand_in_dir())) {
      if (name.starts_with("dumping.")) fs::remove(stand_in_dir() + name);
    }
    add_connection("mysql", "127.0.0.1", 3306, "nobody", "");
    add_job(backup_description({"shop"}, kSendAfterAll));
  }

  static size_t dumps_under_way() {
    size_t n = 0;
    for (const std::string& name : names_in(stand_in_dir())) n += name.starts_with("dumping.");
    return n;
  }

  // A backup job in a process of its own, returned once its dump is written.
  static ChildProcess job_mid_dump() {
    const size_t before = dumps_under_way();
    ChildProcess child = run_subprocess([] {
      BackupJob job;
      job.handle_dump_task(start_request());
    });
    EXPECT_TRUE(wait_until([&] { return dumps_under_way() > before; }, std::chrono::seconds(30))) << log_text();
    return child;
  }

  static void kill_job(ChildProcess& job) {
    ASSERT_EQ(::kill(job.pid(), SIGKILL), 0);
    ASSERT_TRUE(job.join(30.0));
  }

  static std::vector<std::string> run_folders() {
    std::vector<std::string> folders;
    for (const std::string& name : names_in(path_to_backup())) {
      if (fs::is_directory(path_to_backup() + name)) folders.push_back(path_to_backup() + name);
    }
    return folders;
  }

  static unsigned long long bytes_below(const std::string& folder) {
    unsigned long long total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  }

  // The private folder of a restore or download in the working folder, left
  // by its process killed mid-work.
  static std::string killed_restore_folder() {
    const std::string folder = working_dir() + "restore-7.dead";
    ChildProcess restore = run_subprocess([&] {
      make_run_folder(folder);
      write_file(folder + "/dump.sql", std::string(1000, 'r'));
      ::raise(SIGKILL);
    });
    EXPECT_TRUE(restore.join(30.0));
    EXPECT_TRUE(fs::exists(folder + "/dump.sql"));
    return folder;
  }

  // Whether the process each folder's owner marker names has ended.
  static bool owners_ended(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
      std::istringstream marker(read_file(folder + "/" + kRunOwnerFile));
      pid_t pid = 0;
      unsigned long long start_time = 0;
      if (!(marker >> pid >> start_time)) return false;
      if (process_start_time(pid) == start_time) return false;
    }
    return true;
  }

  static std::string removal_line(const std::string& folder) {
    return "removed the folder " + folder + " of a run that ended without clearing it";
  }
};

TEST_F(DeadRunsTest, KilledJobsFoldersGoAtTheNextStartAndTheCollectorsPassLiveOnesStay) {
  ChildProcess live = job_mid_dump();
  const std::vector<std::string> first = run_folders();
  ASSERT_EQ(first.size(), 1u);
  const std::string running = first[0];
  ChildProcess killed = job_mid_dump();
  std::vector<std::string> both = run_folders();
  ASSERT_EQ(both.size(), 2u);
  const std::string dead = both[0] == running ? both[1] : both[0];
  kill_job(killed);
  // What the killed run left: its dump so far, in the clear.
  EXPECT_GE(bytes_below(dead), static_cast<unsigned long long>(kDumpBytes));

  const std::string restore = killed_restore_folder();

  // The next job's start.
  BackupJob next;
  next.set_job_settings(start_request());
  next.create_run_folder();
  const std::string own = next.run_folder().substr(0, next.run_folder().size() - 1);
  std::vector<std::string> expected{running, own};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(run_folders(), expected);
  EXPECT_EQ(count_of(log_text(), removal_line(dead)), 1u);
  EXPECT_GE(bytes_below(running), static_cast<unsigned long long>(kDumpBytes));
  EXPECT_FALSE(fs::exists(restore));
  EXPECT_EQ(count_of(log_text(), removal_line(restore)), 1u);

  // The live run is killed too; the collector's pass takes its folder, and
  // neither the folder of the run still going (this process's) nor anything
  // said before.
  kill_job(live);
  LostLogCollector().collect_lost_backup_logs([](std::chrono::seconds) {});
  EXPECT_EQ(run_folders(), std::vector<std::string>{own});
  EXPECT_EQ(count_of(log_text(), removal_line(running)), 1u);
  EXPECT_EQ(count_of(log_text(), removal_line(dead)), 1u);
}

// kill -9 of the service while two scheduled jobs dump: every process of it
// ends with it, and after one job start and one collector pass no folder of
// the dead runs remains.
TEST_F(DeadRunsTest, KilledServicesJobFoldersAreGoneAfterTheNextStartAndTheCollectorsPass) {
  db.add_job(Map{{"JobId", kJobId + 1},
                 {"JobName", "Hourly"},
                 {"JobInfo", backup_description({"shop"}, kSendAfterAll)},
                 {"JobCredentialsId", kCredentialsId}});
  for (long long job : {kJobId, kJobId + 1}) {
    db.save_job_schedule(now_ms() - 60000, 60, 1, job, "Sunday,Monday,Tuesday,Wednesday,Thursday,Friday,Saturday",
                         nullptr, nullptr);
  }
  struct Service {
    pid_t pid;
    ~Service() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) exit_status(pid, 5s);
    }
  } service{spawn(SERVICE_DRIVER, {"korvex", "start"}, temp_root() + "dead-service.out")};
  ASSERT_GT(service.pid, 0);
  ASSERT_TRUE(wait_until([] { return dumps_under_way() == 2; }, 60s))
      << log_text() << read_file(temp_root() + "dead-service.out");
  const std::vector<std::string> dead = run_folders();
  ASSERT_EQ(dead.size(), 2u);
  ASSERT_FALSE(owners_ended(dead));

  ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
  ASSERT_TRUE(exit_status(service.pid, 30s).has_value());
  service.pid = -1;
  ASSERT_TRUE(wait_until([&] { return owners_ended(dead); }, 30s));
  for (const std::string& folder : dead) EXPECT_GE(bytes_below(folder), static_cast<unsigned long long>(kDumpBytes));

  BackupJob next;
  next.set_job_settings(start_request());
  next.create_run_folder();
  LostLogCollector().collect_lost_backup_logs([](std::chrono::seconds) {});
  const std::string own = next.run_folder().substr(0, next.run_folder().size() - 1);
  EXPECT_EQ(run_folders(), std::vector<std::string>{own});
  for (const std::string& folder : dead) EXPECT_EQ(count_of(log_text(), removal_line(folder)), 1u) << folder;
}

}  // namespace
}  // namespace korvex::test
