// The facts file: what the start scripts write, bash's `source` and the C++
// reader must all see the same bytes; anything else is refused loudly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Sets an environment variable for one scope, then restores it.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ServiceFacts, ShellWriterShellSourceAndReaderAgree) {
  const std::vector<std::string> values = {
      "plain",
      "",
      "p@ss w0rd 'single' \"double\" \\back $dollar",
      "'", "''", "'\\''", "it's",
      "line one\nline two", "trailing newline\n", "tab\there",
      "$(touch /nonexistent/x) `id` ${HOME} $HOME",
      "#hash =eq ;semi &amp |pipe *?[]{}~ !bang <>",
      "back\\", "\\\\double",
      "DefaultEndpointsProtocol=http;AccountName=a;AccountKey=Eby8==;",
      "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c \xc3\xbc",
  };
  const std::string file = temp_root() + "facts.env";
  std::string script = ". '" KORVEX_SERVICES_LIB "'; {";
  for (size_t i = 0; i < values.size(); ++i) {
    ::setenv(("KX_V" + std::to_string(i)).c_str(), values[i].c_str(), 1);
    script += " fact_line K" + std::to_string(i) + " \"$KX_V" + std::to_string(i) + "\";";
  }
  script += " } > '" + file + "'";
  // The script holds single quotes, so it goes to bash through the environment.
  ::setenv("KX_SCRIPT", script.c_str(), 1);
  run("bash -c \"$KX_SCRIPT\"");

  const auto facts = read_service_facts(file);
  ASSERT_EQ(facts.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = "K" + std::to_string(i);
    SCOPED_TRACE(key);
    EXPECT_EQ(facts.at(key), values[i]);
    EXPECT_EQ(run("bash -c '. \"$0\" && printf %s \"$" + key + "\"' '" + file + "'"), values[i]);
  }
  EnvGuard env("KORVEX_SERVICES_ENV", file);
  EXPECT_EQ(service_fact("K2"), values[2]);
}

TEST(ServiceFacts, ReadsShellFormsItDoesNotWriteItself) {
  const std::string file = temp_root() + "forms.env";
  write(file,
        "# comment\n\nBARE=/tmp/x-1.2:3@h,a=b\nJOINED='a'\\''b'c\nESCAPED=a\\ b\\$c\n"
        "MULTI='x\ny'\nLAST=1\n");
  const auto facts = read_service_facts(file);
  EXPECT_EQ(facts.at("BARE"), "/tmp/x-1.2:3@h,a=b");
  EXPECT_EQ(facts.at("JOINED"), "a'bc");
  EXPECT_EQ(facts.at("ESCAPED"), "a b$c");
  EXPECT_EQ(facts.at("MULTI"), "x\ny");
  EXPECT_EQ(facts.at("LAST"), "1");
}

TEST(ServiceFacts, RefusesWhatTheShellWouldExpandOrSplit) {
  const std::string file = temp_root() + "bad.env";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"K=$HOME\n", "unexpected character '$'"},
      {"K=$(id)\n", "unexpected character '$'"},
      {"K=\"dq\"\n", "unexpected character '\"'"},
      {"K=two words\n", "unexpected character ' '"},
      {"K='open\n", "unterminated quote"},
      {"K=a\\", "dangling backslash"},
      {"1K=x\n", "expected NAME=value"},
      {"export K=x\n", "expected NAME=value"},
      {"OK=1\nK x\n", ":2: expected NAME=value"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    write(file, text);
    EXPECT_THAT([&] { read_service_facts(file); }, ThrowsMessage<std::runtime_error>(HasSubstr(message)));
  }
}

TEST(ServiceFacts, MissingVariableFileOrKeyFailsTheTest) {
  const std::string file = temp_root() + "some.env";
  write(file, "PRESENT='yes'\n");
  {
    EnvGuard env("KORVEX_SERVICES_ENV", std::nullopt);
    EXPECT_THAT([] { service_fact("PRESENT"); },
                ThrowsMessage<std::runtime_error>(HasSubstr("KORVEX_SERVICES_ENV is not set")));
  }
  {
    EnvGuard env("KORVEX_SERVICES_ENV", temp_root() + "absent.env");
    EXPECT_THAT([] { service_fact("PRESENT"); },
                ThrowsMessage<std::runtime_error>(HasSubstr("cannot read " + temp_root() + "absent.env")));
  }
  EnvGuard env("KORVEX_SERVICES_ENV", file);
  EXPECT_EQ(service_fact("PRESENT"), "yes");
  EXPECT_THAT([] { service_fact("ABSENT"); }, ThrowsMessage<std::runtime_error>(HasSubstr("no ABSENT in " + file)));
}

}  // namespace
}  // namespace korvex::test
