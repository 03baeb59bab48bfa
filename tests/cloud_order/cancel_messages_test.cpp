// The cancellation handlers against registry rows that name real processes:
// which processes may never be signalled, the rows that name nothing to
// stop, malformed cancel messages, and CANCEL_PROCESS. The cancellations of
// running restores, downloads and jobs are tested with those handlers.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cloud_order/server_message_fixture.h"
#include "helper/host_support.h"
#include "helper/process_identity.h"

namespace korvex::test {
namespace {

constexpr const char* kSuccess = R"({"IsSuccess": true, "Message": "", "Error": null})";

std::string failure(const std::string& text) {
  return R"({"IsSuccess": false, "Message": ")" + text + R"(", "Error": ")" + text + R"("})";
}

class CancelTest : public ServerMessageTest {
 protected:
  void SetUp() override {
    ServerMessageTest::SetUp();
    clear_log();
  }

  // A registry row as the dispatcher and a restore or download write it.
  static void record(long long message_id, long long type, const Json& pid, const Json& start_time,
                     const Json& param, const Json& object_id = 900) {
    execute("INSERT INTO MessageProcess (MessageId, Pid, MessageType, PidStartTime, MessageParam, BackupObjectId) "
            "VALUES (" + std::to_string(message_id) + ", '" + pid.dump() + "', " + std::to_string(type) + ", " +
            start_time.dump() + ", " + param.dump() + ", " + object_id.dump() + ")");
  }

  // Whether the log holds a record of `level` whose message starts with `text`.
  static bool logged(const std::string& level, const std::string& text) {
    for (const LogRecord& r : log_records(log_text())) {
      if (r.level == level && r.message.starts_with(text)) return true;
    }
    return false;
  }

  // The web calls other than the answers.
  static std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : cloud().requests()) {
      if (r.endpoint() != "SendMessage") out.push_back(r.endpoint());
    }
    return out;
  }
};

// An agent process that leads its own group, with a second member in it.
AgentCopy group_leader() {
  return AgentCopy("korvex", [] {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  });
}

