// Folder backups on real folders and folder destinations: the mask rule, the
// copy with its links, the archive, two destinations and refused folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <tuple>

#include "dump_task/backup_fixture.h"
#include "helper/host_support.h"
#include "helper/process.h"

namespace korvex::test {
namespace {

TEST(FolderMasks, ExtensionsExcludeFirstThenInclude) {
  struct Case {
    const char* file;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool removed;
  };
  const std::vector<std::string> logs_and_texts = {".log", ".txt"};
  const std::vector<Case> cases = {
      {"a.log", logs_and_texts, {".log"}, true},  // exclude wins
      {"b.txt", logs_and_texts, {".log"}, false},
      {"c.csv", logs_and_texts, {".log"}, true},
      {"Makefile", logs_and_texts, {".log"}, true},  // no extension, include list set
      {"x.tmp", {}, {".tmp"}, true},
      {"x.TMP", {}, {".tmp"}, false},  // case counts
      {"data.tar.gz", {".gz"}, {}, false},
      {"data.tar.gz", {".tar.gz"}, {}, true},  // only the last extension
      {"a.", {"."}, {}, false},
      {".bashrc", {}, {".bashrc"}, false},  // a leading dot starts no extension
      {"..x", {""}, {}, false},
      {"app.log", {}, {"log", "*.log"}, false},  // masks are extensions with their dot
      {"README", {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupJob::is_removed_by_masks(c.file, c.include, c.exclude), c.removed) << c.file;
  }
}

class FolderBackupTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    add_connection("mysql", "127.0.0.1", 1, "nobody", "");
    for (const char* store : {"store1/", "store2/"}) fs::remove_all(temp_root() + store);
    add_folder_destination(3, temp_root() + "store1/");
    add_folder_destination(4, temp_root() + "store2/");
    source = temp_root() + "site/";
    outside = temp_root() + "elsewhere/";
    for (const std::string& folder : {source, outside}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
  }

  // Loads a job whose folder section holds `folders`, reports its begin and
  // makes its run folder.
  void load(const std::string& folders, const std::string& masks = "") {
    add_job(backup_description({"shop"}, kSendAfterAll,
                               "<FolderBackupInfo><Folders>" + folders + "</Folders>" + masks + "</FolderBackupInfo>"));
    job.set_job_settings(start_request());
    job.trace_begin_job(start_request());
    job.create_run_folder();
  }

  // The object rows recorded, as (DestinationId, ObjectName, IsSuccess).
  std::vector<std::tuple<long long, std::string, bool>> objects() {
    std::vector<std::tuple<long long, std::string, bool>> list;
    for (const Map& row : db.get_backup_objects(job.params.at("BackupId"))) {
      list.emplace_back(row.at("DestinationId").get<long long>(), row.at("ObjectName").get<std::string>(),
                        row.at("IsSuccess").get<long long>() != 0);
    }
    return list;
  }

  // The file entries of a zip, sorted.
  static std::vector<std::string> entries(const std::string& archive) {
    CommandResult result = run_command_result({"/usr/bin/zipinfo", "-1", archive});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> files;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.ends_with("/")) files.push_back(line);
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  BackupJob job;
  std::string source;
  std::string outside;
};

TEST_F(FolderBackupTest, LinksAreFollowedExceptLoopsAndTheCopyKeepsModeAndTime) {
  write_file(source + "a.log", "log");
  write_file(source + "b.txt", "text");
  ::chmod((source + "b.txt").c_str(), 0640);
  const struct timeval times[2] = {{1577934246, 0}, {1577934246, 0}};  // 2020-01-02 03:04:06 UTC
  ::utimes((source + "b.txt").c_str(), times);
  fs::create_directories(source + "sub");
  write_file(source + "sub/c.txt", "deeper");
  fs::create_directory_symlink("..", source + "sub/up");
  fs::create_directory_symlink("/", source + "root");
  fs::create_directory_symlink(outside, source + "outside");
  write_file(outside + "o.txt", "outside");
  fs::create_symlink("/nonexistent/kx", source + "dangling");
  fs::create_directory_symlink(path_to_backup(), source + "backups");
  ASSERT_EQ(::mkfifo((source + "pipe").c_str(), 0600), 0);

  load("<Folder Path=\"" + source + "\" Name=\"site\"/>", "<ExcludeMasks><Mask>.log</Mask></ExcludeMasks>");
  job.create_folder_backup(0);

  const std::string archive = temp_root() + "store1/site.zip";
  EXPECT_EQ(entries(archive), (std::vector<std::string>{"site/b.txt", "site/outside/o.txt", "site/sub/c.txt"}));
  CommandResult listing = run_command_result({"/usr/bin/zipinfo", "-T", archive, "site/b.txt"});
  EXPECT_NE(listing.out.find("-rw-r-----"), std::string::npos) << listing.out;
  ::setenv("TZ", "UTC", 1);
  listing = run_command_result({"/usr/bin/zipinfo", "-T", archive, "site/b.txt"});
  ::unsetenv("TZ");
  EXPECT_NE(listing.out.find("20200102.030406"), std::string::npos) << listing.out;

  const std::string log = log_text();
  for (const std::string& line : {"a link to a folder that holds it is skipped - " + source + "sub/up",
                                  "a link to a folder that holds it is skipped - " + source + "root",
                                  "a link that names nothing is skipped - " + source + "dangling",
                                  "a path inside the backup folder is skipped - " + source + "backups",
                                  "an entry that is neither a file nor a folder is skipped - " + source + "pipe"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(job.params.at("CountErrors"), 0);
  EXPECT_EQ(job.params.at("ObjectType"), 4);
  EXPECT_EQ(job.params.at("FullObjectName"), "site.zip");
}

TEST_F(FolderBackupTest, TwoDestinationsTwoObjectsAndNothingLeftBehind) {
  write_file(source + "index.html", "<html/>");
  load("<Folder Path=\"" + source.substr(1) + "\" Name=\"site\"/>");
  job.create_folder_backup(0);
  job.create_folder_backup(1);

  for (const char* store : {"store1/", "store2/"}) {
    EXPECT_EQ(entries(temp_root() + store + "site.zip"), std::vector<std::string>{"site/index.html"});
  }
  EXPECT_TRUE(names_in(job.run_folder()).empty());
  EXPECT_EQ(objects(), (std::vector<std::tuple<long long, std::string, bool>>{{3, "site", true}, {4, "site", true}}));
  const auto reports = cloud().requests_to("TraceBackupObject");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].json_body().at("ObjectFileInfos").at(0).at("FileName"), "site.zip");
  EXPECT_EQ(reports[1].json_body().at("DestinationId"), 4);
  const auto results = cloud().requests_to("TraceBackupObjectResult");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].json_body().at("BackupObjectResultKey"), results[1].json_body().at("BackupObjectResultKey"));
  EXPECT_EQ(results[0].json_body().at("ObjectType"), 4);
}

