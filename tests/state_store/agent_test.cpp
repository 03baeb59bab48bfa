// The agent row, the polling parameters and the message-process registry.
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "helper/app_dir.h"
#include "helper/process_identity.h"
#include "state_store/store_fixture.h"

namespace korvex::test {
namespace {

using Agent = StoreTest;

Map tool_paths(const std::string& mysqldump) {
  return Map::array({Map{{"Key", "mysqldump-path"}, {"Value", mysqldump}}, Map{{"Key", "pgdump-path"}, {"Value", ""}}});
}

TEST_F(Agent, EmptyTableReadsAsUnregistered) {
  EXPECT_FALSE(db.get_current_agent().has_value());
  EXPECT_FALSE(db.is_user_no_prompt_option_set_on());
  EXPECT_EQ(error_of([&] { db.get_working_dir(); }), "no agent is registered: the working folder is unknown");
  db.update_agent("k", 1, "n", "a", 1, Map::array(), "/w/");
  db.update_agent_activity("k", 0);
  db.update_agent_utils_path_and_prompt(Map{{"utils_path", Map::array()}, {"no_prompt", true}});
  EXPECT_EQ(count("Agent"), 0);
}

TEST_F(Agent, NewAgentStoresConvertedValuesAndToolPathsAsJsonText) {
  db.add_new_agent("key-1", 42, "pc", "acct", true, tool_paths("/usr/bin/mysqldump\xC3\xA9"), "yes", "2", "10", 3,
                   "/opt/korvex/app/downloads/");
  auto a = db.get_current_agent();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->dump(),
            R"({"AgentKey":"key-1","AgentId":"42","AgentName":"pc","AccountName":"acct","IsActive":1,)"
            R"("UtilsPath":"[{\"Key\": \"mysqldump-path\", \"Value\": \"/usr/bin/mysqldump\\u00e9\"}, )"
            R"({\"Key\": \"pgdump-path\", \"Value\": \"\"}]","NoPrompt":1,"MajorVersion":2,"MinorVersion":10,)"
            R"("PatchVersion":3,"WorkingDir":"/opt/korvex/app/downloads/"})");
  EXPECT_EQ(Map::parse((*a)["UtilsPath"].get<std::string>()), tool_paths("/usr/bin/mysqldump\xC3\xA9"));
  EXPECT_EQ(db.get_working_dir(), "/opt/korvex/app/downloads/");
  EXPECT_TRUE(db.is_user_no_prompt_option_set_on());
}

TEST_F(Agent, NoPromptIsStoredAsItsTruthValue) {
  const Map cases[][2] = {{"x", 1}, {"", 0}, {0, 0}, {false, 0}, {nullptr, 0}, {true, 1}};
  for (const auto& c : cases) {
    db.delete_all_client_records();
    LocalDBProbe(db).execute("DELETE FROM Agent");
    db.add_new_agent("k", 1, "n", "a", 1, Map::array(), c[0], 1, 0, 0, "/w/");
    EXPECT_EQ((*db.get_current_agent())["NoPrompt"], c[1]) << c[0].dump();
  }
}

TEST_F(Agent, UpdatesChangeOnlyTheirColumnsAndKeyedOnesOnlyTheirRow) {
  db.add_new_agent("first", 1, "pc1", "acct", 1, Map::array(), true, 1, 2, 3, "/w1/");
  db.add_new_agent("second", 2, "pc2", "acct", 1, Map::array(), false, 1, 2, 3, "/w2/");
  EXPECT_EQ((*db.get_current_agent())["AgentKey"], "first");  // the first row is the agent

  db.update_agent_activity("second", false);
  db.update_agent_name("second", "renamed");
  db.update_agent_version("4", "5", "6", "second");
  db.update_agent_settings("second", Map{{"utils_path", tool_paths("/m")}, {"no_prompt", true}});
  db.update_agent_settings("nobody", Map{{"utils_path", tool_paths("/x")}, {"no_prompt", false}});
  auto all = rows("SELECT * FROM Agent ORDER BY rowid");
  EXPECT_EQ(all[0]["AgentName"], "pc1");
  EXPECT_EQ(all[0]["IsActive"], 1);
  EXPECT_EQ(all[0]["UtilsPath"], "[]");
  EXPECT_EQ(all[1]["AgentName"], "renamed");
  EXPECT_EQ(all[1]["IsActive"], 0);
  EXPECT_EQ(all[1]["MajorVersion"], 4);
  EXPECT_EQ(all[1]["PatchVersion"], 6);
  EXPECT_EQ(all[1]["NoPrompt"], 1);
  EXPECT_EQ(all[1]["UtilsPath"], R"([{"Key": "mysqldump-path", "Value": "/m"}, {"Key": "pgdump-path", "Value": ""}])");

  // update_agent rewrites every row's identity, not NoPrompt or the version.
  db.update_agent("new", "7", "pc", "acct2", 1, Map::array(), "/w/");
  all = rows("SELECT * FROM Agent ORDER BY rowid");
  for (const Map& r : all) {
    EXPECT_EQ(r["AgentKey"], "new");
    EXPECT_EQ(r["AgentId"], "7");
  }
  EXPECT_EQ(all[0]["NoPrompt"], 1);
  EXPECT_EQ(all[1]["MajorVersion"], 4);

  EXPECT_EQ(error_of([&] { db.update_agent_settings("new", Map{{"no_prompt", true}}); }), "missing key: utils_path");
  EXPECT_EQ(error_of([&] { db.update_agent_utils_path_and_prompt(Map{{"utils_path", Map::array()}}); }), "missing key: no_prompt");
}

TEST_F(Agent, ClearingClientRecordsLeavesAgentSchedulesAndBackups) {
  db.add_new_agent("k", 1, "n", "a", 1, Map::array(), false, 1, 0, 0, "/w/");
  db.add_job(Map{{"JobId", 1}, {"IsScheduled", true}});
  db.add_trigger(Map{{"TriggerId", 1}, {"JobId", 1}, {"TriggerTypeId", 1}, {"TriggerSettings", "<t/>"}});
  db.save_job_schedule(1000, 60, 1, 1, "", nullptr, nullptr);
  db.add_destination(3, "d", 1, nullptr, "<a/>");
  db.add_job_destination(1, 3, nullptr, 0);
  db.add_connection("mysql", "tcp", "h", 3306, "u", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr, "h:3306", 8);
  db.save_job_credential(8, "h:3306", 1);
  db.add_backup(Map::array({1, "FULL", nullptr}));
  db.delete_all_client_records();
  for (const char* gone : {"Job", "Destination", "Connection", "JobCredentials", "JobDestination"})
    EXPECT_EQ(count(gone), 0) << gone;
  for (const char* kept : {"Agent", "JobSchedule", "JobTrigger", "Backup"}) EXPECT_EQ(count(kept), 1) << kept;
  EXPECT_TRUE(db.get_schedule_jobs().empty());  // their job rows are gone
}

// ---- Polling parameters ------------------------------------------------------

TEST_F(Agent, PollingParametersKeepAtMostOneRow) {
  EXPECT_FALSE(db.get_request_params().has_value());
  db.remove_request_params();
  db.save_request_params("2030-01-01 10:00:00", 1500);
  db.save_request_params("2031-01-01 10:00:00", 3000);
  EXPECT_EQ(count("RequestParameters"), 1);
  EXPECT_EQ(db.get_request_params()->dump(), R"({"RequestExpiration":"2031-01-01 10:00:00","RequestInterval":3000})");
  db.remove_request_params();
  EXPECT_FALSE(db.get_request_params().has_value());
  db.save_request_params("2030-01-01 10:00:00", 1500);
  EXPECT_EQ(count("RequestParameters"), 1);
}

// Loading the library hands helper its reader: the poll interval follows the
// stored parameters.
TEST_F(Agent, PollIntervalReadsTheStoredParameters) {
  EXPECT_EQ(get_pin_interval(), 45);
  db.save_request_params("2999-01-01 00:00:00", 1500);
  EXPECT_EQ(get_pin_interval(), 1);
  db.save_request_params("2000-01-01 00:00:00", 5000);
  EXPECT_EQ(get_pin_interval(), 45);
}

// ---- Message-process registry --------------------------------------------------

TEST_F(Agent, RegistryClaimsEachMessageOnce) {
  EXPECT_FALSE(db.does_message_exists(10));
  EXPECT_FALSE(db.get_pid_by_message_id(10).has_value());
  EXPECT_TRUE(db.add_process(10, 4321, 2));
  EXPECT_FALSE(db.add_process(10, 5555, 2));
  EXPECT_FALSE(db.add_process("10", 5555, 2));  // the same id typed as text
  EXPECT_TRUE(db.does_message_exists(10));
  EXPECT_TRUE(db.does_message_exists("10"));
  EXPECT_EQ(db.get_pid_by_message_id(10), "4321");  // a process id reads back as text
  EXPECT_EQ(count("MessageProcess"), 1);

  // A claim without an id, process or type is a failure, not "claimed already".
  const struct {
    Map message_id, pid, message_type;
    const char* text;
  } incomplete[] = {{nullptr, 4321, 2, "NOT NULL constraint failed: MessageProcess.MessageId"},
                    {11, nullptr, 2, "NOT NULL constraint failed: MessageProcess.Pid"},
                    {12, 4321, nullptr, "NOT NULL constraint failed: MessageProcess.MessageType"}};
  for (const auto& c : incomplete)
    EXPECT_EQ(error_of([&] { db.add_process(c.message_id, c.pid, c.message_type); }), c.text);
  EXPECT_EQ(count("MessageProcess"), 1);
}

// The claim records the process's start time, so that a later cancellation
// never takes a reused process id for the recorded process.
TEST_F(Agent, RegistryRecordsTheStartTimeOfALiveProcessOnly) {
  std::fflush(nullptr);
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const Map own_start = *process_start_time(::getpid());
  const struct {
    Map pid;
    Map start_time;
  } cases[] = {{::getpid(), own_start}, {std::to_string(::getpid()), own_start}, {gone, nullptr},
               {"not a process", nullptr}, {0, nullptr}};
  long long message = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid.dump());
    ASSERT_TRUE(db.add_process(++message, c.pid, 1));
    EXPECT_EQ(rows("SELECT PidStartTime FROM MessageProcess WHERE MessageId = ?", Map::array({message}))[0]["PidStartTime"],
              c.start_time);
  }
}

