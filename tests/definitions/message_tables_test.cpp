#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "definitions/definitions.h"

namespace korvex {
namespace {

std::string fixture(const std::string& name) { return std::string(KORVEX_DEFS_FIXTURES) + "/" + name; }

std::vector<std::string> read_lines(const std::string& name) {
  std::ifstream in(fixture(name));
  EXPECT_TRUE(in) << fixture(name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "KEY<tab>text" lines; "\n" in the text stands for a line feed.
std::vector<std::pair<std::string, std::string>> read_texts(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : read_lines(name)) {
    size_t tab = line.find('\t');
    std::string text = line.substr(tab + 1);
    for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
    out.emplace_back(line.substr(0, tab), text);
  }
  return out;
}

std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& item : m.items()) keys.push_back(item.key());
  return keys;
}

// Placeholder names of a template, or an error text when a "%" begins neither
// "%(Name)s" (Name in capitalised words) nor "%%".
std::pair<std::vector<std::string>, std::string> named_placeholders(const std::string& t) {
  std::vector<std::string> names;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') continue;
    if (i + 1 < t.size() && t[i + 1] == '%') {
      ++i;
      continue;
    }
    if (i + 1 >= t.size() || t[i + 1] != '(') return {names, "stray % at " + std::to_string(i)};
    size_t close = t.find(')', i + 2);
    if (close == std::string::npos || close + 1 >= t.size() || t[close + 1] != 's')
      return {names, "unclosed placeholder at " + std::to_string(i)};
    std::string name = t.substr(i + 2, close - i - 2);
    if (name.empty() || !std::isupper(static_cast<unsigned char>(name[0])))
      return {names, "bad name '" + name + "'"};
    for (char ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) return {names, "bad name '" + name + "'"};
    }
    names.push_back(name);
    i = close + 1;
  }
  return {names, ""};
}

TEST(LogActions, LocalesAndKeysInOrder) {
  EXPECT_EQ(keys_of(LOG_ACTIONS.all()), (std::vector<std::string>{"en", "ru"}));
  EXPECT_TRUE(LOG_ACTIONS["ru"].empty());
  const std::vector<std::string> expected = read_lines("log_action_keys.txt");
  ASSERT_EQ(expected.size(), 151u);
  EXPECT_EQ(keys_of(LOG_ACTIONS["en"]), expected);
}

TEST(LogActions, QuotedTemplatesVerbatim) {
  const auto templates = read_texts("log_action_templates.txt");
  ASSERT_EQ(templates.size(), 31u);
  for (const auto& [key, text] : templates) EXPECT_EQ(LOG_ACTIONS.text("en", key), text) << key;
}

TEST(LogActions, EveryTemplateIsWellFormed) {
  for (const auto& [key, value] : LOG_ACTIONS["en"].items()) {
    ASSERT_TRUE(value.is_string()) << key;
    const std::string t = value.get<std::string>();
    EXPECT_FALSE(t.empty()) << key;
    auto [names, error] = named_placeholders(t);
    EXPECT_EQ(error, "") << key << ": " << t;
  }
}

TEST(LogActions, PlaceholderScanCatchesMalformedTemplates) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
    bool ok;
  };
  const Case cases[] = {
      {"Uploaded %(ProgressUpload)s %% (average speed = %(Speed)s)", {"ProgressUpload", "Speed"}, true},
      {"Sending report to ${%(Url)s|Web Log} ", {"Url"}, true},
      {"Backing up databases", {}, true},
      {"Uploaded 100 % done", {}, false},
      {"Uploaded %(Progress)d", {}, false},
      {"Job %(JobName", {}, false},
      {"Job %(jobName)s", {}, false},
      {"Job %s", {}, false},
      {"ends with %", {}, false},
  };
  for (const Case& c : cases) {
    auto [names, error] = named_placeholders(c.text);
    EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_EQ(names, c.names) << c.text;
    }
  }
}

