// The job's begin report, error count and end against the stand-in Korvex
// Cloud and a real state file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "job/job_fixture.h"

namespace korvex::test {
namespace {

class JobTraceTest : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    add_connection("mysql", "db.example", 3306, "backup", "db-secret");
    add_job(description(""));
  }

  // A loaded job; silent unless the service asked for faster polling.
  void load(Job& job, bool silent, const JobStartRequest& request = start_request()) {
    // Rows stored by an earlier case would still be in the state file, so they are removed first;
    // otherwise a silent load could follow a non-silent one and find its polling request. Both
    // steps come before set_job_settings so that the job is set up against the final state.
    db.remove_request_params();
    if (!silent) db.save_request_params("2999-01-01 00:00:00", 5000);
    job.set_job_settings(request);
  }

};

// The backup type is reduced to one letter, and a copy-only full backup shares "f" with a plain
// full one. The id from the reply, 987, must end up both in the job's params and in the backup
// row, because the end report later names the backup by it.
TEST_F(JobTraceTest, BeginReportCarriesTheSixValuesAndKeepsTheRemoteId) {
  struct Case {
    const char* backup_type;
    const char* letter;
    Map message_id;
  };
  const std::vector<Case> cases = {
      {"FULL", "f", nullptr},
      {"FULL_COPY_ONLY_BACKUP", "f", 77},
      {"DIFFERENTIAL", "d", "78"},
      {"TRANSACTION_LOG", "t", nullptr},
  };
  for (const Case& c : cases) {
    // Drops the previous case's BeginJob, since each case expects to find exactly one.
    cloud().clear_requests();
    JobStartRequest request = start_request("7", c.message_id);
    request.params["JobBackupType"] = c.backup_type;
    Job job;
    load(job, true, request);
    cloud().script("BeginJob", Reply::envelope({{"BackupId", 987}}));
    job.trace_begin_job(request);
    auto sent = cloud().requests_to("BeginJob");
    ASSERT_EQ(sent.size(), 1u) << c.backup_type;
    EXPECT_EQ(sent[0].param("agentKey"), "agent-key-1");
    Map body = sent[0].json_body();
    // A message id may come in as null, a number or text. Null stays null, while both 77 and "78"
    // must leave as numbers: "78" is turned into the integer 78 before comparing, so a quoted
    // value in the body would not match.
    EXPECT_EQ(body.at("MessageId"), c.message_id.is_null() ? Map() : Map(std::stoll(value_text(c.message_id))));
    EXPECT_EQ(body.at("JobId"), 7);
    EXPECT_EQ(body.at("BackupType"), c.letter) << c.backup_type;
    EXPECT_EQ(body.at("BackupKey"), job.params.at("BackupKey"));
    EXPECT_EQ(body.at("JobCredentialsId"), kCredentialsId);
    EXPECT_EQ(job.job_params().at("BackupRemoteId"), 987);
    EXPECT_EQ(backup_row(job).at("RemoteId"), 987);
  }
}

// Whether the service refuses, answers without a usable id, sends something unreadable or takes
// too long, trace_begin_job must raise an error and store no remote id in either the params or the
// row.
TEST_F(JobTraceTest, FailedBeginReportLeavesNoRemoteId) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // the whole text, or its start when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"refused", Reply::failure("Job is disabled"), "Job is disabled"},
      {"no backup id", Reply::envelope({{"Other", 1}}),
       R"(a data was not returned from a remote server {"IsSuccess":true,"ErrorMessage":null,"Data":{"Other":1}})"},
      {"no data", Reply::envelope(nullptr),
       R"(a data was not returned from a remote server {"IsSuccess":true,"ErrorMessage":null,"Data":null})"},
      {"not json", Reply::not_json(), "request to a remote server occurred with error: ..."},
      {"too slow", Reply::delayed(std::chrono::milliseconds(6000)), "...Timeout exception!"},
  };
  for (const Case& c : cases) {
    Job job;
    load(job, false);
    // The slow reply takes 6000 ms, so a 2000 ms limit makes the request time out first. The limit
    // goes back to 30 seconds before ASSERT_TRUE, which would leave the test on failure and carry
    // the short limit into later tests.
    set_one_shot_limit_for_tests(std::chrono::milliseconds(2000));
    cloud().script("BeginJob", c.reply);
    std::optional<std::string> failure = error_of([&] { job.trace_begin_job(start_request()); });
    set_one_shot_limit_for_tests(std::chrono::seconds(30));
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_TRUE(fits(*failure, c.error)) << c.name << ": " << *failure;
    EXPECT_FALSE(job.params.contains("BackupRemoteId")) << c.name;
    EXPECT_TRUE(backup_row(job).at("RemoteId").is_null()) << c.name;
  }
}

