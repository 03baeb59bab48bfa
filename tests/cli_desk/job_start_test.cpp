// The job start with recording doubles for the job classes: what each starter
// hands over, how the job type is read, and every failure of the start.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobs_fixture.h"

namespace korvex::test {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const char* const kBackup = R"(<Job JobType="Backup"><BackupInfo/></Job>)";

class JobStart : public JobsTest {};

TEST_F(JobStart, ConsoleAndScheduleStartsHandOverTheirRequest) {
  add_job(12, kBackup);
  struct Case {
    const char* name;
    Map job;  // what run_job gets
    Map params;
  };
  const Case cases[] = {
      {"console", {{"job-id", "12"}},
       {{"JobId", "12"}, {"JobBackupType", "FULL"}, {"MessageId", nullptr}, {"IsConsoleMode", true}}},
      {"schedule code 2", {{"JobId", 12}, {"JobBackupType", 2}, {"MessageId", "m-1"}, {"BackupType", 2}},
       {{"JobId", 12}, {"JobBackupType", "DIFFERENTIAL"}, {"MessageId", "m-1"}, {"IsConsoleMode", false}}},
      {"schedule code 0", {{"JobId", 12}, {"JobBackupType", 0}, {"MessageId", nullptr}},
       {{"JobId", 12}, {"JobBackupType", "UNKNOWN"}, {"MessageId", nullptr}, {"IsConsoleMode", false}}},
      {"schedule code 9", {{"JobId", 12}, {"JobBackupType", 9}, {"MessageId", nullptr}},
       {{"JobId", 12}, {"JobBackupType", "FULL"}, {"MessageId", nullptr}, {"IsConsoleMode", false}}},
  };
  for (const Case& c : cases) {
    starts.clear();
    handler->run_job(c.job);
    ASSERT_EQ(starts.size(), 1u) << c.name;
    EXPECT_EQ(starts[0].job_class, "Backup") << c.name;
    EXPECT_EQ(starts[0].params, c.params) << c.name;
    EXPECT_FALSE(starts[0].has_call_back) << c.name;
  }
}

TEST_F(JobStart, RunJobMessageReachesTheEntryAsTheSameRequest) {
  add_job(12, R"(<Job JobType="Maintenance"/>)");
  std::vector<Map> answers;
  JobStartRequest request;
  request.params = {{"JobId", 12}, {"JobBackupType", "FULL"}, {"MessageId", "m-7"}, {"IsConsoleMode", false}};
  request.Message = {{"MessageId", "m-7"}, {"JobId", 12}};
  request.CallBack = [&](const Map& message, const Map& reply) { answers.push_back({message, reply}); };

  EXPECT_EQ(handler->handle_job(request), std::nullopt);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].job_class, "Maintenance");
  EXPECT_EQ(starts[0].request, &request);
  // The job row and its description, read once here, go with the request.
  EXPECT_EQ(starts[0].stored.row.at("JobId"), 12);
  EXPECT_EQ(starts[0].stored.row.at("JobInfo"), R"(<Job JobType="Maintenance"/>)");
  EXPECT_EQ(starts[0].stored.description.job_type, "Maintenance");
  // handle_job never answers by itself.
  EXPECT_TRUE(answers.empty());
  starts[0].request->CallBack(starts[0].request->Message, Map{{"IsSuccess", true}});
  EXPECT_EQ(answers, (std::vector<Map>{{request.Message, {{"IsSuccess", true}}}}));
}

TEST_F(JobStart, DefaultClassesRunTheRealJobs) {
  // A backup job whose credentials have no connection: only BackupJob's entry
  // answers the message with its failed load.
  add_job(12, kBackup);
  std::vector<Map> replies;
  JobStartRequest request;
  request.params = {{"JobId", 12}, {"JobBackupType", "FULL"}, {"MessageId", "m-8"}, {"IsConsoleMode", false}};
  request.Message = {{"MessageId", "m-8"}};
  request.CallBack = [&](const Map&, const Map& reply) { replies.push_back(reply); };
  ConsoleHandler real;
  EXPECT_EQ(real.handle_job(request), std::nullopt);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("IsSuccess"), false);
  EXPECT_EQ(replies[0].at("Error"), "There is no a connection with such JobCredentialsId - 31");
}

TEST_F(JobStart, JobTypeIsTheRootAttributeWhateverTheDeclaration) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(<?xml version="1.0" encoding="utf-16"?><Job JobType="Maintenance"><BackupInfo/></Job>)", "Maintenance"},
      {R"(<?xml version="1.0" encoding="UTF-8"?><Job JobType="Backup"/>)", "Backup"},
      {R"(<Job JobType="Backup"/>)", "Backup"},
      {"<Job JobType=\"R\xc3\xa9sum\xc3\xa9\"/>", "R\xc3\xa9sum\xc3\xa9"},
      {R"(<Job Name="x"/>)", std::nullopt},
  };
  for (const auto& [job_info, job_type] : cases) {
    EXPECT_EQ(handler->get_job_type_from_job_info(job_info), job_type) << job_info;
  }
}