TEST_F(Agent, RegistryParametersFindTheProcessToCancel) {
  db.add_process(10, ::getpid(), 7);
  db.update_process_message_param(99, 57, 3);  // no such message: nothing
  db.update_process_message_param("10", "57", 3.0);
  auto row = db.get_message_process_id_by_param("57", {7});
  ASSERT_TRUE(row.has_value());
  const Map expected{{"Pid", std::to_string(::getpid())}, {"MessageId", 10}, {"MessageType", 7},
                     {"MessageParam", 57}, {"BackupObjectId", 3}, {"PidStartTime", *process_start_time(::getpid())}};
  EXPECT_EQ(*row, expected);
  EXPECT_EQ(db.get_message_process_by_message_id("10", {5, 7}), expected);
  EXPECT_FALSE(db.get_message_process_id_by_param(58, {7}).has_value());
  EXPECT_EQ(error_of([&] { db.update_process_message_param(10, nullptr, 3); }), "not a whole number: null");
  EXPECT_EQ(error_of([&] { db.get_message_process_id_by_param(nullptr, {7}); }), "not a whole number: null");
  EXPECT_EQ(error_of([&] { db.get_message_process_id_by_param("abc", {7}); }),
            "invalid literal for a whole number: 'abc'");
  EXPECT_EQ(error_of([&] { db.get_message_process_by_message_id("1x", {7}); }),
            "invalid literal for a whole number: '1x'");

  // Only rows of the asked message types: a restore id equal to a download
  // id never finds the download's row, nor a message id another kind's.
  EXPECT_FALSE(db.get_message_process_id_by_param(57, {8, 9}).has_value());
  EXPECT_FALSE(db.get_message_process_id_by_param(57, {}).has_value());
  EXPECT_FALSE(db.get_message_process_by_message_id(10, {3}).has_value());
  LocalDBProbe(db).execute("INSERT INTO MessageProcess (Pid, MessageId, MessageType, MessageParam, BackupObjectId) "
                           "VALUES ('77', 13, 8, 57, 5)");
  EXPECT_EQ(db.get_message_process_id_by_param(57, {8})->at("Pid"), "77");
  EXPECT_EQ(db.get_message_process_id_by_param(57, {7, 8})->at("Pid"), std::to_string(::getpid()));  // the first

  // A row without an object still names a process to stop; a row without a
  // process names nothing.
  LocalDBProbe(db).execute("INSERT INTO MessageProcess (Pid, MessageId, MessageType, MessageParam) VALUES ('9', 11, 7, 60)");
  LocalDBProbe(db).execute("INSERT INTO MessageProcess (Pid, MessageId, MessageType, MessageParam, BackupObjectId) "
                           "VALUES ('', 12, 7, 61, 4)");
  row = db.get_message_process_id_by_param(60, {7});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->at("Pid"), "9");
  EXPECT_TRUE(row->at("BackupObjectId").is_null());
  EXPECT_FALSE(db.get_message_process_id_by_param(61, {7}).has_value());
  EXPECT_FALSE(db.get_message_process_by_message_id(12, {7}).has_value());
  EXPECT_FALSE(db.get_pid_by_message_id(12).has_value());
}

