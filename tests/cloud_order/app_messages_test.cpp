// The messages about the agent itself, end to end through the dispatcher:
// the logging switches, the upgrade request, the temp-folder check and the
// log upload.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cloud_order/server_message_fixture.h"

namespace korvex::test {
namespace {

const std::string kSuccess = R"({"IsSuccess": true, "Message": "", "Error": null})";

std::string failure(const std::string& text) { return default_json_text(failure_reply(text)); }

class AppMessagesTest : public ServerMessageTest {
 protected:
  static Json message(long long id, int type, const Json& data) {
    return {{"MessageId", id}, {"MessageType", type}, {"Data", data}};
  }
  // Sends one message through a poll step.
  static void handle(const Json& m) {
    cloud().enqueue(m);
    ASSERT_EQ(poll_once(), 0);
  }
  static std::vector<std::string> settings_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(app_dir() + "dynamic_settings.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static size_t info_records() {
    size_t n = 0;
    for (const LogRecord& r : log_records(log_text())) n += r.level == "INFO";
    return n;
  }
};

TEST_F(AppMessagesTest, LoggingSwitchesSetTheLevelOfEveryLaterLogger) {
  write_file(app_dir() + "dynamic_settings.txt", "is_logging_activated=False\nis_dev_mode=False\n");
  handle(message(11, 14001, {{"Anything", 1}}));
  EXPECT_EQ(settings_lines(), (std::vector<std::string>{"is_dev_mode=False", "is_logging_activated=True"}));
  clear_log();
  handle(message(12, 202, {{"Path", "/nowhere"}}));
  EXPECT_THAT(log_messages(log_text()), ::testing::Contains("try to check a temp folder"));

  handle(message(13, 14002, Json::object()));
  EXPECT_EQ(settings_lines(), (std::vector<std::string>{"is_dev_mode=False", "is_logging_activated=False"}));
  clear_log();
  handle(message(14, 202, {{"Path", "/nowhere"}}));
  EXPECT_EQ(info_records(), 0u) << log_text();

  // Only the temp-folder checks were answered.
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{{"12", kSuccess}, {"14", kSuccess}}));
}

TEST_F(AppMessagesTest, TheTempFolderCheckAnswersSuccessForAnyPathAndNothingWithout) {
  for (const Json& path : {Json("/no/such/folder"), Json(""), Json(temp_root()), Json(nullptr)}) {
    handle(message(21 + static_cast<long long>(answers().size()), 202, {{"Path", path}}));
  }
  handle(message(30, 202, {{"Folder", "/tmp"}}));
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{
                           {"21", kSuccess}, {"22", kSuccess}, {"23", kSuccess}, {"24", kSuccess}}));
  EXPECT_EQ(error_records("missing key: Path"), 2u);  // the handler's wrapper and the dispatcher
}

TEST_F(AppMessagesTest, UpgradeAsksForTheUpdateStatusOnceAndAnswersNothing) {
  const std::string path = std::string(TEST_SUPPORT_DIR) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);  // the package tool's stand-in
  ::setenv("DPKG_QUERY_VERSION", "1.9.5", 1);
  ::setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  handle(message(31, 1050, {{"Data", R"({"WaitForJobs": false, "WaitForSilentMode": false})"}}));
  const auto checks = cloud().requests_to("CheckUpdateStatus2");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].json_body(), (Json{{"Mode", 1}}));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("try to search app updates. mode - 1"));

  handle(message(32, 1050, Json::object()));  // no Data: no check
  EXPECT_EQ(cloud().requests_to("CheckUpdateStatus2").size(), 1u);
  EXPECT_EQ(error_records("missing key: Data"), 2u);
  EXPECT_TRUE(answers().empty());
}

// ---- Log upload -------------------------------------------------------------

class LogUploadTest : public AppMessagesTest {
 protected:
  void SetUp() override {
    AppMessagesTest::SetUp();
    // Logging off: the log holds exactly what the test wrote.
    write_file(app_dir() + "dynamic_settings.txt", "is_dev_mode=False\nis_logging_activated=False\n");
  }
  static Json upload(long long id) { return message(id, 14003, Json::object()); }
};

