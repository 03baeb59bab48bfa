// SAVE_JOB, DELETE_JOB and RUN_JOB fetched from the fake Korvex Cloud in one
// poll step: the rows they leave in the state file and the answers they send.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cloud_order/server_message_fixture.h"
#include "helper/process_identity.h"

namespace korvex::test {
namespace {

std::string stamp(long long ms) { return "/Date(" + std::to_string(ms) + ")/"; }

// A message of the given type whose Data is the JSON text of `data`.
Json message(long long id, int type, const Json& data, long long created_ms = 1700000000000) {
  return Json{{"MessageId", id}, {"MessageType", type}, {"CreatedDateUtc", stamp(created_ms)}, {"Data", data.dump()}};
}

std::string success() { return R"({"IsSuccess": true, "Message": "", "Error": null})"; }

std::string failure(const std::string& text) {
  return R"({"IsSuccess": false, "Message": )" + Json(text).dump() + R"(, "Error": )" + Json(text).dump() + "}";
}

constexpr const char* kPassword = "Jm5-Pa55word-7731";

std::string schedule(const std::string& kinds) {
  return "<Schedule StartAt=\"01/15/2026 02:00:00\"><BusinessDays><BusinessDay DayOfWeek=\"Monday\"/>"
         "<BusinessDay DayOfWeek=\"Friday\"/></BusinessDays><DailyBulinessTime><Interval BeginAt=\"01:00\" "
         "EndAt=\"05:30\"/></DailyBulinessTime>" +
         kinds + "</Schedule>";
}

// A scheduled job 7 with two triggers, full and differential backups, a folder
// destination and a Google Drive one without a token, linked in order.
Json full_save() {
  return Json{
      {"JobId", 7},
      {"JobName", "Nightly 'x'); DROP TABLE Job; --"},
      {"JobInfo", std::string("<Job JobType=\"Backup\" Password=\"") + kPassword + "\"/>"},
      {"JobVersion", 3},
      {"IsScheduled", true},
      {"ScheduleInfo", schedule("<FullBackup Enabled=\"TRUE\" Interval=\"1440\"/>"
                                "<DiffBackup Enabled=\"true\" Interval=\"60\"/>"
                                "<LogTranBackup Enabled=\"false\"/>")},
      {"JobCredentialsId", 31},
      {"JobTriggers",
       Json::array({{{"TriggerId", 1}, {"JobId", 7}, {"TriggerTypeId", 2}, {"TriggerSettings", "<T A=\"1\"/>"}},
                    {{"TriggerId", 2}, {"JobId", 7}, {"TriggerTypeId", 3}, {"TriggerSettings", "<T A=\"2\"/>"}}})},
      {"Destinations",
       Json::array({{{"DestinationId", 501},
                     {"DestinationName", "Shelf"},
                     {"DestinationType", 1},
                     {"DestinationSettings", "<S/>"},
                     {"AccessInfo", "<AccessInfo/>"}},
                    {{"DestinationId", 502},
                     {"DestinationName", "Drive"},
                     {"DestinationType", 5},
                     {"DestinationSettings", "<S/>"},
                     {"AccessInfo", "<AccessInfo><TokenInfo AccessToken=\"\"/></AccessInfo>"}}})},
      {"JobDestinations", Json::array({{{"DestinationId", 501}, {"Configuration", "<C P=\"/b\"/>"}, {"Ord", 2}},
                                       {{"DestinationId", 502}}})},
  };
}

class JobMessagesTest : public ServerMessageTest {
 public:
  void SetUp() override {
    ServerMessageTest::SetUp();
    std::filesystem::create_directories(temp_root() + "work/");
  }