TEST_F(FolderBackupTest, RefusedFoldersAreCountedAndRecordedAsFailed) {
  write_file(source + "index.html", "<html/>");
  load("<Folder Path=\"\" Name=\"empty\"/><Folder Path=\"/\" Name=\"root\"/><Folder Path=\"" + source +
       "\" Name=\"../up\"/><Folder Path=\"" + temp_root() + "missing\" Name=\"gone\"/><Folder Path=\"" + source +
       "\" Name=\"site\"/>");
  job.create_folder_backup(0);

  EXPECT_EQ(job.params.at("CountErrors"), 4);
  EXPECT_EQ(names_in(temp_root() + "store1/"), std::vector<std::string>{"site.zip"});
  EXPECT_EQ(objects(), (std::vector<std::tuple<long long, std::string, bool>>{
                           {3, "empty", false}, {3, "root", false}, {3, "../up", false}, {3, "gone", false},
                           {3, "site", false}}));
  const std::string log = log_text();
  for (const std::string& line :
       {std::string("making folder backup failed: the folder path '' names no folder to back up"),
        std::string("making folder backup failed: the folder path '/' names no folder to back up"),
        std::string("making folder backup failed: '../up' is not a bare file name"),
        "making folder backup failed: the folder " + temp_root() + "missing/ does not exist"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(names_in(job.run_folder()).empty());
}

TEST_F(FolderBackupTest, AFolderOrArchiveLargerThanTheFreeSpaceFailsAndLeavesNothing) {
  // The free space is read on PathToBackup's file system: a tmpfs of 516 KiB
  // mounted there, 4 KiB of it the run folder's owner marker, allows 512 x
  // 1000 bytes.
  fs::create_directories(source + "exact");
  write_file(source + "exact/data", std::string(512000, 'a'));
  fs::create_directories(source + "over");
  write_file(source + "over/data", std::string(512001, 'a'));
  // Noise does not compress: once its copy and its archive take their space,
  // what is left is less than the archive.
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  fs::create_directories(source + "noise");
  write_file(source + "noise/data", noise);

  const int rc = in_pid_namespace([&] {
    fs::create_directories(path_to_backup());
    if (::mount("tmpfs", path_to_backup().c_str(), "tmpfs", 0, "size=516k,mode=0700") != 0) ::_exit(kNoNamespace);
    load("<Folder Path=\"" + source + "exact\" Name=\"exact\"/><Folder Path=\"" + source +
         "over\" Name=\"over\"/><Folder Path=\"" + source + "noise\" Name=\"noise\"/>");
    job.create_folder_backup(0);

    EXPECT_EQ(objects(), (std::vector<std::tuple<long long, std::string, bool>>{
                             {3, "exact", true}, {3, "over", false}, {3, "noise", false}}));
    EXPECT_EQ(job.params.at("CountErrors"), 2);
    const std::string log = log_text();
    for (const std::string& line :
         {"making folder backup failed: the folder " + source + "over/ is larger than the free space",
          std::string("making folder backup failed: folder size is more than free space")}) {
      EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(names_in(job.run_folder()).empty());
  });
  if (rc == kNoNamespace) GTEST_SKIP() << "no tmpfs can be mounted in a namespace of its own here";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(names_in(temp_root() + "store1/"), std::vector<std::string>{"exact.zip"});
}

}  // namespace
}  // namespace korvex::test