TEST_F(JobStart, FailedStartsAreLoggedAndReturnedNeverRaised) {
  add_job(12, R"(<Job JobType="backup"/>)");
  add_job(13, R"(<Job Name="no type"/>)");
  add_job(14, "this is no XML");
  add_job(15, R"(<!DOCTYPE Job [<!ENTITY x "Backup">]><Job JobType="&x;"/>)");
  add_job(16, R"(<Job JobType="&x;"/>)");
  add_job(17, nullptr);
  add_job(18, R"(<Job JobType="Maintenance"/>)");
  handler->job_starter.job_classes["Maintenance"] = [](const JobStartRequest&, const StoredJob&) {
    throw Error("the job's end report failed");
  };
  const std::string undefined = "Failed to run a job. A job type is undefined.";
  struct Case {
    Map params;
    std::string failure;
  };
  const Case cases[] = {
      {{{"JobBackupType", "FULL"}}, "Failed to run a job. A job id was not passed."},
      {{{"JobId", 99}}, "Job with id <99> does not exist. Please, run command with correct job id"},
      {{{"JobId", nullptr}}, "Job with id <None> does not exist. Please, run command with correct job id"},
      {{{"JobId", 12}}, undefined},
      {{{"JobId", 13}}, undefined},
      {{{"JobId", 14}}, "job description is not well-formed XML: ..."},
      {{{"JobId", 15}}, "job description refused: document type declarations are not accepted"},
      {{{"JobId", 16}}, "job description refused: undefined entity reference &x;"},
      {{{"JobId", 17}}, "job description is not a text: null"},
      {{{"JobId", 18}}, "the job's end report failed"},
  };
  for (const bool console : {false, true}) {
    for (const Case& c : cases) {
      const bool missing_job = c.failure.starts_with("Job with id");
      std::ofstream(app_dir() + "korvex.log", std::ios::trunc).flush();
      JobStartRequest request;
      request.params = c.params;
      request.params["IsConsoleMode"] = console;
      CaptureStdout();
      const std::optional<std::string> failure = handler->handle_job(request);
      const std::string out = GetCapturedStdout();
      const std::string name = c.params.dump() + (console ? " console" : "");
      ASSERT_TRUE(failure) << name;
      if (c.failure.ends_with("...")) {
        EXPECT_TRUE(failure->starts_with(c.failure.substr(0, c.failure.size() - 3))) << name << ": " << *failure;
      } else {
        EXPECT_EQ(*failure, c.failure) << name;
      }
      // In console mode every failure is printed in red; elsewhere nothing.
      EXPECT_EQ(out, console ? red_line(*failure) : "") << name;
      const std::string log = job_log();
      if (console && missing_job) {
        EXPECT_NE(log.find("WARNING - "), std::string::npos) << name;
        EXPECT_EQ(log.find("running a job has failed"), std::string::npos) << name;
      } else {
        EXPECT_NE(log.find("running a job has failed - " + *failure), std::string::npos) << name << "\n" << log;
      }
    }
  }
  EXPECT_TRUE(starts.empty());
}

TEST_F(JobStart, TypedJobIdReachesTheDatabaseOnlyAsAValue) {
  add_job(12, kBackup);
  for (const char* id : {"abc", "1; rm -rf /", "../x", "12' OR '1'='1", "12\" --"}) {
    CaptureStdout();
    try {
      handler->run_job({{"job-id", id}});
      ADD_FAILURE() << id << ": the console start did not end with status 1";
    } catch (const ExitRequest& exit) {
      EXPECT_EQ(exit.status, 1) << id;
    }
    EXPECT_EQ(GetCapturedStdout(),
              red_line(std::string("Job with id <") + id + "> does not exist. Please, run command with correct job id"));
  }
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(count("Job"), 1);
}

TEST_F(JobStart, UnregisteredComputerStartsNothing) {
  add_job(12, kBackup);
  raw_exec("DELETE FROM Agent");
  const std::string unregistered = green_line(
      "A computer was not registered in Korvex service yet. Please do it: korvex -r -k <your_secret_key> -n "
      "<your_computer_name>");
  CaptureStdout();
  try {
    handler->run_job({{"job-id", "12"}});
    ADD_FAILURE() << "the console start did not end with status 1";
  } catch (const ExitRequest& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_EQ(GetCapturedStdout(), unregistered);
  // A due row whose process finds the agent gone prints the same and ends.
  CaptureStdout();
  handler->run_job({{"JobId", 12}, {"JobBackupType", 1}, {"MessageId", nullptr}});
  EXPECT_EQ(GetCapturedStdout(), unregistered);
  EXPECT_TRUE(starts.empty());
}

}  // namespace
}  // namespace korvex::test