  // The message's row of the registry: {Pid, PidStartTime}.
  static std::vector<std::string> registry_row(long long id) {
    const auto found =
        rows("SELECT Pid, PidStartTime FROM MessageProcess WHERE MessageId = " + std::to_string(id));
    return found.empty() ? std::vector<std::string>{} : found[0];
  }
};

TEST_F(JobMessagesTest, SaveJobStoresEverythingInOneGoAndASecondSaveReplacesIt) {
  const long long before_ms = static_cast<long long>(std::time(nullptr)) * 1000;
  cloud().enqueue(Json::array({message(1, 1, full_save())}));
  ASSERT_EQ(poll_once(), 0);
  EXPECT_EQ(answers().at("1"), success());

  EXPECT_EQ(rows("SELECT JobName, JobVersion, IsScheduled, JobCredentialsId, MessageId FROM Job"),
            (std::vector<std::vector<std::string>>{{"Nightly 'x'); DROP TABLE Job; --", "3", "1", "31", "1"}}));
  EXPECT_EQ(db.get_job_by_id(7)->at("JobInfo"), full_save()["JobInfo"]);
  EXPECT_EQ(rows("SELECT TriggerId, TriggerTypeId FROM JobTrigger WHERE JobId = 7 ORDER BY TriggerId"),
            (std::vector<std::vector<std::string>>{{"1", "2"}, {"2", "3"}}));
  const auto schedules =
      rows("SELECT BackupType, Interval, BusinessDays, BeginAt, EndAt, StartDate FROM JobSchedule ORDER BY BackupType");
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(schedules[0].begin(), schedules[0].end() - 1),
            (std::vector<std::string>{"1", "1440", "Monday,Friday", "01:00", "05:30"}));
  EXPECT_EQ(std::vector<std::string>(schedules[1].begin(), schedules[1].end() - 1),
            (std::vector<std::string>{"2", "60", "Monday,Friday", "01:00", "05:30"}));
  // The next start lies on the grid, after now, within one interval.
  const long long full_start = std::stoll(schedules[0][5]);
  EXPECT_GT(full_start, before_ms);
  EXPECT_LE(full_start, before_ms + 1440LL * 60000 + 1000);
  EXPECT_EQ(rows("SELECT DestinationId, DestinationName, DestinationType FROM Destination ORDER BY DestinationId"),
            (std::vector<std::vector<std::string>>{{"501", "Shelf", "1"}, {"502", "Drive", "5"}}));
  EXPECT_EQ(rows("SELECT DestinationId, DestinationConfiguration, Ord FROM JobDestination ORDER BY DestinationId"),
            (std::vector<std::vector<std::string>>{{"501", "<C P=\"/b\"/>", "2"}, {"502", "NULL", "0"}}));
  // Only the drive without a token asks for one.
  const auto token_requests = cloud().requests_to("GetTokenInfo");
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].param("destinationId"), "502");

  // Saved again with one trigger changed and one gone, the differential kind
  // switched off and the folder dropped.
  Json again = full_save();
  again["JobTriggers"].erase(0);
  again["JobTriggers"][0]["TriggerSettings"] = "<T A=\"3\"/>";
  again["ScheduleInfo"] = schedule("<FullBackup Enabled=\"true\" Interval=\"1440\"/><DiffBackup Enabled=\"no\"/>");
  again["Destinations"].erase(0);
  again["JobDestinations"].erase(0);
  cloud().enqueue(Json::array({message(2, 1, again)}));
  ASSERT_EQ(poll_once(), 0);
  EXPECT_EQ(answers().at("2"), success());
  EXPECT_EQ(rows("SELECT TriggerId, TriggerSettings FROM JobTrigger"),
            (std::vector<std::vector<std::string>>{{"2", "<T A=\"3\"/>"}}));
  EXPECT_EQ(rows("SELECT BackupType FROM JobSchedule"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(rows("SELECT DestinationId FROM JobDestination"), (std::vector<std::vector<std::string>>{{"502"}}));
  EXPECT_EQ(rows("SELECT MessageId FROM Job")[0][0], "2");

  // The job description's password never stands in the state file in the clear.
  std::ifstream file(app_dir() + "korvex.db", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
}

TEST_F(JobMessagesTest, AFailedSaveIsAnsweredWithItsCauseAndWritesNothing) {
  struct Case {
    Json change;  // members replaced in the full save (null: removed)
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{{"JobName", nullptr}}, "missing key: JobName"},
      {{{"JobId", "seven"}}, "JobId: invalid literal for a whole number: 'seven'"},
      {{{"ScheduleInfo", schedule("<FullBackup Enabled=\"true\" Interval=\"0\"/>")}},
       "FullBackup: the interval must be a whole number of minutes above 0, not '0'"},
      {{{"ScheduleInfo", schedule("<DiffBackup Enabled=\"true\" Interval=\"-5\"/>")}},
       "DiffBackup: the interval must be a whole number of minutes above 0, not '-5'"},
      {{{"ScheduleInfo", schedule("<LogTranBackup Enabled=\"True\" Interval=\"often\"/>")}},
       "LogTranBackup: the interval must be a whole number of minutes above 0, not 'often'"},
      {{{"ScheduleInfo", schedule("<FullBackup Enabled=\"true\"/>")}},
       "schedule: the element FullBackup has no attribute Interval"},
      {{{"ScheduleInfo", "<Schedule StartAt=\"2026-01-15 02:00\"/>"}},
       "time data '2026-01-15 02:00' does not match format '%m/%d/%Y %H:%M:%S'"},
      {{{"ScheduleInfo", "<!DOCTYPE s [<!ENTITY e \"x\">]><Schedule StartAt=\"&e;\"/>"}},
       "schedule refused: document type declarations are not accepted"},
      {{{"ScheduleInfo", "<Schedule StartAt=\"01/15/2026 02:00:00\">"}}, "schedule is not well-formed XML: "},
      // The destinations fail after the job's rows were written: those go too.
      {{{"Destinations", Json::array({{{"DestinationId", 503}, {"DestinationType", 1}, {"AccessInfo", "<A"}}})}},
       "AccessInfo of destination 503"},
      {{{"JobDestinations", Json::array({{{"DestinationId", 501}, {"Ord", "first"}}})}}, "Ord: "},
  };
  Json batch = Json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    Json data = full_save();
    for (auto it = cases[i].change.begin(); it != cases[i].change.end(); ++it) {
      if (it.value().is_null()) data.erase(it.key());
      else data[it.key()] = it.value();
    }
    batch.push_back(message(static_cast<long long>(100 + i), 1, data));
  }
  cloud().enqueue(batch);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(poll_once(), 0);
  // An interval of 0 must not send the next-start search round for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  const auto got = answers();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = std::to_string(100 + i);
    ASSERT_EQ(got.count(id), 1u) << id;
    const Json answer = Json::parse(got.at(id));
    EXPECT_EQ(answer.at("IsSuccess"), false) << id;
    EXPECT_NE(answer.at("Message").get<std::string>().find(cases[i].answer), std::string::npos)
        << id << ": " << answer.at("Message");
    EXPECT_EQ(answer.at("Message"), answer.at("Error")) << id;
  }
  for (const char* table : {"Job", "JobTrigger", "JobSchedule", "Destination", "JobDestination"}) {
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + table)[0][0], "0") << table;
  }
}

