// Jobs, triggers, schedules, destinations and job-destination links.
#include <regex>

#include "state_store/store_fixture.h"

namespace korvex::test {
namespace {

using Jobs = StoreTest;
using Destinations = StoreTest;

const std::regex kDateTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?)");

TEST_F(Jobs, SavingAJobInsertsThenUpdatesTheSameRow) {
  db.add_job(Map{{"JobId", 7}});
  auto job = db.get_job_by_id(7);
  ASSERT_TRUE(job.has_value());
  std::vector<std::string> keys;
  for (auto it = job->begin(); it != job->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"JobId", "JobName", "JobInfo", "JobVersion", "IsScheduled",
                                            "ScheduleInfo", "LastRunAt", "JobCredentialsId", "JobGlobalId",
                                            "LastModifiedAt", "CreatedAt", "Oid", "ServiceVersion", "MessageId"}));
  EXPECT_EQ((*job)["IsScheduled"], 0);
  EXPECT_EQ((*job)["JobGlobalId"], 0);
  EXPECT_TRUE((*job)["JobName"].is_null());
  EXPECT_TRUE((*job)["MessageId"].is_null());
  EXPECT_TRUE(std::regex_match((*job)["CreatedAt"].get<std::string>(), kDateTime));

  db.add_job(Map{{"JobId", 7}, {"JobName", "nightly"}, {"JobInfo", "<Job/>"}, {"IsScheduled", true},
                 {"JobCredentialsId", 12}, {"MessageId", 555}});
  EXPECT_EQ(count("Job"), 1);
  job = db.get_job_by_id("7");  // typed on the console
  EXPECT_EQ((*job)["JobName"], "nightly");
  EXPECT_EQ((*job)["IsScheduled"], 1);
  EXPECT_EQ((*job)["MessageId"], 555);

  EXPECT_EQ(error_of([&] { db.add_job(Map{{"JobName", "no id"}}); }), "missing key: JobId");
  EXPECT_EQ(error_of([&] { db.add_job(Map{{"JobId", 8}, {"IsScheduled", nullptr}}); }), "NOT NULL constraint failed: Job.IsScheduled");
  EXPECT_FALSE(db.get_job_by_id(8).has_value());
}

TEST_F(Jobs, ListsAreNoneWhenEmpty) {
  EXPECT_FALSE(db.get_list_of_jobs().has_value());
  EXPECT_FALSE(db.get_jobs_by_credentials_id(3).has_value());
  EXPECT_TRUE(db.get_triggers_by_job_id(1).empty());
  EXPECT_TRUE(db.get_schedule_jobs().empty());
  db.add_job(Map{{"JobId", 1}, {"JobCredentialsId", 3}});
  db.add_job(Map{{"JobId", 2}, {"JobCredentialsId", 3}});
  db.add_job(Map{{"JobId", 3}, {"JobCredentialsId", 4}});
  EXPECT_EQ(db.get_list_of_jobs()->size(), 3u);
  EXPECT_EQ(db.get_jobs_by_credentials_id(3)->size(), 2u);
  db.delete_jobs();
  EXPECT_FALSE(db.get_list_of_jobs().has_value());
}

TEST_F(Jobs, TriggersAreReplacedNeverDuplicated) {
  const Map t1{{"TriggerId", "11"}, {"JobId", 1}, {"TriggerTypeId", 2}, {"TriggerSettings", "<a/>"}};
  db.add_trigger(t1);
  db.add_trigger(Map{{"TriggerId", 11}, {"JobId", 1}, {"TriggerTypeId", 2}, {"TriggerSettings", "<b/>"}});
  db.add_trigger(Map{{"TriggerId", 12}, {"JobId", 1}, {"TriggerTypeId", 2}, {"TriggerSettings", "<c/>"}});
  db.add_trigger(Map{{"TriggerId", 11}, {"JobId", 2}, {"TriggerTypeId", 2}, {"TriggerSettings", "<d/>"}});
  auto triggers = db.get_triggers_by_job_id(1);
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[0]["TriggerId"], 11);  // the numeral is stored as an integer
  EXPECT_EQ(triggers[0]["TriggerSettings"], "<b/>");
  EXPECT_EQ(triggers[1]["TriggerSettings"], "<c/>");

  Map missing = t1;
  missing.erase("TriggerSettings");
  EXPECT_EQ(error_of([&] { db.add_trigger(missing); }), "missing key: TriggerSettings");
  Map bad = t1;
  bad["TriggerTypeId"] = "two";
  EXPECT_EQ(error_of([&] { db.add_trigger(bad); }), "invalid literal for a whole number: 'two'");

  db.remove_job_triggers(1);  // a job saved again starts from none
  EXPECT_TRUE(db.get_triggers_by_job_id(1).empty());
  EXPECT_EQ(db.get_triggers_by_job_id(2).size(), 1u);
  db.add_job(Map{{"JobId", 2}});
  db.delete_job(2);
  EXPECT_TRUE(db.get_triggers_by_job_id(2).empty());
}

