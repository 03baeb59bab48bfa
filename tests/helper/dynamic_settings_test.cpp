#include "helper/dynamic_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "helper/core_support.h"

namespace korvex {
namespace {

using test::error_of;
using test::read_file;
using test::settings_path;
using test::write_file;

class DynamicSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::fresh_app_dir(true); }
};

TEST_F(DynamicSettingsTest, ReadTakesTheFirstMatchingLine) {
  struct Case {
    const char* content;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"other=1\n\nis_dev_mode=True\nis_dev_mode=False\n", "is_dev_mode", "True"},
      {"is_dev_mode = True\n", "is_dev_mode", std::nullopt},  // key part ends in a blank
      {"is_dev_mode=a=b\n", "is_dev_mode", "a"},
      {"is_dev_mode=\t spaced \t\n", "is_dev_mode", "spaced"},
      {"is_dev_mode=\n", "is_dev_mode", ""},
      {"is_dev_mode=True\r\nx=1\r\n", "is_dev_mode", "True"},
      {"x=1\ris_dev_mode=old\r", "is_dev_mode", "old"},  // a lone CR ends a line
      {"IS_DEV_MODE=True\n", "is_dev_mode", std::nullopt},
      {"is_dev_mode\nis_dev_mode=later\n", "is_dev_mode", "later"},  // a line without "=" is no match
      {"", "is_dev_mode", std::nullopt},
      {"   \n\t\n", "is_dev_mode", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(settings_path(), c.content);
    EXPECT_EQ(get_dynamic_settings(c.key), c.value);
  }
}

TEST_F(DynamicSettingsTest, ReadFailures) {
  write_file(settings_path(), "x=1\nis_dev_mode");  // last line, no "=" and no line end
  auto text = error_of([] { get_dynamic_settings("is_dev_mode"); });
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("is_dev_mode"), std::string::npos);

  std::filesystem::remove(settings_path());
  const std::string missing =
      "can't read dynamic settings file " + settings_path() + ": No such file or directory";
  EXPECT_EQ(error_of([] { get_dynamic_settings("is_dev_mode"); }), missing);
  EXPECT_EQ(error_of([] { get_dynamic_settings_unwrapped("is_dev_mode"); }), missing);
}