// Each row names a live process that the cancellation must leave alone, or
// belongs to another kind of message: the cancel is answered, nothing is
// signalled, no end is reported, and the log says why.
TEST_F(CancelTest, NoProcessButTheRecordedLeaderOfTheRightKindIsEverSignalled) {
  AgentCopy agent = group_leader();
  AgentCopy in_our_group("korvex");  // an agent process in the test's own group
  Child stranger("/bin/sleep", {"sleep", "600"});
  const unsigned long long agent_start = *process_start_time(agent.pid());
  const std::string a = std::to_string(agent.pid());
  const std::string o = std::to_string(in_our_group.pid());
  const std::string s = std::to_string(stranger.pid());
  struct Case {
    const char* what;
    long long cancel_type;  // 2002 (restore) or 1502 (download)
    long long row_type;
    Json pid;
    Json start_time;
    std::string reason;  // in the log
  };
  const std::vector<Case> cases = {
      {"a recycled id: another agent process", 2002, 2001, agent.pid(), agent_start + 1,
       "process " + a + " is not the recorded process"},
      {"a download's row for a restore id", 2002, 1501, agent.pid(), agent_start,
       "a restore was not canceled. there is no process for the restore id 701"},
      {"a restore's row for a download id", 1502, 2001, agent.pid(), agent_start,
       "a download was not canceled. there is no process for the download id 702"},
      {"a job's row for a download id", 1502, 3, agent.pid(), agent_start,
       "a download was not canceled. there is no process for the download id 703"},
      {"pid 1", 2002, 2001, 1, *process_start_time(1), "'1' is no process id of the agent"},
      {"pid 0", 1502, 1501, 0, 0, "'0' is no process id of the agent"},
      {"a negative pid", 2002, 2001, -agent.pid(), agent_start, "'-" + a + "' is no process id of the agent"},
      {"a program other than the agent", 1502, 1503, stranger.pid(), *process_start_time(stranger.pid()),
       "process " + s + " is not a process of the agent"},
      {"an agent process that leads no group", 2002, 2001, in_our_group.pid(),
       *process_start_time(in_our_group.pid()), "process " + o + " does not lead a process group"},
      {"no start time recorded", 1502, 1501, agent.pid(), nullptr, "process " + a + " has no recorded start time"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    cloud().reset();
    const long long id = 700 + static_cast<long long>(i);
    record(600 + static_cast<long long>(i), c.row_type, c.pid, c.start_time, id);
    const char* key = c.cancel_type == 2002 ? "RestoreId" : "DownloadId";
    ServerMessage().handle_message(fetched(800 + static_cast<long long>(i), c.cancel_type, {{key, id}}));
    EXPECT_EQ(answers().at(std::to_string(800 + i)), kSuccess);
    EXPECT_TRUE(reports().empty());
    EXPECT_NE(log_text().find(c.reason), std::string::npos) << log_text();
  }
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(group_members(agent.pid()).size(), 2u);
  EXPECT_TRUE(in_our_group.running());
  EXPECT_TRUE(stranger.running());
}

// A row without an object: the group is killed and no end is reported. A
// process that has ended, or a cancel that comes before the restore recorded
// its id: nothing is killed, no end is reported.
TEST_F(CancelTest, OnlyAKilledProcessWithAnObjectGetsAnEndReport) {
  AgentCopy target = group_leader();
  record(610, 1503, target.pid(), *process_start_time(target.pid()), 710, nullptr);
  ServerMessage().handle_message(fetched(810, 1502, {{"DownloadId", 710}}));
  EXPECT_EQ(target.wait_end(), SIGKILL);
  EXPECT_TRUE(group_members(target.pid()).empty());
  EXPECT_EQ(answers().at("810"), kSuccess);
  EXPECT_TRUE(reports().empty());

  // The same row again: the process has ended.
  clear_log();
  ServerMessage().handle_message(fetched(811, 1502, {{"DownloadId", 710}}));
  EXPECT_NE(log_text().find("process group " + std::to_string(target.pid()) + " was not stopped. error: process " +
                            std::to_string(target.pid()) + " has already ended"),
            std::string::npos)
      << log_text();

  // A restore that has not recorded its RestoreId yet.
  AgentCopy early = group_leader();
  execute("INSERT INTO MessageProcess (MessageId, Pid, MessageType, PidStartTime) VALUES (612, '" +
          std::to_string(early.pid()) + "', 2001, " + std::to_string(*process_start_time(early.pid())) + ")");
  ServerMessage().handle_message(fetched(812, 2002, {{"RestoreId", 712}}));
  EXPECT_EQ(answers().at("812"), kSuccess);
  EXPECT_TRUE(early.running());
  EXPECT_TRUE(reports().empty());
  EXPECT_NE(log_text().find("a restore was not canceled. there is no process for the restore id 712"),
            std::string::npos);
}

// Without an agent row no cancellation kills or reports anything (nor can it
// answer).
TEST_F(CancelTest, WithoutAnAgentNothingIsKilled) {
  AgentCopy target = group_leader();
  const unsigned long long start = *process_start_time(target.pid());
  record(620, 2001, target.pid(), start, 720);
  record(621, 1501, target.pid(), start, 721);
  execute("INSERT INTO Backup (JobId, BackupType, StartTime, RemoteId) VALUES (5, 'F', '2026-01-01 00:00:00', 722)");
  execute("DELETE FROM Agent");
  ServerMessage().handle_message(fetched(820, 2002, {{"RestoreId", 720}}));
  ServerMessage().handle_message(fetched(821, 1502, {{"DownloadId", 721}}));
  ServerMessage().handle_message(
      fetched(822, 4, {{"BackupId", 722}, {"Data", Json{{"MessageId", 620}, {"BackupId", 722}}.dump()}}));
  EXPECT_TRUE(target.running());
  EXPECT_TRUE(cloud().requests().empty());
  const std::string log = log_text();
  for (const char* line : {"a restore was not canceled. an agent is not exists",
                           "downloading a backup has failed. an agent is not exists",
                           "job was not canceled. there is no an agent"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// Malformed cancel messages end their handler at the step that reads the
// bad value: nothing is killed or reported. The restore cancellation reads
// its id before it answers, so the dispatcher answers its failure; the others
// have answered by then. CANCEL_PROCESS only answers.
TEST_F(CancelTest, MalformedCancelsKillNothingAndCancelProcessOnlyAnswers) {
  AgentCopy target = group_leader();
  const unsigned long long start = *process_start_time(target.pid());
  record(630, 2001, target.pid(), start, 730);
  record(631, 1501, target.pid(), start, 730);
  record(632, 3, target.pid(), start, nullptr, nullptr);
  execute("INSERT INTO Backup (JobId, BackupType, StartTime, RemoteId) VALUES (5, 'F', '2026-01-01 00:00:00', 733)");
  const Json inner = {{"MessageId", 632}, {"BackupId", 733}};
  struct Case {
    const char* what;
    long long type;
    Json data;
    std::string answer;
    std::string error;  // logged
  };
  const std::vector<Case> cases = {
      {"no RestoreId", 2002, {{"Restore", 730}}, failure("missing key: RestoreId"), "missing key: RestoreId"},
      {"a RestoreId that is no number", 2002, {{"RestoreId", "730; DROP TABLE Agent"}},
       failure("invalid literal for a whole number: '730; DROP TABLE Agent'"),
       "invalid literal for a whole number: '730; DROP TABLE Agent'"},
      {"no DownloadId", 1502, Json::object(), kSuccess, "missing key: DownloadId"},
      {"a DownloadId that is no number", 1502, {{"DownloadId", "x"}}, kSuccess,
       "invalid literal for a whole number: 'x'"},
      {"no BackupId", 4, {{"Data", inner.dump()}}, kSuccess, "missing key: BackupId"},
      {"no Data", 4, {{"BackupId", 733}}, kSuccess, "missing key: Data"},
      {"a Data that is not JSON", 4, {{"BackupId", 733}, {"Data", "{\"MessageId\": 632"}}, kSuccess,
       "the Data of a job cancellation is not valid JSON"},
      {"a Data that is no object", 4, {{"BackupId", 733}, {"Data", "[632]"}}, kSuccess,
       "the Data of a job cancellation is not a JSON object"},
      {"no inner MessageId", 4, {{"BackupId", 733}, {"Data", Json{{"BackupId", 733}}.dump()}}, kSuccess,
       "missing key: MessageId"},
      {"no inner BackupId", 4, {{"BackupId", 733}, {"Data", Json{{"MessageId", 632}}.dump()}}, kSuccess,
       "missing key: BackupId"},
      {"CANCEL_PROCESS", 11001, {{"Anything", 1}}, kSuccess, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    cloud().reset();
    clear_log();
    const long long id = 830 + static_cast<long long>(i);
    ServerMessage().handle_message(fetched(id, c.type, c.data));
    EXPECT_EQ(answers().at(std::to_string(id)), c.answer);
    EXPECT_TRUE(reports().empty());
    const std::string log = log_text();
    if (!c.error.empty()) {
      EXPECT_TRUE(logged("ERROR", c.error)) << log;
    } else {
      EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(target.running());
  EXPECT_EQ(group_members(target.pid()).size(), 2u);
}

}  // namespace
}  // namespace korvex::test
