// The job commands run as the console program: a real maintenance job started
// with --run-job against the stand-in Korvex Cloud, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/console_run.h"
#include "state_store/local_db.h"
#include "support/fake_cloud.h"

namespace korvex::test {
namespace {

class JobCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(app_dir());
    prepare_app_dir();
    db.create_db_tables_and_update_db_version();
    work = temp_root() + "work/";
    std::filesystem::create_directories(work);
    db.add_new_agent("agent-key-1", 7, "office-pc", "Ann Admin", 1, Map::array(), false, 1, 0, 0, work);
    // Never reached: a maintenance job with shell commands only needs no database.
    db.add_connection("mysql", "tcp", "127.0.0.1", 1, "backup", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                      "main db", 31);
    marker = temp_root() + "marker";
    std::filesystem::remove(marker);
    db.add_job(Map{{"JobId", 7},
                   {"JobName", "Nightly"},
                   {"JobInfo", "<Job JobType=\"Maintenance\"><JobScripts><ScriptsBefore><E><K ScriptType=\"Shell\"><T>"
                               "<S>echo ran &gt; " + marker + "</S></T></K></E></ScriptsBefore></JobScripts></Job>"},
                   {"JobCredentialsId", 31}});
    conf = temp_root() + "jobs.conf";
    write_file(conf, std::string("SECRET_KEY=") + kSecretKey + "\nWebApiPath=" + cloud.root() + "\n");
  }

  ConsoleRun console(const std::vector<std::string>& args) { return run_console(args, "", {{"KORVEX_CONF", conf}}); }

  LocalDB db;
  FakeCloud cloud;
  std::string work;
  std::string marker;
  std::string conf;
};

TEST_F(JobCommands, RunJobRunsAMaintenanceJobAndEchoesItsSteps) {
  const ConsoleRun run = console({"--run-job", "--job-id=7"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(marker), "ran\n");
  ASSERT_EQ(cloud.requests_to("BeginJob").size(), 1u);
  EXPECT_EQ(cloud.requests_to("BeginJob")[0].json_body().at("BackupType"), "f");
  ASSERT_EQ(cloud.requests_to("EndJob").size(), 1u);
  EXPECT_EQ(cloud.requests_to("EndJob")[0].json_body().at("Status"), 1);
  // Every step of the job appears on the terminal, in order.
  const std::string steps[] = {
      green("Starting maintenance job \"Nightly\". Computer \"office-pc\". Account \"Ann Admin\". App v.\"..."),
      green("Running Linux cmd script before backup"),
      green("Linux cmd script has finished with \"Success\" code. Text output: "),
  };
  size_t at = 0;
  for (std::string step : steps) {
    if (step.find("...") != std::string::npos) step = step.substr(0, step.find("..."));
    else step.resize(step.size() - std::string("\x1b[0m\n").size());
    at = run.out.find(step, at);
    EXPECT_NE(at, std::string::npos) << step << "\n" << run.out;
    if (at == std::string::npos) break;
  }
}

TEST_F(JobCommands, Refusals) {
  db.add_job(Map{{"JobId", 8}, {"JobName", "Orphan"}, {"JobInfo", "<Job JobType=\"backup\"/>"}, {"JobCredentialsId", 99}});
  const std::string connection_id = value_text(db.get_connection_by_job_cred_id(31)->at("ConnectionId"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"-rj", "-ji", "abc"}, red("Job with id <abc> does not exist. Please, run command with correct job id"), 1},
      {{"-rj", "-ji", "8"}, red("Failed to run a job. A job type is undefined."), 1},
      {{"--list-job"},
       green("\nJob-Id: 7, Job-Name: Nightly, Connection-Id: " + connection_id +
             ", Server-Type: mysql, Connection-Name: main db\nJob-Id: 8, Job-Name: Orphan, Connection-Id: None, "
             "Server-Type: None, Connection-Name: None") +
           green("There is no a job with a appropriate connection."),
       0},
      {{"-rd", "-ji", "../x"}, red("Job with id <../x> does not exist. Please, run command with correct job id"), 1},
      {{"--restore_db", "--job_id=8"}, red("The connection with 99 id was not find."), 1},
  };
  for (const Case& c : cases) {
    const ConsoleRun run = console(c.args);
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.status, c.status) << c.args[0];
  }
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace korvex::test