TEST_F(DynamicSettingsTest, UpdateRewritesWithTheKeyLast) {
  struct Case {
    const char* before;
    const char* key;
    const char* value;
    const char* after;
  };
  const Case cases[] = {
      {"other=1\n\nis_dev_mode=True\nis_dev_mode=False\n", "is_dev_mode", "False", "other=1\nis_dev_mode=False\n"},
      {"a=1\nb=2", "new", "x", "a=1\nb=2\nnew=x\n"},
      {"\n  \n\t\n", "is_dev_mode", "True", "is_dev_mode=True\n"},
      {"", "k", "", "k=\n"},
      {"k=1\r\nfree text\r\nz=2\r\n", "k", "2", "free text\nz=2\nk=2\n"},
      {"is_dev_mode\nx=1\n", "is_dev_mode", "True", "is_dev_mode\nx=1\nis_dev_mode=True\n"},
      {"x=1\nis_dev_mode", "is_dev_mode", "True", "x=1\nis_dev_mode=True\n"},
      {"is_dev_mode =True\n", "is_dev_mode", "False", "is_dev_mode =True\nis_dev_mode=False\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    write_file(settings_path(), c.before);
    update_dynamic_settings(c.key, std::string(c.value));
    EXPECT_EQ(read_file(settings_path()), c.after);
  }
  update_dynamic_settings("flag", true);
  update_dynamic_settings("other", false);
  EXPECT_EQ(get_dynamic_settings("flag"), "True");
  EXPECT_EQ(get_dynamic_settings("other"), "False");
}

TEST_F(DynamicSettingsTest, UpdateKeepsThePrivateModeAndLeavesNoTemporaryFile) {
  std::filesystem::permissions(settings_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  update_dynamic_settings("is_dev_mode", std::string("True"));
  EXPECT_EQ(test::mode_of(settings_path()), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(test::app_dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// The file is replaced only when the key's value or the file's mode would
// change: an unchanged value stays where it stands.
TEST_F(DynamicSettingsTest, UpdateRewritesOnlyAChangedFile) {
  auto inode = [] {
    struct stat st {};
    ::stat(settings_path().c_str(), &st);
    return st.st_ino;
  };
  write_file(settings_path(), "a=1\nis_dev_mode=False\n");
  std::filesystem::permissions(settings_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto before = inode();
  update_dynamic_settings("is_dev_mode", false);
  EXPECT_EQ(inode(), before);
  update_dynamic_settings("is_dev_mode", true);
  EXPECT_NE(inode(), before);
  EXPECT_EQ(read_file(settings_path()), "a=1\nis_dev_mode=True\n");

  struct Case {
    const char* what;
    const char* content;
    std::filesystem::perms mode;
    bool rewritten;
  };
  const auto rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  const Case cases[] = {
      {"key twice", "is_dev_mode=True\na=1\nis_dev_mode=True\n", rw, true},
      {"spaces around the value", "a=1\nis_dev_mode= True\n", rw, true},
      {"other value", "is_dev_mode=False\na=1\n", rw, true},
      {"readable by others", "a=1\nis_dev_mode=True\n", rw | std::filesystem::perms::others_read, true},
      {"key not last", "is_dev_mode=True\na=1\n", rw, false},
      {"blank line", "a=1\n\nis_dev_mode=True\n", rw, false},
      {"no line end", "a=1\nis_dev_mode=True", rw, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(settings_path(), c.content);
    std::filesystem::permissions(settings_path(), c.mode);
    const auto old = inode();
    update_dynamic_settings("is_dev_mode", true);
    EXPECT_EQ(inode() != old, c.rewritten);
    EXPECT_EQ(test::mode_of(settings_path()), 0600u);
    EXPECT_EQ(get_dynamic_settings("is_dev_mode"), "True");
    if (!c.rewritten) {
      EXPECT_EQ(read_file(settings_path()), c.content);
    }
  }

  // A start writes both switches one after the other; with both unchanged
  // the file is not touched.
  write_file(settings_path(), "is_logging_activated=True\nis_dev_mode=False\n");
  std::filesystem::permissions(settings_path(), rw);
  const auto old = inode();
  update_dynamic_settings("is_logging_activated", true);
  update_dynamic_settings("is_dev_mode", false);
  EXPECT_EQ(inode(), old);
}

TEST_F(DynamicSettingsTest, UpdateFollowsNoLinkPlantedBesideTheFile) {
  const std::string victim = test::temp_root() + "settings-victim";
  write_file(victim, "keep");
  std::filesystem::permissions(victim, static_cast<std::filesystem::perms>(0644));
  std::filesystem::remove(victim + "-lock");
  std::filesystem::create_symlink(victim, settings_path() + ".tmp");
  std::filesystem::create_symlink(victim + "-lock", settings_path() + ".lock");  // a dangling one
  std::filesystem::permissions(settings_path(), static_cast<std::filesystem::perms>(0644));

  EXPECT_EQ(error_of([] { update_dynamic_settings("is_dev_mode", std::string("True")); }),
            "can't open lock file " + settings_path() + ".lock: Too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(victim + "-lock"));
  std::filesystem::remove(settings_path() + ".lock");
  update_dynamic_settings("is_dev_mode", std::string("True"));
  EXPECT_EQ(get_dynamic_settings("is_dev_mode"), "True");
  EXPECT_EQ(test::mode_of(settings_path()), 0600u);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(test::mode_of(victim), 0644u);
  EXPECT_TRUE(std::filesystem::is_symlink(settings_path() + ".tmp"));
}

TEST_F(DynamicSettingsTest, BadUpdatesFailAndChangeNothing) {
  const std::string before = "is_dev_mode=False\nis_logging_activated=True\n";
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  const std::string line_break = "invalid value for dynamic setting is_dev_mode: it holds a line break";
  const Case cases[] = {
      {"", "True", "invalid dynamic setting name ''"},
      {"is_dev_mode=x", "True", "invalid dynamic setting name 'is_dev_mode=x'"},
      {"is_dev_mode\nother", "True", "invalid dynamic setting name 'is_dev_mode\nother'"},
      {"is_dev_mode", "True\nis_logging_activated=False", line_break},
      {"is_dev_mode", "True\rX", line_break},
      {"is_dev_mode", std::string("Tr\0ue", 5), line_break},
  };
  for (const Case& c : cases) {
    write_file(settings_path(), before);
    EXPECT_EQ(error_of([&] { update_dynamic_settings(c.key, c.value); }), c.error) << c.key << "|" << c.value;
    EXPECT_EQ(read_file(settings_path()), before);
  }
}

TEST_F(DynamicSettingsTest, MissingFileIsNeverCreated) {
  std::filesystem::remove(settings_path());
  EXPECT_EQ(error_of([] { update_dynamic_settings("is_dev_mode", std::string("True")); }),
            "can't read dynamic settings file " + settings_path() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".lock"));
}

TEST(IsTextTrue, OnlyTheWordTrueInAnyCase) {
  struct Case {
    const char* text;
    bool truth;
  };
  const Case cases[] = {{"True", true},   {"true", true},  {"TRUE", true},  {"tRUe", true},
                        {" true", false}, {"true ", false}, {"1", false},    {"yes", false},
                        {"", false},      {"False", false}, {"truee", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_text_true(Map(c.text)), c.truth) << c.text;
    EXPECT_EQ(is_text_true(std::optional<std::string>(c.text)), c.truth) << c.text;
  }
  EXPECT_EQ(error_of([] { is_text_true(std::optional<std::string>()); }), "is_text_true expects a text, got None");
  EXPECT_EQ(error_of([] { is_text_true(Map(1)); }), "is_text_true expects a text, got 1");
  EXPECT_EQ(error_of([] { is_text_true(Map(true)); }), "is_text_true expects a text, got True");
}

// One process rewrites the file in a loop while another reads it: a reader
// never finds the switch missing, and concurrent writers lose no key.
TEST_F(DynamicSettingsTest, ConcurrentUpdatesAreNeverSeenHalfDoneNorLost) {
  auto start_writer = [](const std::string& key, int rounds) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; rounds < 0 || i < rounds; ++i) {
        try {
          update_dynamic_settings(key, std::string(i % 2 ? "True" : "False"));
        } catch (...) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    return pid;
  };
  const pid_t endless = start_writer("is_logging_activated", -1);
  const pid_t a = start_writer("key_a", 300);
  const pid_t b = start_writer("key_b", 300);
  ASSERT_GT(endless, 0);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int missing = 0;
  for (int i = 0; i < 3000; ++i) {
    auto value = get_dynamic_settings_unwrapped("is_logging_activated");
    if (!value || (*value != "True" && *value != "False")) ++missing;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(a, &status, 0), a);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(::waitpid(b, &status, 0), b);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::kill(endless, SIGKILL);
  ::waitpid(endless, &status, 0);

  EXPECT_EQ(missing, 0);
  EXPECT_EQ(get_dynamic_settings("key_a"), "True");  // the last of 300 rounds
  EXPECT_EQ(get_dynamic_settings("key_b"), "True");
  EXPECT_TRUE(get_dynamic_settings("is_dev_mode"));
}

}  // namespace
}  // namespace korvex