TEST_F(JobMessagesTest, DeleteJobRemovesTheJobItsScheduleLinksAndCredentialsButKeepsDestinations) {
  db.save_job_credential(31, "main", 4);
  db.save_job_credential(32, "other", 4);
  cloud().enqueue(Json::array({message(1, 1, full_save(), 1700000000000),
                               message(2, 2, Json{{"JobId", 7}, {"JobCredentialsId", 31}}, 1700000001000),
                               message(3, 2, Json{{"JobId", nullptr}, {"JobCredentialsId", nullptr}}, 1700000002000),
                               message(4, 2, Json{{"JobId", "7; DELETE FROM Destination"}}, 1700000003000)}));
  ASSERT_EQ(poll_once(), 0);
  const auto got = answers();
  EXPECT_EQ(got.at("1"), success());
  EXPECT_EQ(got.at("2"), success());
  EXPECT_EQ(got.at("3"), success());
  EXPECT_EQ(got.at("4"), failure("JobId: invalid literal for a whole number: '7; DELETE FROM Destination'"));
  for (const char* table : {"Job", "JobSchedule", "JobDestination"}) {
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + table)[0][0], "0") << table;
  }
  EXPECT_EQ(rows("SELECT DestinationId FROM Destination ORDER BY DestinationId"),
            (std::vector<std::vector<std::string>>{{"501"}, {"502"}}));
  EXPECT_EQ(rows("SELECT JobCredentialsId FROM JobCredentials"), (std::vector<std::vector<std::string>>{{"32"}}));
}

