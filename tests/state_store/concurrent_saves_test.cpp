// Saves of the same rows from several processes at once, inside transactions
// or not: every save succeeds and every row is there once.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "state_store/store_fixture.h"

namespace korvex::test {
namespace {

using ConcurrentSaves = StoreTest;

constexpr int kProcesses = 6;
constexpr int kJobs = 40;

// One synchronisation of every job, each job saved as the job-saving handler
// stores it, in one transaction or statement by statement; returns the texts
// of the saves that failed.
std::string save_all_jobs(LocalDB& db, bool in_transaction) {
  std::string failures;
  for (int job = 1; job <= kJobs; ++job) {
    const auto save = [&] {
      db.add_job(Map{{"JobId", job}, {"JobName", "job " + std::to_string(job)}, {"JobInfo", "<Job/>"},
                     {"IsScheduled", true}});
      db.save_job_schedule(1000 * job, 60, 1, job, "", nullptr, nullptr);
      db.save_job_schedule(2000 * job, 30, 2, job, "Monday", "08:00", "18:00");
      db.add_destination(job, "disk", 1, "<s/>", "<a/>");
      db.add_job_destination(job, job, "<c/>", 0);
      db.save_request_params("2030-01-01 10:00:00", 60 * job);
    };
    const auto error = error_of([&] { in_transaction ? db.run_in_transaction(save) : save(); });
    if (error) failures += *error + "\n";
  }
  return failures;
}

TEST_F(ConcurrentSaves, SixProcessesSavingTheSameJobsStoreEachRowOnce) {
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  pid_t children[kProcesses];
  int out[kProcesses];
  std::fflush(nullptr);
  for (int c = 0; c < kProcesses; ++c) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      ::close(start[1]);
      char go;
      (void)!::read(start[0], &go, 1);  // all start together, when the parent closes the pipe
      LocalDB mine;
      const std::string failures = save_all_jobs(mine, c % 2 == 0);
      (void)!::write(report[1], failures.data(), failures.size());
      ::_exit(0);
    }
    ::close(report[1]);
    out[c] = report[0];
  }
  ::close(start[0]);
  ::close(start[1]);
  for (int c = 0; c < kProcesses; ++c) {
    std::string failures;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[c], buf, sizeof buf)) > 0) failures.append(buf, static_cast<size_t>(n));
    ::close(out[c]);
    int status = 0;
    ::waitpid(children[c], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, "") << "process " << c;
  }
  EXPECT_EQ(count("Job"), kJobs);
  EXPECT_EQ(count("JobSchedule"), 2 * kJobs);
  EXPECT_EQ(count("Destination"), kJobs);
  EXPECT_EQ(count("JobDestination"), kJobs);
  EXPECT_EQ(count("RequestParameters"), 1);
  EXPECT_TRUE(rows("SELECT JobId, BackupType FROM JobSchedule GROUP BY JobId, BackupType HAVING COUNT(*) > 1").empty());
  EXPECT_EQ((*db.get_job_by_id(kJobs))["JobInfo"], "<Job/>");
}

}  // namespace
}  // namespace korvex::test