TEST_F(Jobs, SchedulesOnePerJobAndTypeListedFullFirst) {
  db.add_job(Map{{"JobId", 7}, {"MessageId", 70}});
  db.save_job_schedule(3000, 30, 3, 7, "Monday", "08:00", "18:00");
  db.save_job_schedule(2000, 60, 2, 7, "", nullptr, nullptr);
  db.save_job_schedule("1000", 60, 1, 7, "", nullptr, nullptr);
  db.save_job_schedule(1500, 90, 1, 7, "Friday", nullptr, nullptr);  // replaces type 1
  db.save_job_schedule(1, 1, 1, 99, "", nullptr, nullptr);              // no job row: not listed
  EXPECT_EQ(error_of([&] { db.save_job_schedule("soon", 1, 1, 7, "", nullptr, nullptr); }), "invalid literal for a whole number: 'soon'");

  auto list = db.get_schedule_jobs();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].dump(),
            Map({{"BusinessDays", "Friday"}, {"StartDate", "1500"}, {"Interval", "90"}, {"BackupType", 1},
                 {"Id", list[0]["Id"]}, {"EndDate", nullptr}, {"JobId", 7}, {"MessageId", 70}, {"BeginAt", nullptr},
                 {"EndAt", nullptr}})
                .dump());
  EXPECT_EQ(list[1]["BackupType"], 2);
  EXPECT_EQ(list[2]["BeginAt"], "08:00");

  db.update_job_start_date_schedule(9000, 7, 2);
  db.update_job_start_date_schedule(9000, 7, 5);  // no such row: nothing
  EXPECT_EQ(db.get_schedule_jobs()[1]["StartDate"], "9000");

  db.delete_job(7);  // the schedule rows stay until removed
  EXPECT_EQ(count("JobSchedule"), 4);
  db.remove_job_schedule(7);
  EXPECT_EQ(count("JobSchedule"), 1);
}

TEST_F(Destinations, SavingInsertsThenUpdatesKeepingTheToken) {
  db.add_destination("5", "disk", 1, "<s/>", "<a/>");
  auto d = db.get_destination_by_id(5);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->dump(),
            R"({"DestinationId":5,"DestinationType":1,"DestinationName":"disk","DestinationSettings":"<s/>",)"
            R"("AccessInfo":"<a/>","DestinationVersion":null,"DestinationGlobalId":0,"LastModifiedAt":null,)"
            R"("AccessTokenInfo":null,"Oid":null})");
  db.update_destination_access_token_info(R"({"AccessToken": "t"})", 5);
  db.update_destination_access_token_info("x", 404);
  db.add_destination(5, nullptr, "2", nullptr, "<b/>");
  d = db.get_destination_by_id(5);
  EXPECT_EQ((*d)["DestinationType"], 2);
  EXPECT_TRUE((*d)["DestinationName"].is_null());
  EXPECT_EQ((*d)["AccessTokenInfo"], R"({"AccessToken": "t"})");
  EXPECT_EQ(*db.get_destination_access_token_info(5), *d);
  EXPECT_EQ(count("Destination"), 1);

  EXPECT_EQ(error_of([&] { db.add_destination(6, "x", nullptr, nullptr, "<a/>"); }), "not a whole number: null");
  EXPECT_FALSE(db.get_destination_by_id(6).has_value());
}