class RunJobTest : public JobMessagesTest {
 public:
  void SetUp() override {
    JobMessagesTest::SetUp();
    // Never reached: a maintenance job of shell commands needs no database.
    db.add_connection("mysql", "tcp", "127.0.0.1", 1, "backup", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                      "main db", 31);
    marker = temp_root() + "marker";
    std::filesystem::remove(marker);
  }

  // A maintenance job whose one shell command is `command`.
  static Json maintenance_job(long long id, const std::string& command) {
    return Json{{"JobId", id},
                {"JobName", "Chores"},
                {"JobInfo", "<Job JobType=\"Maintenance\"><JobScripts><ScriptsBefore><E><K ScriptType=\"Shell\"><T><S>" +
                                command + "</S></T></K></E></ScriptsBefore></JobScripts></Job>"},
                {"JobVersion", 1},
                {"IsScheduled", false},
                {"ScheduleInfo", nullptr},
                {"JobCredentialsId", 31}};
  }

  std::string marker;
};

TEST_F(RunJobTest, TheJobRunsInAChildTheBatchWaitsForAndAnswersOnceBeforeItBegins) {
  // The command records its process group: the job's own, not the batch's.
  db.add_job(maintenance_job(7, "sleep 1; cut -d' ' -f5 /proc/$$/stat &gt; " + marker));
  cloud().enqueue(Json::array({message(1, 3, Json{{"JobId", 7}}, 1700000000000),
                               message(2, 1, maintenance_job(8, "true"), 1700000001000)}));
  ASSERT_EQ(poll_once(), 0);
  const std::string job_group = read_file(marker);
  ASSERT_FALSE(job_group.empty());

  // The run's answer, its begin and end, and only then the next message's answer.
  std::vector<std::string> order;
  for (const RecordedRequest& r : cloud().requests()) {
    const std::string endpoint = r.endpoint();
    if (endpoint == "SendMessage") order.push_back("answer " + r.json_body().at("MessageId").dump());
    if (endpoint == "BeginJob" || endpoint == "EndJob") order.push_back(endpoint);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"answer 1", "BeginJob", "EndJob", "answer 2"}));
  EXPECT_EQ(answers().at("1"), success());
  EXPECT_EQ(cloud().requests_to("EndJob")[0].json_body().at("Status"), 1);

  // The run's registry row names its own process with that process's start
  // time; the save's names the batch, without a start time: a cancellation
  // never takes the batch for a job.
  const auto run = registry_row(1);
  const auto save = registry_row(2);
  ASSERT_EQ(run.size(), 2u);
  ASSERT_EQ(save.size(), 2u);
  EXPECT_NE(run[0], save[0]);
  EXPECT_NE(run[1], "NULL");
  EXPECT_EQ(save[1], "NULL");
  EXPECT_EQ(job_group, run[0] + "\n");
}

TEST_F(RunJobTest, AJobThatFailsAfterItsAnswerIsNotAnsweredAgain) {
  Json job = maintenance_job(7, "");
  job["JobInfo"] = "<Job JobType=\"Backup\"><DatabaseBackupInfo><Databases><Database>shop</Database></Databases>"
                   "</DatabaseBackupInfo></Job>";
  db.add_job(job);
  // The job answers once loaded, then fails when its begin is refused.
  cloud().script("BeginJob", {{"failure", "the account is locked"}});
  cloud().enqueue(Json::array({message(1, 3, Json{{"JobId", 7}})}));
  ASSERT_EQ(poll_once(), 0);
  EXPECT_NE(log_text().find("running a job has failed - the account is locked"), std::string::npos);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(answers().at("1"), success());
}

