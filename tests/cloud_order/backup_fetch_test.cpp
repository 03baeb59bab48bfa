// The shared fetch of backup files: private work folders, fetched files that
// count only when whole, and archives unpacked (split parts joined) with the
// real 7z, from the real folder destination and from a driver that misbehaves
// on cue.
#include "cloud_order/backup_fetch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "destinations/folder_sink/folder_destination.h"
#include "helper/files.h"
#include "helper/process.h"
#include "helper/run_folder.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

// A destination whose download does what the test says: the seam for the
// faults no real server shows on cue.
class ScriptedDriver : public DestinationDriver {
 public:
  void connect() override {}
  void send_backup_to_destination(const std::string&, const std::string&) override {}
  long long get_uploaded_file_size(const std::string&) override { return stored_size; }
  void close_connection() override {}
  std::vector<std::string> get_file_names_placed_at_destination() override { return {}; }
  void delete_file(const std::string&) override {}
  bool is_file_exist(const std::string&) override { return true; }
  void download_file(const std::string& name, const std::string& path_to) override {
    asked.push_back(name);
    download(path_to + name);
  }
  void test_destination(const std::string&) override {}

  long long stored_size = 0;
  std::function<void(const std::string& target)> download;
  std::vector<std::string> asked;
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_root() + "fetch-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(dir);
    fs::create_directories(dir + "src");
    fs::create_directories(dir + "work");
  }

  // Runs an archiver in dir/src (the password may sit in its arguments: this
  // is the test making its fixture, not the agent).
  void make(std::vector<std::string> argv) {
    CommandOptions options;
    options.cwd = dir + "src";
    const CommandResult result = run_command_result(argv, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  std::string dir;
};

TEST_F(BackupFetch, WorkFolderIsPrivateFreshAndGoesWithEverythingInIt) {
  const std::string working = dir + "downloads/";
  std::string first_path;
  {
    WorkFolder first(working, "restore-17");
    WorkFolder second(working, "restore-17");
    first_path = first.path();
    EXPECT_TRUE(first.path().starts_with(working + "restore-17.")) << first.path();
    EXPECT_TRUE(first.path().ends_with("/"));
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(mode_of(working), 0700u);
    EXPECT_EQ(mode_of(first.path()), 0700u);
    fs::create_directories(first.path() + "x/y");
    write_file(first.path() + "x/y/dump.sql", "data");
    fs::create_symlink(dir + "src", first.path() + "link");
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::exists(dir + "src")) << "a link inside is removed, not followed";
  EXPECT_TRUE(fs::is_empty(working));
  {
    WorkFolder kept(working, "download-3");
    kept.keep();
    first_path = kept.path();
  }
  EXPECT_TRUE(fs::exists(first_path));

  for (const std::string bad : {"", "..", "a/b", "../x"})
    EXPECT_EQ(error_of([&] { WorkFolder folder(working, bad); }), "'" + bad + "' is not a bare file name");
}

// A restore or download killed mid-work leaves its folder with an owner marker
// naming a process that is gone: the sweep takes it, while a live one and a
// kept one stay.
TEST_F(BackupFetch, WorkFolderOfAKilledProcessIsSweptLiveAndKeptOnesStay) {
  const std::string working = dir + "downloads/";
  ChildProcess killed = run_subprocess([&] {
    WorkFolder folder(working, "download-9");
    write_file(folder.path() + "sales.zip", std::string(4096, 'z'));
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(killed.join(30.0));
  const std::vector<std::string> left = names_in(working);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].starts_with("download-9.")) << left[0];

  WorkFolder live(working, "restore-4");
  WorkFolder kept(working, "download-5");
  kept.keep();
  EXPECT_TRUE(fs::exists(live.path() + kRunOwnerFile));
  EXPECT_FALSE(fs::exists(kept.path() + kRunOwnerFile));
  EXPECT_EQ(remove_dead_run_folders(working), std::vector<std::string>{working + left[0]});
  EXPECT_TRUE(fs::exists(live.path()));
  EXPECT_TRUE(fs::exists(kept.path()));
  remove_file_or_dir({kept.path()});
}

// The folders a killed process's WorkFolder objects left go; nothing else of
// the working folder does, whatever its name looks like.
TEST_F(BackupFetch, OnlyTheLeftFoldersOfTheNamedWorkAreRemoved) {
  const std::string working = dir + "downloads/";
  std::string left;
  {
    WorkFolder killed(working, "restore-7");
    killed.keep();  // as a killed process leaves it
    left = killed.path();
    write_file(left + "dump.sql", "partial");
    fs::create_symlink(dir + "src", left + "link");
  }
  fs::create_directories(working + "restore-70.abcdef");
  fs::create_directories(working + "restore-7.abcdefg");
  fs::create_directories(working + "download-7.abcdef");
  write_file(working + "restore-7.file00", "a user's file");
  fs::create_directory_symlink(dir + "src", working + "restore-7.link00");
  write_file(working + "restore-7.sql", "a completed file");

  EXPECT_EQ(remove_work_folders(working, "restore-7"), std::vector<std::string>{left.substr(0, left.size() - 1)});
  EXPECT_EQ(names_in(working), (std::vector<std::string>{"download-7.abcdef", "restore-7.abcdefg", "restore-7.file00",
                                                         "restore-7.link00", "restore-7.sql", "restore-70.abcdef"}));
  EXPECT_TRUE(fs::exists(dir + "src"));
  EXPECT_TRUE(remove_work_folders(dir + "missing/", "restore-7").empty());
  EXPECT_EQ(error_of([&] { remove_work_folders(working, "../x"); }), "'../x' is not a bare file name");
}

TEST_F(BackupFetch, FetchesThroughTheRealFolderDestination) {
  write_file(dir + "src/sales.001.zip", std::string("zip\0bytes", 9));
  FolderDestination destination(Map{{"DestinationPath", dir + "src"}});
  destination.connect();
  EXPECT_EQ(fetch_backup_file(destination, "sales.001.zip", dir + "work/"), dir + "work/sales.001.zip");
  EXPECT_EQ(read_file(dir + "work/sales.001.zip"), std::string("zip\0bytes", 9));
  EXPECT_EQ(mode_of(dir + "work/sales.001.zip"), 0600u);
  EXPECT_EQ(names_in(dir + "work"), std::vector<std::string>{"sales.001.zip"});

  EXPECT_TRUE(error_of([&] { fetch_backup_file(destination, "missing.zip", dir + "work/"); }).has_value());
  EXPECT_EQ(names_in(dir + "work"), std::vector<std::string>{"sales.001.zip"});
}

// Every way a download can fail to be whole: the stale file already at the
// final name stays as it was, and nothing else is left in the folder.
TEST_F(BackupFetch, OnlyAWholeRegularFileCounts) {
  struct Case {
    const char* what;
    long long stored_size;
    std::function<void(const std::string&)> download;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the driver writes nothing", 4, [](const std::string&) {}, "b.zip was not downloaded"},
      {"the driver fails after a partial write", 4,
       [](const std::string& target) {
         write_file(target, "ne");
         throw Error("connection reset");
       },
       "connection reset"},
      {"a truncated file", 4, [](const std::string& target) { write_file(target, "new"); },
       "b.zip was downloaded with 3 bytes, the destination holds 4"},
      {"a link in place of a file", 4,
       [this](const std::string& target) { fs::create_symlink(dir + "src/secret", target); },
       "b.zip was downloaded as something other than a regular file"},
      {"a folder in place of a file", 4, [](const std::string& target) { fs::create_directory(target); },
       "b.zip was downloaded as something other than a regular file"},
  };
  write_file(dir + "src/secret", "1234");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir + "work/b.zip", "stale");
    ScriptedDriver driver;
    driver.stored_size = c.stored_size;
    driver.download = c.download;
    EXPECT_EQ(error_of([&] { fetch_backup_file(driver, "b.zip", dir + "work/"); }), c.error);
    EXPECT_EQ(read_file(dir + "work/b.zip"), "stale");
    EXPECT_EQ(names_in(dir + "work"), std::vector<std::string>{"b.zip"});
  }
  EXPECT_EQ(read_file(dir + "src/secret"), "1234");

  ScriptedDriver driver;
  driver.stored_size = 3;
  driver.download = [](const std::string& target) { write_file(target, "new"); };
  EXPECT_EQ(fetch_backup_file(driver, "b.zip", dir + "work"), dir + "work/b.zip");
  EXPECT_EQ(read_file(dir + "work/b.zip"), "new");

  for (const std::string bad : {"../x.zip", "a/b.zip", ".."})
    EXPECT_EQ(error_of([&] { fetch_backup_file(driver, bad, dir + "work/"); }), "'" + bad + "' is not a bare file name");
  EXPECT_EQ(driver.asked, std::vector<std::string>{"b.zip"});
}

