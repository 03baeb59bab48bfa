#include "helper/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "helper/core_support.h"

namespace korvex {
namespace {

using test::error_of;
using test::log_text;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::fresh_app_dir(true); }
};

TEST_F(LoggerTest, LineLayoutNamesLevelTimeFileAndLine) {
  LoggerPtr logger = set_logger();
  ASSERT_NE(logger, nullptr);
  const int line = __LINE__ + 1;
  logger->info("try to write a record");
  logger->error("two\nlines");
  logger->warning("");

  const std::string expected_head =
      R"(INFO - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - logger_test\.cpp - )" + std::to_string(line) +
      " - try to write a record\n";
  const std::string expected_rest = "ERROR - [^\n]* - logger_test\\.cpp - " + std::to_string(line + 1) +
                                    " - two\nlines\nWARNING - [^\n]* - logger_test\\.cpp - " +
                                    std::to_string(line + 2) + " - \n";
  EXPECT_TRUE(std::regex_match(log_text(), std::regex(expected_head + expected_rest))) << log_text();
}

TEST_F(LoggerTest, ThresholdFollowsTheSwitchAtEachCall) {
  struct Case {
    std::optional<std::string> settings;  // nullopt: no settings file
    bool info_written;
  };
  const Case cases[] = {
      {"is_logging_activated=True\n", true},
      {"is_logging_activated=true\n", true},
      {"is_logging_activated=TRUE\n", true},
      {"is_logging_activated=tRuE\n", true},
      {"is_logging_activated=False\n", false},
      {"is_logging_activated=\n", false},
      {"is_logging_activated=yes\n", false},
      {"is_logging_activated= true\n", true},  // the value is trimmed
      {"is_dev_mode=True\n", false},            // no line for the key
      {"is_logging_activated", false},          // unreadable switch
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.value_or("<no file>"));
    test::fresh_app_dir();
    if (c.settings) test::write_file(test::settings_path(), *c.settings);
    else std::filesystem::remove(test::settings_path());
    LoggerPtr logger = set_logger();
    ASSERT_NE(logger, nullptr);
    logger->debug("d");
    logger->info("i");
    logger->warning("w");
    logger->critical("c");
    const auto lines = lines_of(log_text());
    ASSERT_EQ(lines.size(), c.info_written ? 3u : 2u);
    EXPECT_EQ(lines.front().rfind(c.info_written ? "INFO - " : "WARNING - ", 0), 0u);
    EXPECT_EQ(lines.back().rfind("CRITICAL - ", 0), 0u);
  }
}

TEST_F(LoggerTest, EarlierHoldersFollowTheLatestConfiguration) {
  LoggerPtr early = set_logger();
  test::write_file(test::settings_path(), "is_logging_activated=False\n");
  LoggerPtr late = set_logger();
  early->info("hidden");
  late->warning("shown");
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" - shown"), std::string::npos);
}

TEST_F(LoggerTest, TwoSetupsThenOneRecordIsWrittenOnce) {
  set_logger();
  set_logger()->info("only once");
  EXPECT_EQ(lines_of(log_text()).size(), 1u);
}

TEST_F(LoggerTest, MissingLogFileGivesNoLoggerAndWrappersStillRaise) {
  std::filesystem::remove(test::log_path());
  EXPECT_EQ(set_logger(), nullptr);
  auto text = error_of([] { handle_function_exceptions([]() -> int { throw std::out_of_range("lost"); }); });
  EXPECT_EQ(text, "lost");
  EXPECT_FALSE(std::filesystem::exists(test::log_path()));  // never created by logging

  std::filesystem::remove_all(test::app_dir());
  EXPECT_EQ(set_logger(), nullptr);
}

TEST_F(LoggerTest, UnopenableLogFileFailsAndReplacesTheWrappedError) {
  std::filesystem::remove(test::log_path());
  std::filesystem::create_directory(test::log_path());
  auto setup = error_of([] { set_logger(); });
  ASSERT_TRUE(setup);
  EXPECT_NE(setup->find("korvex.log"), std::string::npos);
  auto wrapped = error_of([] { handle_function_exceptions([] { throw Error("inner"); }); });
  EXPECT_EQ(wrapped, setup);
}

int wrapped_level_three() {
  return handle_function_exceptions([]() -> int { throw std::invalid_argument("bad value 7"); });
}
int wrapped_level_two() { return handle_function_exceptions([] { return wrapped_level_three(); }); }
int wrapped_level_one() { return handle_exceptions_of_class_method([] { return wrapped_level_two(); }); }

TEST_F(LoggerTest, EachWrapperLevelLogsTheSameTextOnce) {
  try {
    wrapped_level_one();
    FAIL() << "no error";
  } catch (const std::invalid_argument&) {
    FAIL() << "the original kind leaked";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "bad value 7");
  }
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("ERROR - ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 14), " - bad value 7") << line;
  }
}