TEST_F(RunJobTest, AJobThatCannotStartIsAnsweredOnceWithTheReason) {
  db.add_job(Map{{"JobId", 8}, {"JobName", "Odd"}, {"JobInfo", "<Job JobType=\"Archive\"/>"}, {"JobCredentialsId", 31}});
  db.add_job(Map{{"JobId", 9}, {"JobName", "Torn"}, {"JobInfo", "<Job JobType="}, {"JobCredentialsId", 31}});
  cloud().enqueue(Json::array({message(1, 3, Json{{"JobId", 99}}, 1700000000000),
                               message(2, 3, Json::object(), 1700000001000),
                               message(3, 3, Json{{"JobId", 8}}, 1700000002000),
                               message(4, 3, Json{{"JobId", 9}}, 1700000003000)}));
  ASSERT_EQ(poll_once(), 0);
  const auto got = answers();
  EXPECT_EQ(got.at("1"), failure("Job with id <99> does not exist. Please, run command with correct job id"));
  EXPECT_EQ(got.at("2"), failure("Failed to run a job. A job id was not passed."));
  EXPECT_EQ(got.at("3"), failure("Failed to run a job. A job type is undefined."));
  EXPECT_NE(Json::parse(got.at("4")).at("Message").get<std::string>().find("job description is not well-formed XML"),
            std::string::npos)
      << got.at("4");
  EXPECT_TRUE(cloud().requests_to("BeginJob").empty());
}

// CANCEL_JOB of a job held in its shell command. Refused by the service:
// nothing is killed and the job runs to its end. Accepted: the job's group is
// killed, the job ends as failed at the service and locally, and its batch
// goes on with the next message.
TEST_F(RunJobTest, ACancelledJobEndsAsFailedAndItsBatchGoesOn) {
  const std::string fifo = temp_root() + "hold";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  db.add_job(maintenance_job(7, "echo $$ &gt; " + marker + "; cat " + fifo));
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    cloud().reset();
    std::filesystem::remove(marker);
    const long long run = refused ? 1 : 11;
    cloud().enqueue(Json::array({message(run, 3, Json{{"JobId", 7}}, 1700000000000),
                                 message(run + 1, 1, maintenance_job(8, "true"), 1700000001000)}));
    if (refused) cloud().script("CancelMessage", {{"failure", "the message has ended"}});
    ChildProcess poll = run_subprocess([] { ServerMessage().pin_remote_server(); });

    // The job's command runs, the backup has its remote id.
    std::vector<std::vector<std::string>> backup;
    ASSERT_TRUE(wait_until(
        [&] {
          backup = rows("SELECT Id, RemoteId FROM Backup WHERE RemoteId IS NOT NULL ORDER BY Id DESC LIMIT 1");
          return !read_file(marker).empty() && !backup.empty() &&
                 rows("SELECT COUNT(*) FROM Backup WHERE EndTime IS NULL")[0][0] == "1";
        },
        std::chrono::seconds(60)));
    const pid_t shell = std::stoi(read_file(marker));
    const long long remote_id = std::stoll(backup[0][1]);
    const pid_t job = std::stoi(registry_row(run).at(0));

    ServerMessage().handle_message(message(
        run + 100, 4, Json{{"BackupId", remote_id}, {"Data", Json{{"MessageId", run}, {"BackupId", remote_id}}.dump()}}));
    EXPECT_EQ(answers().at(std::to_string(run + 100)), success());
    const auto cancels = cloud().requests_to("CancelMessage");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].param("messageId"), std::to_string(run));
    EXPECT_EQ(cancels[0].param("cancelProcess"), "True");
    EXPECT_EQ(cancels[0].param("agentKey"), kAgentKey);

    if (refused) {
      EXPECT_TRUE(process_start_time(shell).has_value());
      EXPECT_NE(log_text().find("job was not canceled - the message has ended"), std::string::npos);
      std::ofstream(fifo) << "go on\n";  // the command ends
    }
    ASSERT_TRUE(poll.join(60.0));
    EXPECT_EQ(poll.exit_code(), 0);
    EXPECT_TRUE(group_members(job).empty());
    const auto ends = cloud().requests_to("EndJob");
    ASSERT_EQ(ends.size(), 1u);
    const Json end = ends[0].json_body();
    EXPECT_EQ(end.at("BackupId"), remote_id);
    EXPECT_EQ(end.at("Status"), refused ? 1 : 3);
    EXPECT_EQ(end.at("IsSuccess"), refused);
    const auto closed = rows("SELECT EndTime IS NOT NULL, IsSuccess FROM Backup WHERE Id = " + backup[0][0]);
    EXPECT_EQ(closed, (std::vector<std::vector<std::string>>{{"1", refused ? "1" : "0"}}));
    EXPECT_EQ(answers().at(std::to_string(run + 1)), success());  // the batch went on
  }
}

}  // namespace
}  // namespace korvex::test