TEST_F(BackupFetch, OneArchiveGivesItsFirstRegularFileByName) {
  write_file(dir + "src/b.sql", "second");
  write_file(dir + "src/a.sql", "first");
  make({"7z", "a", "-tzip", "-bso0", dir + "two.zip", "b.sql", "a.sql"});
  const std::string out = dir + "work/two";
  fs::create_directories(out);
  write_file(out + "/0-stale.sql", "earlier extraction");
  const std::optional<std::string> dump = unpack_backup({dir + "two.zip"}, out, "");
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(*dump, out + "/a.sql");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.sql", "b.sql"}));
  EXPECT_EQ(mode_of(out), 0700u);

  fs::create_directories(dir + "src/empty");
  make({"7z", "a", "-t7z", "-bso0", dir + "empty.7z", "empty"});
  EXPECT_EQ(unpack_backup({dir + "empty.7z"}, out, ""), std::nullopt);
}

TEST_F(BackupFetch, SplitPartsAreJoinedInOrderUnderTheDumpsName) {
  const std::string password = "pa ss\"$x;'-p";
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"sales.001.sql", std::string("CREATE TABLE t (a int);\n\0", 25)}, {"sales.002.sql", "INSERT 1;\n"},
      {"sales.003.sql", "INSERT 2;\n"}};
  std::vector<std::string> archives;
  std::string whole;
  for (const auto& [name, content] : parts) {
    write_file(dir + "src/" + name, content);
    const std::string archive = dir + name.substr(0, name.size() - 4) + ".7z";
    make({"7z", "a", "-t7z", "-bso0", "-p" + password, archive, name});
    archives.push_back(archive);
    whole += content;
  }
  const std::optional<std::string> dump = unpack_backup(archives, dir + "work/sales", password);
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(*dump, dir + "work/sales/sales.sql");
  EXPECT_EQ(read_file(*dump), whole);
  EXPECT_EQ(names_in(dir + "work/sales"), std::vector<std::string>{"sales.sql"});

  const std::optional<std::string> failed = error_of([&] { unpack_backup(archives, dir + "work/sales", "wrong"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("failed to extract sales.001.7z - ")) << *failed;
  EXPECT_FALSE(fs::exists(dir + "work/sales/sales.sql"));
}

TEST_F(BackupFetch, AnArchiveHoldingALinkOrAnEscapeFailsAndWritesNothingOutside) {
  write_file(dir + "src/dump.sql", "data");
  fs::create_symlink("/etc/passwd", dir + "src/link");
  make({"7z", "a", "-tzip", "-snl", "-bso0", dir + "link.zip", "dump.sql", "link"});
  EXPECT_EQ(error_of([&] { unpack_backup({dir + "link.zip"}, dir + "work/link", ""); }),
            "link.zip holds an entry that is not a regular file");

  // "../evil" written by hand into a zip: refused before anything is written.
  make({"python3", "-c",
        "import zipfile; z = zipfile.ZipFile('" + dir + "evil.zip', 'w'); z.writestr('../evil', 'x'); "
        "z.writestr('dump.sql', 'data'); z.close()"});
  EXPECT_EQ(error_of([&] { unpack_backup({dir + "evil.zip"}, dir + "work/x", ""); }),
            "evil.zip holds an entry outside its folder");
  EXPECT_FALSE(fs::exists(dir + "work/evil"));
  EXPECT_FALSE(fs::exists(dir + "evil"));
}

TEST(SplitDumpName, DropsOnlyAThreeDigitPartNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sales202401311530.002.sql", "sales202401311530.sql"},
      {"my.shop.001.bak", "my.shop.bak"},
      {"sales.sql", "sales.sql"},
      {"sales.01.sql", "sales.01.sql"},
      {"sales.0a1.sql", "sales.0a1.sql"},
      {"001", "001"},
  };
  for (const auto& [part, dump] : cases) EXPECT_EQ(split_dump_name(part), dump) << part;
}

}  // namespace
}  // namespace korvex::test