// Two processes race for the same message ids: each id is won exactly once.
TEST_F(Agent, TwoProcessesClaimingOneMessageIdExactlyOneWins) {
  constexpr int kIds = 150;
  int out[2][2];
  pid_t children[2];
  std::fflush(nullptr);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(::pipe(out[c]), 0);
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      LocalDB mine;
      std::string won;
      for (int id = 1; id <= kIds; ++id) won += mine.add_process(id, ::getpid(), 1) ? '1' : '0';
      (void)!::write(out[c][1], won.data(), won.size());
      ::_exit(0);
    }
    ::close(out[c][1]);
  }
  std::string won[2];
  for (int c = 0; c < 2; ++c) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[c][0], buf, sizeof buf)) > 0) won[c].append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(children[c], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(won[0].size(), static_cast<size_t>(kIds));
  ASSERT_EQ(won[1].size(), static_cast<size_t>(kIds));
  for (int id = 0; id < kIds; ++id) {
    EXPECT_NE(won[0][id], won[1][id]) << "message " << id + 1;
    const pid_t winner = won[0][id] == '1' ? children[0] : children[1];
    EXPECT_EQ(db.get_pid_by_message_id(id + 1), std::to_string(winner));
  }
  EXPECT_EQ(count("MessageProcess"), kIds);
}

}  // namespace
}  // namespace korvex::test
