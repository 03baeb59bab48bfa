// The console's job list and the checks of the console restore.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jobs_fixture.h"

namespace korvex::test {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct Printed {
  std::string out;
  int status = 0;
};

// What a console handler printed, and the exit status it asked for.
Printed printed(const std::function<void()>& command) {
  Printed result;
  CaptureStdout();
  try {
    command();
  } catch (const ExitRequest& exit) {
    result.status = exit.status;
  }
  result.out = GetCapturedStdout();
  return result;
}

class JobList : public JobsTest {};

TEST_F(JobList, EveryJobWithItsConnectionAndOrphansMarked) {
  add_connection(31, "mysql", "main db");
  add_connection(32, "postgresql", "reports");
  add_job(1, "<Job/>", 31, "Nightly");
  add_job(2, "<Job/>", 77, nullptr);  // its credentials have no connection
  add_job(3, "<Job/>", 32, "Hourly");
  const Printed run = printed([&] { handler->list_jobs(); });
  const Map id31 = db.get_connection_by_job_cred_id(31)->at("ConnectionId");
  const Map id32 = db.get_connection_by_job_cred_id(32)->at("ConnectionId");
  EXPECT_EQ(run.out, green_line("\nJob-Id: 1, Job-Name: Nightly, Connection-Id: " + value_text(id31) +
                                ", Server-Type: mysql, Connection-Name: main db"
                                "\nJob-Id: 2, Job-Name: None, Connection-Id: None, Server-Type: None, "
                                "Connection-Name: None"
                                "\nJob-Id: 3, Job-Name: Hourly, Connection-Id: " + value_text(id32) +
                                ", Server-Type: postgresql, Connection-Name: reports") +
                         green_line("There is no a job with a appropriate connection."));
  EXPECT_EQ(run.status, 0);

  raw_exec("DELETE FROM Job WHERE JobId = 2");
  const Printed without_orphan = printed([&] { handler->list_jobs(); });
  EXPECT_EQ(without_orphan.out.find("There is no a job"), std::string::npos);
  EXPECT_EQ(without_orphan.status, 0);
}

TEST_F(JobList, NoJobsAndNoAgent) {
  const Printed empty = printed([&] { handler->list_jobs(); });
  EXPECT_EQ(empty.out, green_line("There are no jobs yet"));
  EXPECT_EQ(empty.status, 0);

  add_job(1, "<Job/>");
  raw_exec("DELETE FROM Agent");
  const Printed unregistered = printed([&] { handler->list_jobs(); });
  EXPECT_EQ(unregistered.out, green_line("A computer was not registered in Korvex service yet. Please do it: korvex "
                                         "-r -k <your_secret_key> -n <your_computer_name>"));
  EXPECT_EQ(unregistered.status, 1);
}

TEST_F(JobList, RestoreRefusesAMissingJobOrConnection) {
  add_job(5, R"(<Job JobType="Backup"/>)", 77);
  struct Case {
    std::string job_id;
    std::string out;
  };
  const Case cases[] = {
      {"404", red_line("Job with id <404> does not exist. Please, run command with correct job id")},
      {"1 OR 1=1", red_line("Job with id <1 OR 1=1> does not exist. Please, run command with correct job id")},
      {"5", red_line("The connection with 77 id was not find.")},
  };
  for (const Case& c : cases) {
    const Printed run = printed([&] { handler->restore_db({{"job_id", c.job_id}}); });
    EXPECT_EQ(run.out, c.out) << c.job_id;
    EXPECT_EQ(run.status, 1) << c.job_id;
  }
}

}  // namespace
}  // namespace korvex::test