// Job descriptions and access data hold passwords: the file holds them in the
// stored-password form, and readers get them back as they were received.
TEST_F(Destinations, SecretColumnsAreEncryptedInTheFileAndReadAsReceived) {
  const std::string job_info = "<Job><Password>p\xC3\xA4ss w0rd</Password></Job>";
  const std::string access_info = "<Access Key=\"account-key\"/>";
  db.add_job(Map{{"JobId", 1}, {"JobInfo", job_info}});
  db.add_destination(5, "disk", 1, nullptr, access_info);
  for (const Map& r : rows("SELECT JobInfo AS Secret FROM Job UNION ALL SELECT AccessInfo FROM Destination")) {
    const std::string stored = r["Secret"];
    EXPECT_EQ(stored.rfind("{\"nonce\": \"", 0), 0u) << stored;
    EXPECT_EQ(stored.find("Password"), std::string::npos);
    EXPECT_EQ(stored.find("account-key"), std::string::npos);
  }
  EXPECT_EQ((*db.get_job_by_id(1))["JobInfo"], job_info);
  EXPECT_EQ((*db.get_destination_by_id(5))["AccessInfo"], access_info);

  // Only text or none is stored there.
  EXPECT_EQ(error_of([&] { db.add_job(Map{{"JobId", 2}, {"JobInfo", 5}}); }), "JobInfo must be text to be stored");
  EXPECT_EQ(error_of([&] { db.add_destination(6, "disk", 1, nullptr, Map::object()); }),
            "AccessInfo must be text to be stored");
  EXPECT_FALSE(db.get_job_by_id(2).has_value());
  EXPECT_FALSE(db.get_destination_by_id(6).has_value());
}

TEST_F(Destinations, LinksJoinAsDestinationRecords) {
  db.add_destination(5, "disk", 1, "<s/>", "<a/>");
  db.add_destination(6, "ftp", 3, "<s/>", "<a/>");
  db.add_job_destination(1, 5, "<c/>", 0);
  db.add_job_destination("1", "6", nullptr, "1");
  db.add_job_destination(1, 7, nullptr, 2);  // no destination row: stored, not joined
  const auto first_save = (*db.get_job_destination_by_job_and_destination_id(1, 5))["LastModifiedAt"];
  db.add_job_destination(1, 5, "<c2/>", 3);
  EXPECT_EQ(error_of([&] { db.add_job_destination(1, 6, nullptr, nullptr); }), "not a whole number: null");
  EXPECT_EQ(count("JobDestination"), 3);

  auto link = db.get_job_destination_by_job_and_destination_id(1, 5);
  EXPECT_EQ((*link)["DestinationConfiguration"], "<c2/>");
  EXPECT_EQ((*link)["Ord"], 3);
  EXPECT_TRUE(std::regex_match((*link)["LastModifiedAt"].get<std::string>(), kDateTime));
  EXPECT_GE((*link)["LastModifiedAt"].get<std::string>(), first_save.get<std::string>());

  auto records = db.get_job_destinations(1);
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = records[0].begin(); it != records[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"DestinationId", "DestinationType", "DestinationName",
                                            "DestinationSettings", "AccessInfo", "DestinationVersion",
                                            "DestinationGlobalId", "LastModifiedAt", "AccessTokenInfo", "Oid",
                                            "JobId", "DestinationConfiguration", "Ord"}));
  for (const Map& r : records)
    EXPECT_EQ(r["LastModifiedAt"], (*db.get_job_destination_by_job_and_destination_id(1, r["DestinationId"]))["LastModifiedAt"]);
  auto ids = db.get_destinations_id(1);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<long long>{5, 6}));
  EXPECT_TRUE(db.get_job_destinations(2).empty());
  EXPECT_TRUE(db.get_destinations_id(2).empty());
}

TEST_F(Destinations, DroppingADestinationFromOneJobKeepsOtherJobsLinks) {
  db.add_destination(5, "shared", 1, nullptr, "<a/>");
  db.add_destination(6, "own", 1, nullptr, "<a/>");
  db.add_job_destination(1, 5, nullptr, 0);
  db.add_job_destination(2, 5, nullptr, 0);
  db.add_job_destination(1, 6, nullptr, 1);

  db.delete_job_destination(1, 5);  // job 2 still uses it
  EXPECT_FALSE(db.get_job_destination_by_job_and_destination_id(1, 5).has_value());
  EXPECT_TRUE(db.get_job_destination_by_job_and_destination_id(2, 5).has_value());
  EXPECT_TRUE(db.get_destination_by_id(5).has_value());
  db.delete_job_destination("1", "6");  // nobody else: the row goes too
  EXPECT_FALSE(db.get_destination_by_id(6).has_value());

  // The plain deletions remove what they name and nothing else.
  db.remove_job_destination(2);
  EXPECT_TRUE(db.get_destination_by_id(5).has_value());
  db.add_job_destination(3, 5, nullptr, 0);
  db.delete_destination_by_id(5);
  EXPECT_TRUE(db.get_job_destinations(3).empty());
  EXPECT_TRUE(db.get_job_destination_by_job_and_destination_id(3, 5).has_value());
  db.delete_job_destination_by_destination_id(5);
  EXPECT_EQ(count("JobDestination"), 0);
}

}  // namespace
}  // namespace korvex::test