// Plain text and an Error object take the same route: each raises CountErrors by one and adds its
// own log record of severity 4, with the message kept as a parameter of that record.
TEST_F(JobTraceTest, EachCaughtErrorIsCountedAndRecorded) {
  Job job;
  load(job, true);
  job.catch_job_error("disk full");
  job.catch_job_error(Error("no route"));
  EXPECT_EQ(job.params.at("CountErrors"), 2);
  EXPECT_EQ(job.params.at("Severity"), 4);
  auto logs = db.get_backup_logs(job.params.at("BackupId"));
  ASSERT_EQ(logs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(logs[i].at("ActionType"), "Job_RunError1");
    EXPECT_EQ(logs[i].at("Severity"), 4);
  }
  EXPECT_EQ(db.get_backup_log_params(logs[1].at("Id"))[0].at("ParamValue"), "no route");
}

// A silent job forwards nothing while running, so its record is uploaded whole at the end. A
// non-silent job uploads only if a record failed to forward, and that failure alone counts as one
// error, giving status 3 without any caught error.
TEST_F(JobTraceTest, EndHandsTheRecordOverThenReportsAndCloses) {
  struct Case {
    const char* name;
    bool silent;
    bool undelivered;  // a record of the job failed to forward
    int errors;
    bool uploads;
    int count_errors;  // what the end report counts
    int status;
  };
  const std::vector<Case> cases = {
      {"silent", true, false, 0, true, 0, 1},
      {"delivered", false, false, 0, false, 0, 1},
      {"one record undelivered", false, true, 0, true, 1, 3},
      {"an error counted", false, false, 1, false, 1, 3},
  };
  for (const Case& c : cases) {
    cloud().reset();
    Job job;
    load(job, c.silent);
    job.trace_begin_job(start_request());
    // Must be scripted before hand_over, whose log record is the one to be refused.
    if (c.undelivered) cloud().script("AppendLogRecords", Reply::failure("busy"));
    job.hand_over([&](Map& params) { job.run_journal.start_upkeep_task_log(params); });
    for (int i = 0; i < c.errors; ++i) job.catch_job_error("boom");
    job.end_job();

    EXPECT_EQ(cloud().requests_to("UploadJobBackupX").size(), c.uploads ? 1u : 0u) << c.name;
    auto ends = cloud().requests_to("EndJob");
    ASSERT_EQ(ends.size(), 1u) << c.name;
    Map body = ends[0].json_body();
    EXPECT_EQ(body.at("JobId"), 7) << c.name;
    // The report carries the service's id for the backup, not the local BackupId used to find the
    // row.
    EXPECT_EQ(body.at("BackupId"), job.params.at("BackupRemoteId")) << c.name;
    EXPECT_EQ(body.at("IsSuccess"), c.count_errors == 0) << c.name;
    EXPECT_EQ(body.at("Status"), c.status) << c.name;
    EXPECT_EQ(body.at("Size"), 0) << c.name;
    EXPECT_EQ(body.at("MailLogInfo").at("Enabled"), false) << c.name;
    Map row = backup_row(job);
    // IsSent is 1 by either route: records forwarded one by one, or the whole record uploaded at
    // the end.
    EXPECT_EQ(row.at("IsSent"), 1) << c.name;
    EXPECT_FALSE(row.at("EndTime").is_null()) << c.name;
    EXPECT_EQ(row.at("IsSuccess"), c.count_errors == 0 ? 1 : 0) << c.name;
  }
}

// With no error caught beforehand, the failed upload itself turns the outcome to IsSuccess false
// and status 3. The row still gets its EndTime because the end report succeeds, but IsSent stays
// 0.
TEST_F(JobTraceTest, FailedUploadIsCountedAndTheEndStillReported) {
  for (Reply reply : {Reply::failure("record rejected"), Reply::closed()}) {
    cloud().reset();
    Job job;
    load(job, true);
    job.trace_begin_job(start_request());
    cloud().script("UploadJobBackupX", reply);
    job.end_job();
    auto ends = cloud().requests_to("EndJob");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].json_body().at("IsSuccess"), false);
    EXPECT_EQ(ends[0].json_body().at("Status"), 3);
    Map row = backup_row(job);
    EXPECT_EQ(row.at("IsSent"), 0);
    EXPECT_EQ(row.at("IsSuccess"), 0);
    EXPECT_FALSE(row.at("EndTime").is_null());
  }
  EXPECT_NE(log_text().find("the backup record was not uploaded - "), std::string::npos);
}

