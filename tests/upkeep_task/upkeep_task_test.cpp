// The maintenance job's frame against the stand-in Korvex Cloud: the answer to
// the starting message, a load that fails, a begin report that fails, an
// engine that cannot be built.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "job/job_fixture.h"
#include "upkeep_task/upkeep_task.h"

namespace korvex::test {
namespace {

class MaintenanceJobTest : public JobFixture {
 protected:
  // A request started by a RUN_JOB message whose answers are collected.
  JobStartRequest message_request() {
    JobStartRequest request = start_request(kJobId, 555);
    request.Message = Map{{"MessageId", 555}, {"MessageType", 2}};
    request.CallBack = [this](const Map& message, const Map& reply) {
      answers.push_back(Map{{"message", message}, {"reply", reply},
                            {"begun", cloud().requests_to("BeginJob").size()}});
    };
    return request;
  }

  std::vector<std::string> actions(const Map& backup_id) {
    std::vector<std::string> list;
    for (const Map& row : db.get_backup_logs(backup_id)) list.push_back(row.at("ActionType").get<std::string>());
    return list;
  }

  std::vector<Map> answers;
};

TEST_F(MaintenanceJobTest, FailedLoadIsAnsweredWithItsTextAndGoesNoFurther) {
  struct Case {
    const char* name;
    std::function<void(MaintenanceJobTest&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no connection", [](MaintenanceJobTest& t) { t.add_job(description(""), 99); },
       "There is no a connection with such JobCredentialsId - 99"},
      {"unregistered agent",
       [](MaintenanceJobTest& t) {
         t.add_job(description(""));
         t.execute("DELETE FROM Agent");
       },
       "There is no an agent: the computer is not registered"},
      {"malformed description", [](MaintenanceJobTest& t) { t.add_job("<Job><JobScripts></Job>"); },
       "job description is not well-formed XML: ..."},
      {"destination type 11",
       [](MaintenanceJobTest& t) {
         t.add_job(description(""));
         t.db.add_destination(4, "Box", 11, "<Settings/>", "<AccessInfo/>");
         t.db.add_job_destination(kJobId, 4, "<DestinationConfiguration/>", 0);
       },
       "..."},
  };
  for (const Case& c : cases) {
    SetUp();
    add_connection("mysql", "db.example", 3306, "backup", "db-secret");
    answers.clear();
    c.arrange(*this);
    MaintenanceJob job;
    EXPECT_EQ(error_of([&] { job.handle_upkeep_task(message_request()); }), std::nullopt) << c.name;
    ASSERT_EQ(answers.size(), 1u) << c.name;
    const Map& reply = answers[0].at("reply");
    EXPECT_EQ(answers[0].at("message").at("MessageId"), 555);
    EXPECT_EQ(reply.at("IsSuccess"), false) << c.name;
    const std::string text = reply.at("Message").get<std::string>();
    EXPECT_TRUE(fits(text, c.error)) << c.name << ": " << text;
    EXPECT_EQ(reply.at("Error"), reply.at("Message")) << c.name;
    EXPECT_TRUE(cloud().requests_to("BeginJob").empty()) << c.name;
    EXPECT_TRUE(cloud().requests_to("EndJob").empty()) << c.name;
    EXPECT_EQ(count("Backup"), 0) << c.name;
  }
}

TEST_F(MaintenanceJobTest, EngineThatCannotBeBuiltIsCountedAndTheJobEnds) {
  // No scripts at all: the engine is still built, so an unknown server type counts.
  add_connection("oracle", "db.example", 1521, "backup", "db-secret");
  add_job(description(""));
  db.save_request_params("2999-01-01 00:00:00", 5000);
  MaintenanceJob job;
  job.handle_upkeep_task(message_request());

  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("reply"), Map::parse(R"({"IsSuccess": true, "Message": "", "Error": null})"));
  EXPECT_EQ(answers[0].at("begun"), 0u);  // answered before the begin report
  auto begins = cloud().requests_to("BeginJob");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].json_body().at("BackupType"), "f");
  EXPECT_EQ(begins[0].json_body().at("MessageId"), 555);
  EXPECT_EQ(actions(job.params.at("BackupId")), (std::vector<std::string>{"Job_MaintenanceStart4", "Job_RunError1"}));
  auto forwarded = cloud().requests_to("AppendLogRecords");
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[1].json_body().at("BackupLogRecords")[0].at("BackupLogParamRecords")[0].at("ParamValue"),
            "There is no db class for a server type oracle to run a job");
  expect_ended(job, 3);
  EXPECT_EQ(mode_of(job.params.at("PathToBackup").get<std::string>()), 0700u);
}

TEST_F(MaintenanceJobTest, RefusedBeginIsCountedAndTheEndCannotBeReported) {
  add_connection("mysql", "db.example", 3306, "backup", "db-secret");
  add_job(description(""));
  cloud().script("BeginJob", Reply::failure("Job is disabled"));
  MaintenanceJob job;
  // No call-back: a job started from the console or the scheduler.
  EXPECT_EQ(error_of([&] { job.handle_upkeep_task(start_request()); }),
            "class_instance: RemoteServerRequest, func: trace_end_job, error: BackupRemoteId: missing key: "
            "BackupRemoteId");
  EXPECT_TRUE(answers.empty());
  const Map backup_id = job.params.at("BackupId");
  EXPECT_EQ(actions(backup_id), (std::vector<std::string>{"Job_RunError1"}));
  EXPECT_EQ(db.get_backup_log_params(db.get_backup_logs(backup_id)[0].at("Id"))[0].at("ParamValue"),
            "Job is disabled");
  EXPECT_EQ(job.params.at("CountErrors"), 1);
  EXPECT_TRUE(cloud().requests_to("EndJob").empty());
  EXPECT_EQ(cloud().requests_to("UploadJobBackupX").size(), 1u);  // the record was still handed over
  EXPECT_TRUE(backup_row(job).at("EndTime").is_null());
  EXPECT_FALSE(std::filesystem::exists(job.params.at("PathToBackup").get<std::string>()));
}

// The script records are written by the engine facade: the records the
// service refused there count against the job as its own records do.
TEST_F(MaintenanceJobTest, RecordsRefusedWhileTheScriptsRanCountInTheEndReport) {
  add_connection("mysql", "db.example", 3306, "backup", "db-secret");
  add_job(description("<JobScripts><ScriptsBefore><E><K ScriptType=\"Linux\"><T><S>true</S></T></K></E>"
                      "</ScriptsBefore></JobScripts>"));
  db.save_request_params("2999-01-01 00:00:00", 5000);  // not silent: records are forwarded
  cloud().script_always("AppendLogRecords", Reply::failure("busy"));
  MaintenanceJob job;
  job.handle_upkeep_task(message_request());

  EXPECT_EQ(actions(job.params.at("BackupId")),
            (std::vector<std::string>{"Job_MaintenanceStart4", "Job_RunScriptBeforeBackup1", "Job_ScriptOutput3"}));
  EXPECT_EQ(cloud().requests_to("AppendLogRecords").size(), 3u);
  EXPECT_EQ(job.run.count_errors, 3);
  EXPECT_EQ(cloud().requests_to("UploadJobBackupX").size(), 1u);  // the record handed over whole
  expect_ended(job, 3);
}

}  // namespace
}  // namespace korvex::test
