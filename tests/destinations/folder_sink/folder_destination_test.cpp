#include "destinations/folder_sink/folder_destination.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>

#include "destinations/driver_suite.h"
#include "support/failing_calls.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

std::string dest_root() { return temp_root() + "dest/"; }

DestinationParams folder_settings(const std::string& path) {
  return {{"DestinationId", 5}, {"DestinationType", 1}, {"DestinationPath", path}};
}

DriverBackend folder_backend() {
  DriverBackend b;
  b.name = "folder";
  b.settings = [](const std::string& folder) { return folder_settings(dest_root() + folder); };
  b.make = [](const DestinationParams& p, const TransferTuning&) -> DestinationPtr {
    return std::make_unique<FolderDestination>(p);
  };
  return b;
}

INSTANTIATE_TEST_SUITE_P(Folder, DriverSuite, ::testing::Values(folder_backend()), backend_name);

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir(true);
    fs::create_directories(out_);
  }
  std::string out_ = temp_root() + "out/";
};

TEST_F(FolderTest, FolderComesFromThePathOnce) {
  const std::vector<std::pair<Map, std::string>> rows = {
      {"", ""},           {"  \t", ""},       {"backups", "/backups/"}, {"/mnt/nas/sql/", "/mnt/nas/sql/"},
      {"mnt//nas/", "/mnt//nas/"}, {"/", "//"},
  };
  for (const auto& [path, folder] : rows) {
    EXPECT_EQ(FolderDestination(folder_settings(path)).destination_path, folder) << path.dump();
  }
  EXPECT_EQ(error_of([] { FolderDestination(DestinationParams{{"DestinationType", 1}}); }),
            "the destination settings have no key 'DestinationPath'");
  EXPECT_EQ(error_of([] { FolderDestination(DestinationParams{{"DestinationPath", 7}}); }),
            "Failed to get correct path. Path 7 is not a string");
}

TEST_F(FolderTest, MissingLocalFileFailsWithTheCopyTextAfterMakingTheFolder) {
  const std::string folder = dest_root() + "a/b";
  FolderDestination d(folder_settings(folder));
  EXPECT_EQ(error_of([&] { d.send_backup_to_destination(out_, "gone.zip"); }),
            "Failed to copy a file gone.zip to " + folder + "/. " + out_ + " dir does not exists.");
  EXPECT_TRUE(fs::is_directory(folder));
}

// A copy that fails part way (here the file-size limit stands in for a full
// disk) keeps the stored backup and leaves no temporary file.
TEST_F(FolderTest, FailedSendKeepsTheStoredFile) {
  const std::string folder = dest_root() + "keep/";
  FolderDestination d(folder_settings(folder));
  write_file(out_ + "db.zip", "stored backup");
  d.send_backup_to_destination(out_, "db.zip");
  write_file(out_ + "db.zip", std::string(100000, 'x'));
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto error = error_of([&] { d.send_backup_to_destination(out_, "db.zip"); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("can't write '" + folder + "db.zip': File too large", 0), 0u) << *error;
  EXPECT_EQ(read_file(folder + "db.zip"), "stored backup");
  EXPECT_EQ(d.get_file_names_placed_at_destination(), std::vector<std::string>{"db.zip"});
}

// The stored copy is synced and then renamed into place: a failure injected
// at the sync, between the write and the rename, leaves no file under the
// final name (a copy stored earlier stays as it was) and no temporary file.
TEST_F(FolderTest, StoredCopyIsSyncedBeforeItTakesItsName) {
  const std::string folder = dest_root() + "synced/";
  FolderDestination d(folder_settings(folder));
  write_file(out_ + "old.zip", "stored backup");
  d.send_backup_to_destination(out_, "old.zip");
  write_file(out_ + "old.zip", "newer backup");
  write_file(out_ + "new.zip", "first backup");
  for (const std::string name : {"new.zip", "old.zip"}) {
    const auto error = run_with_failing_calls({SYS_fsync, SYS_fdatasync}, EIO,
                                              [&] { d.send_backup_to_destination(out_, name); });
    EXPECT_EQ(error, "can't write '" + folder + name + "': Input/output error");
  }
  EXPECT_EQ(d.get_file_names_placed_at_destination(), std::vector<std::string>{"old.zip"});
  EXPECT_EQ(read_file(folder + "old.zip"), "stored backup");
  // Without the fault the same sends store both.
  d.send_backup_to_destination(out_, "new.zip");
  d.send_backup_to_destination(out_, "old.zip");
  EXPECT_EQ(read_file(folder + "new.zip"), "first backup");
  EXPECT_EQ(read_file(folder + "old.zip"), "newer backup");
}

TEST_F(FolderTest, ListsRegularFilesOnlyHiddenOnesIncluded) {
  const std::string folder = dest_root() + "list/";
  FolderDestination d(folder_settings(folder));
  EXPECT_TRUE(error_of([&] { d.get_file_names_placed_at_destination(); }).has_value());  // not there yet
  fs::create_directories(folder + "sub.zip");
  write_file(folder + ".hidden.zip", "h");
  write_file(folder + "x.zip", "x");
  fs::create_symlink(folder + "x.zip", folder + "link.zip");
  auto names = d.get_file_names_placed_at_destination();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.zip", "link.zip", "x.zip"}));
  EXPECT_TRUE(d.is_file_exist("sub.zip"));  // any entry counts
  EXPECT_EQ(d.get_uploaded_file_size("link.zip"), 1);
}

// A blank folder would make every name relative to the current folder.
TEST_F(FolderTest, BlankPathStoresNothing) {
  FolderDestination d(folder_settings("  "));
  write_file(out_ + "db.zip", "x");
  fs::current_path(out_);
  EXPECT_EQ(error_of([&] { d.send_backup_to_destination(out_, "db.zip"); }), "the folder destination has no folder");
  EXPECT_EQ(error_of([&] { d.delete_file("db.zip"); }), "the folder destination has no folder");
  EXPECT_EQ(error_of([&] { d.get_file_names_placed_at_destination(); }), "the folder destination has no folder");
  EXPECT_EQ(read_file(out_ + "db.zip"), "x");
}

}  // namespace
}  // namespace korvex::test