TEST_F(LoggerTest, WrappersReturnResultsAndLogNothing) {
  std::string value = "kept";
  std::string& ref = handle_function_exceptions([&]() -> std::string& { return value; });
  EXPECT_EQ(&ref, &value);
  EXPECT_EQ(handle_exceptions_of_class_method([] { return 42; }), 42);
  EXPECT_EQ(log_text(), "");
  // An empty error text still makes one line.
  EXPECT_EQ(error_of([] { handle_exceptions_of_class_method([] { throw Error(""); }); }), "");
  EXPECT_EQ(lines_of(log_text()).size(), 1u);
  EXPECT_EQ(log_text().substr(log_text().size() - 4), " - \n");
}

TEST_F(LoggerTest, ExitRequestPassesThroughUnlogged) {
  try {
    handle_function_exceptions([] { handle_exceptions_of_class_method([] { throw ExitRequest{3}; }); });
    FAIL() << "no exit request";
  } catch (const ExitRequest& exit) {
    EXPECT_EQ(exit.status, 3);
  }
  EXPECT_EQ(log_text(), "");
}

TEST(MaskSecrets, ValuesOfKeysAreHidden) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"BeginJob?agentKey=abc-123", "BeginJob?agentKey=***"},
      {"Register?secretKey=S3cr3t&agentKey=k1&x=1", "Register?secretKey=***&agentKey=***&x=1"},
      {R"({"url": "a?agentKey=k9"})", R"({"url": "a?agentKey=***"})"},
      {"agentKey=one agentKey=two\nnext", "agentKey=*** agentKey=***\nnext"},
      {"agentKey=", "agentKey=***"},
      {"no secrets here", "no secrets here"},
      {"AgentKey: shown as is", "AgentKey: shown as is"},
      // JSON members holding secrets, compact, spaced, escaped inside a text.
      {R"({"AgentKey":"k1","Name":"n","Password":"p \"q\" r"})", R"({"AgentKey":"***","Name":"n","Password":"***"})"},
      {R"([{"SecretKey": "s", "SshPassword" : "x"}, {"CompressionPassword":"c"}])",
       R"([{"SecretKey": "***", "SshPassword" : "***"}, {"CompressionPassword":"***"}])"},
      {R"({"AccessToken":"a.b.c","RefreshToken":12345,"Other":1})", R"({"AccessToken":"***","RefreshToken":***,"Other":1})"},
      {R"({"Data":"{\"Password\":\"inner\",\"X\":1}"})", R"({"Data":"{\"Password\":\"***\",\"X\":1}"})"},
      {R"({"Password":{"Nested":"kept"}})", R"({"Password":{"Nested":"kept"}})"},
      {R"("Password" is a word, "Password":)", R"("Password" is a word, "Password":)"},
      {R"({"NoPassword":"shown"})", R"({"NoPassword":"shown"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;

  // Many matches in one text: each is masked, the text between them kept.
  std::string many;
  std::string masked;
  for (int i = 0; i < 20000; ++i) {
    many += "agentKey=&\"Password\":\"p" + std::to_string(i) + "\",";
    masked += "agentKey=***&\"Password\":\"***\",";
  }
  EXPECT_EQ(mask_secrets(many), masked);
}

TEST_F(LoggerTest, RecordsAreMaskedBeforeTheyAreWritten) {
  set_logger()->error("GET https://h/rest/BeginJob?agentKey=0f1e2d&secretKey=zz failed");
  const std::string text = log_text();
  EXPECT_NE(text.find("agentKey=***&secretKey=*** failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("0f1e2d"), std::string::npos);
  EXPECT_EQ(text.find("zz failed"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentProcessesNeverInterleaveInsideALine) {
  constexpr int kWriters = 6;
  constexpr int kRecords = 150;
  constexpr size_t kSize = 6000;  // above the pipe buffer's atomic size
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LoggerPtr logger = set_logger();
      const std::string body(kSize, static_cast<char>('a' + w));
      for (int r = 0; r < kRecords; ++r) logger->warning(body);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::regex head(R"(WARNING - [^ ]+ [^ ]+ - logger_test\.cpp - \d+ - )");
  int counts[kWriters] = {};
  for (const std::string& line : lines_of(log_text())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, head) && m.position(0) == 0) << line.substr(0, 80);
    const std::string body = m.suffix();
    ASSERT_EQ(body.size(), kSize);
    const char c = body[0];
    ASSERT_TRUE(c >= 'a' && c < 'a' + kWriters);
    ASSERT_EQ(body.find_first_not_of(c), std::string::npos) << "records mixed inside a line";
    ++counts[c - 'a'];
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[w], kRecords);
}

}  // namespace
}  // namespace korvex