TEST_F(JobTraceTest, AnEndReportThatFailsLeavesTheRecordOpenWithItsOwnOutcomeForTheCollector) {
  // The record the collector delivers later is the backup as it stands: its
  // own outcome, and a stored note of the missing end report.
  struct Case {
    const char* name;
    Reply reply;
    int errors;
    std::optional<std::string> raised;
    const char* reason;
    bool cancelled = false;  // ended with a cancellation's small map
  };
  const std::vector<Case> cases = {
      {"refused", Reply::failure("Backup already closed"), 0, std::nullopt, "Backup already closed"},
      {"refused after an error", Reply::failure("Backup already closed"), 1, std::nullopt, "Backup already closed"},
      {"connection dropped", Reply::closed(), 0, std::nullopt,
       "request to a remote server occurred with error: Empty reply from server"},
      {"a cancellation refused", Reply::failure("Backup already closed"), 0, std::nullopt, "Backup already closed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    Job job;
    load(job, false);
    job.trace_begin_job(start_request());
    for (int i = 0; i < c.errors; ++i) job.catch_job_error("boom");
    cloud().script("EndJob", c.reply);
    const Map cancellation = {{"IsSilentMode", false}, {"BackupId", job.params.at("BackupId")},
                              {"AgentKey", "agent-key-1"}, {"CountErrors", 0}, {"Status", 3},
                              {"JobId", 7}, {"BackupRemoteId", job.job_params().at("BackupRemoteId")},
                              {"EmailInfoEnabled", 1}, {"SuccessMailAddressTo", ""}};
    // With raised empty in the case table, end_job is expected to log the failed report and return
    // normally, for the cancellation map as well.
    const std::optional<std::string> raised =
        error_of([&] { c.cancelled ? job.end_job(cancellation) : job.end_job(); });
    EXPECT_EQ(raised.has_value(), c.raised.has_value());
    if (raised && c.raised) {
      EXPECT_TRUE(fits(*raised, *c.raised)) << *raised;
    }
    if (!c.raised) {
      EXPECT_NE(log_text().find(std::string("a job was not finished - ") + c.reason), std::string::npos);
    }
    Map row = backup_row(job);
    EXPECT_TRUE(row.at("EndTime").is_null());
    EXPECT_EQ(row.at("IsSuccess"), c.errors == 0 ? 1 : 0);
    EXPECT_EQ(job.params.at("CountErrors"), c.errors);  // the note counts no error
    // The note is stored, not forwarded to the service that just failed.
    const std::vector<std::string> forwarded = forwarded_actions();
    // A caught "boom" is forwarded under this same action, so the count equals the caught errors;
    // one more would mean the note had been sent too.
    EXPECT_EQ(std::count(forwarded.begin(), forwarded.end(), "Job_RunError1"), c.errors);

    // A separate JobLog knows the backup only by its id, so whatever it uploads comes from the
    // state file. Finding a single upload afterwards also shows that end_job made none itself.
    JobLog collector;
    ASSERT_TRUE(collector.push_unsent_logs_to_server(job.params.at("BackupId"), "agent-key-1"));
    const auto sent = cloud().requests_to("UploadJobBackupX");
    ASSERT_EQ(sent.size(), 1u);
    const std::string document = sent[0].json_body().at("backupRecord").get<std::string>();
    EXPECT_NE(document.find(c.errors == 0 ? " IsSuccess=\"True\"" : " IsSuccess=\"False\""), std::string::npos)
        << document.substr(0, 400);
    EXPECT_NE(document.find("the end of the job was not reported: " + std::string(c.reason)), std::string::npos)
        << document;
  }
}

// Without trace_begin_job there is no BackupRemoteId. The silent job's record is uploaded first,
// then building the end report fails on the missing key; this error does reach the caller, and the
// row stays open.
TEST_F(JobTraceTest, EndWithoutRemoteIdHandsOverButSendsNoReport) {
  Job job;
  load(job, true);
  EXPECT_EQ(error_of([&] { job.end_job(); }),
            "class_instance: RemoteServerRequest, func: trace_end_job, error: BackupRemoteId: missing key: BackupRemoteId");
  EXPECT_EQ(cloud().requests_to("UploadJobBackupX").size(), 1u);
  EXPECT_TRUE(cloud().requests_to("EndJob").empty());
  EXPECT_TRUE(backup_row(job).at("EndTime").is_null());
}

// Status is taken from the map as given, while success follows CountErrors: 3 and 0 together yield
// status 3 with IsSuccess true.
TEST_F(JobTraceTest, CancellationsReplacementMapReportsStatus3AndClosesAsSuccess) {
  Job loaded;
  load(loaded, false);
  loaded.trace_begin_job(start_request());
  const Map replacement = {{"IsSilentMode", false}, {"BackupId", loaded.params.at("BackupId")},
                           {"AgentKey", "agent-key-1"}, {"CountErrors", 0}, {"Status", 3},
                           {"JobId", 7}, {"BackupRemoteId", loaded.job_params().at("BackupRemoteId")},
                           {"Size", 0}, {"ArchiveSize", 0}, {"EmailInfoEnabled", 1},
                           {"SuccessMailAddressTo", ""}};
  // This Job never loads settings, so the remote id, the agent key and the row to close all have
  // to come from the map.
  Job fresh;
  fresh.end_job(replacement);
  auto ends = cloud().requests_to("EndJob");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].json_body().at("Status"), 3);
  EXPECT_EQ(ends[0].json_body().at("IsSuccess"), true);
  EXPECT_EQ(backup_row(loaded).at("IsSuccess"), 1);
  EXPECT_FALSE(backup_row(loaded).at("EndTime").is_null());
}

}  // namespace
}  // namespace korvex::test