TEST_F(LogUploadTest, TheLogTravelsWholeUnderAFreshSessionEachTime) {
  write_file(log_path(), "WARNING - one\nbad \xff byte\nlast line without end");
  handle(upload(41));
  handle(upload(42));
  const auto sent = cloud().requests_to("UploadLogChunk");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].param("agentKey"), kAgentKey);
  const Json body = sent[0].json_body();
  EXPECT_TRUE(std::regex_match(body["SessionId"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(body["FileName"], "korvex.log");
  EXPECT_EQ(body["FileStream"], (Json{"WARNING - one\n", "bad \xef\xbf\xbd byte\n", "last line without end"}));
  EXPECT_NE(sent[1].json_body()["SessionId"], body["SessionId"]);
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{{"41", kSuccess}, {"42", kSuccess}}));

  write_file(log_path(), "");
  handle(upload(43));
  EXPECT_EQ(cloud().requests_to("UploadLogChunk").at(2).json_body()["FileStream"], Json::array());
  EXPECT_EQ(answers().at("43"), kSuccess);
}

TEST_F(LogUploadTest, ARefusedOrFailedUploadAnswersFalse) {
  write_file(log_path(), "line\n");
  struct Case {
    long long id;
    Json reply;
    std::string message;  // "" : the web client's own text, checked by its start
  };
  const std::vector<Case> cases = {
      {51, {{"failure", "agent unknown"}}, "agent unknown"},
      {52, {{"status", 500}, {"body", "boom"}}, ""},
      {53, {{"close", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    cloud().script("UploadLogChunk", c.reply);
    handle(upload(c.id));
    const Json answer = Json::parse(answers().at(std::to_string(c.id)));
    EXPECT_EQ(answer["IsSuccess"], false);
    EXPECT_EQ(answer["Message"], answer["Error"]);
    if (c.message.empty()) {
      EXPECT_THAT(answer["Message"].get<std::string>(),
                  ::testing::StartsWith("request to a remote server occurred with error: "));
    } else {
      EXPECT_EQ(answer["Message"], c.message);
    }
  }
}

TEST_F(LogUploadTest, ALogOfHundredsOfMegabytesKeepsTheHandlersMemoryFlat) {
  constexpr int kLines = 2'500'000;
  const std::string line = "WARNING - 2024-01-01 00:00:00,000 - job.py - 42 - a line of eighty bytes, more or less\n";
  {
    std::ofstream out(log_path(), std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kLines; ++i) out << line;
  }
  cloud().set_body_limit(4096);
  const Map request = {{"MessageId", 71}, {"MessageType", 14003}, {"CreatedDateUtc", "/Date(1)/"}};
  const long long peak = peak_rss_of([&] { ServerMessage().upload_logs(request); });
  ASSERT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine keeps freed buffers resident
  EXPECT_LT(peak, 64LL << 20) << "peak resident memory " << peak << " bytes";
#endif

  const auto sent = cloud().requests_to("UploadLogChunk");
  ASSERT_EQ(sent.size(), 1u);
  // Each line travels as its JSON string (quotes, "\n" escaped) and a comma between lines.
  const std::string head = R"({"SessionId":")" + std::string(32, 'x') + R"(","FileName":"korvex.log","FileStream":[)";
  const long long element = static_cast<long long>(line.size()) + 4;
  EXPECT_EQ(sent[0].body_size, static_cast<long long>(head.size()) + kLines * element - 1 + 2);
  EXPECT_EQ(sent[0].body.substr(head.size(), line.size() + 3),
            "\"" + line.substr(0, line.size() - 1) + "\\n\"");
  EXPECT_EQ(answers().at("71"), kSuccess);
}

TEST_F(LogUploadTest, AMissingLogOrAgentSendsNoUpload) {
  std::filesystem::remove(log_path());
  handle(upload(61));
  EXPECT_EQ(answers().at("61"), failure("can't open '" + log_path() + "': No such file or directory"));
  EXPECT_TRUE(cloud().requests_to("UploadLogChunk").empty());

  // Without an agent no poll fetches messages: the handler is called as the dispatcher would.
  write_file(log_path(), "line\n");
  execute("DELETE FROM Agent");
  ServerMessage().upload_logs({{"MessageId", 62}, {"MessageType", 14003}, {"CreatedDateUtc", "/Date(1)/"}});
  EXPECT_TRUE(cloud().requests_to("UploadLogChunk").empty());
  EXPECT_EQ(answers().count("62"), 0u);
  EXPECT_THAT(log_text(), ::testing::HasSubstr("upload logs failed. an agent is not exists"));
}

}  // namespace
}  // namespace korvex::test
