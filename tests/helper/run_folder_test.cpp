// Private run folders: the owner marker and the sweep that removes the folders
// of runs whose process has ended, and nothing else.
#include "helper/run_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "helper/process.h"
#include "helper/process_identity.h"
#include "helper/process_support.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using proc_test::count_of;
using proc_test::log_text;
using proc_test::scratch_dir;
using proc_test::write_file;

class RunFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::prepare_app_dir(); }

  // A run folder made by a child process that has ended since, holding
  // `bytes` bytes of files; `kept` when the run kept its files on purpose.
  static void ended_run(const std::string& folder, size_t bytes, bool kept = false) {
    ChildProcess child = run_subprocess([&] {
      make_run_folder(folder);
      fs::create_directories(folder + "/sub");
      write_file(folder + "/sub/dump.sql", std::string(bytes, 'd'));
      if (kept) keep_run_folder(folder);
    });
    ASSERT_TRUE(child.join());
    ASSERT_EQ(child.exit_code(), 0);
  }
};

TEST_F(RunFolderTest, OnlyFoldersOfEndedRunsGoEachLoggedOnceWithItsSize) {
  const std::string parent = scratch_dir("runs");
  const std::string outside = scratch_dir("runs-outside");
  ended_run(parent + "dead", 2 << 20);
  ended_run(parent + "kept", 10, true);
  ended_run(outside + "target", 10);
  fs::create_directory_symlink(outside + "target", parent + "link");
  make_run_folder(parent + "live");
  // A recycled id: the process now at the recorded pid started at another time.
  const ProcessIdentity self = own_process_identity();
  fs::create_directories(parent + "recycled");
  write_file(parent + "recycled/" + kRunOwnerFile,
             std::to_string(self.pid) + " " + std::to_string(self.start_time + 1) + "\n");
  fs::create_directories(parent + "unmarked");
  write_file(parent + "unmarked/data", "x");
  fs::create_directories(parent + "malformed");
  write_file(parent + "malformed/" + kRunOwnerFile, "12x 34\n");
  write_file(parent + "a-file", "x");

  unsigned long long dead_size = 0;  // the dump and the marker
  for (const auto& entry : fs::recursive_directory_iterator(parent + "dead")) {
    if (entry.is_regular_file()) dead_size += entry.file_size();
  }
  ASSERT_GT(dead_size, 2u << 20);
  std::vector<std::string> removed = remove_dead_run_folders(parent);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{parent + "dead", parent + "recycled"}));
  for (const char* stays : {"kept", "link", "live", "unmarked", "malformed", "a-file"}) {
    EXPECT_TRUE(fs::exists(parent + stays)) << stays;
  }
  EXPECT_TRUE(fs::exists(outside + "target/sub/dump.sql"));
  EXPECT_EQ(count_of(log_text(), "removed the folder " + parent + "dead of a run that ended without clearing it"), 1u);
  EXPECT_EQ(count_of(log_text(), "), " + std::to_string(dead_size) + " bytes"), 1u);

  // The next sweep finds nothing more and says nothing more.
  EXPECT_TRUE(remove_dead_run_folders(parent).empty());
  EXPECT_EQ(count_of(log_text(), "removed the folder " + parent + "dead"), 1u);
  EXPECT_TRUE(remove_dead_run_folders(parent + "missing").empty());
}

TEST_F(RunFolderTest, MarkerNamesTheProcessAndAFolderIsPrivate) {
  const std::string folder = scratch_dir("marked") + "run";
  ::umask(0);
  make_run_folder(folder);
  ::umask(022);
  EXPECT_EQ(proc_test::mode_of(folder) & 0777, 0700u);
  const ProcessIdentity self = own_process_identity();
  EXPECT_EQ(test::read_file(folder + "/" + kRunOwnerFile),
            std::to_string(self.pid) + " " + std::to_string(self.start_time) + "\n");
  keep_run_folder(folder);
  EXPECT_FALSE(fs::exists(folder + "/" + kRunOwnerFile));
  keep_run_folder(folder);  // no marker: nothing to do
}

}  // namespace
}  // namespace korvex