TEST(LogActions, TemplatesNameTheValuesTheirRecordsCarry) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Job_Start5", {"JobName", "BackupType", "ClientName", "UserFullName", "ClientVersion"}},
      {"Job_MaintenanceStart4", {"JobName", "ClientName", "UserFullName", "ClientVersion"}},
      {"Job_JobWorkingFolders4", {"BackupFolder", "BackupDriveFreeSpace", "TempFolder", "TempDriveFreeSpace"}},
      {"Job_ScriptOutput3", {"Script", "ExitCode", "Output"}},
      {"Korvex_ScriptError3", {"Script", "Error"}},
      {"Dst_SendFilesToDestinationProgress", {"ProgressUpload", "Speed"}},
      {"ZKV_SendToWebLog", {"Url"}},
      {"Job_BackupDatabases0", {}},
      {"Cln_FolderType", {}},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(named_placeholders(LOG_ACTIONS.text("en", key)).first, expected) << key;
  }
}

TEST(ConsoleMessages, LocalesAndTextsVerbatimInOrder) {
  EXPECT_EQ(keys_of(CONSOLE_MESSAGES.all()), (std::vector<std::string>{"en", "ru"}));
  EXPECT_TRUE(CONSOLE_MESSAGES["ru"].empty());
  const auto texts = read_texts("console_messages.txt");
  ASSERT_EQ(texts.size(), 40u);
  std::vector<std::string> keys;
  for (const auto& [key, text] : texts) {
    keys.push_back(key);
    EXPECT_EQ(CONSOLE_MESSAGES.text("en", key), text) << key;
  }
  EXPECT_EQ(keys_of(CONSOLE_MESSAGES["en"]), keys);
}

TEST(ConsoleMessages, OnlyPositionalPlaceholders) {
  for (const auto& [key, value] : CONSOLE_MESSAGES["en"].items()) {
    const std::string t = value.get<std::string>();
    for (size_t i = t.find('%'); i != std::string::npos; i = t.find('%', i + 1)) {
      EXPECT_TRUE(i + 1 < t.size() && t[i + 1] == 's') << key << ": " << t;
    }
    // Upper-case words joined by "_".
    for (char ch : key) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(ch)) || ch == '_') << key;
  }
  const std::string lf = CONSOLE_MESSAGES.text("en", "TEST_CONNECTION_FAILED");
  EXPECT_EQ(lf.rfind("\nTest connection failed: ", 0), 0u);
}

// Lookups name the locale or key that is missing; "ru" holds nothing yet.
TEST(MessageTables, MissingLocaleOrKeyIsNamed) {
  struct Case {
    const ConstTable& table;
    const char* locale;
    const char* key;
    const char* named;
  };
  const Case cases[] = {
      {LOG_ACTIONS, "ru", "Job_Start5", "Job_Start5"},
      {LOG_ACTIONS, "en", "Job_RestoreDatabaseByTriggerBackupNotFound5", "Job_RestoreDatabaseByTriggerBackupNotFound5"},
      {LOG_ACTIONS, "de", "Job_Start5", "de"},
      {CONSOLE_MESSAGES, "ru", "NO_JOBS", "NO_JOBS"},
      {CONSOLE_MESSAGES, "en", "NO_SUCH_TEXT", "NO_SUCH_TEXT"},
      {CONSOLE_MESSAGES, "fr", "NO_JOBS", "fr"},
  };
  for (const Case& c : cases) {
    try {
      c.table.text(c.locale, c.key);
      ADD_FAILURE() << c.table.name() << " " << c.locale << "/" << c.key;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.table.name()), std::string::npos) << e.what();
    }
  }
  // The misspelt keys are the real ones.
  EXPECT_NO_THROW(LOG_ACTIONS.text("en", "Job_RestoreDatabaseByTriggerBackupNotFoundd5"));
  EXPECT_NO_THROW(LOG_ACTIONS.text("en", "Job_DifferenceVersionsSynkError"));
  EXPECT_NO_THROW(LOG_ACTIONS.text(CONFIG.text("Locale"), "Dst_FoundedFiles1"));
}

}  // namespace
}  // namespace korvex
