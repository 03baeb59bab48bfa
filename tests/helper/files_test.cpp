#include "helper/files.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>

#include "helper/core_support.h"
#include "support/failing_calls.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_file;
using test::write_file;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::fresh_app_dir();
    dir_ = test::temp_root() + "files/";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string dir_;
};

TEST_F(FilesTest, CreateDirectory) {
  // Relative paths count from the root, whatever the current folder.
  const std::string relative = dir_.substr(1) + "a/b";
  create_directory(relative);
  EXPECT_TRUE(fs::is_directory(dir_ + "a/b"));

  create_directory(dir_ + "a/b/");  // existing folder: nothing happens
  write_file(dir_ + "file", "x");
  create_directory(dir_ + "file");  // existing file: left alone
  EXPECT_EQ(read_file(dir_ + "file"), "x");

  EXPECT_EQ(error_of([] { create_directory(""); }), "can't create folder '': No such file or directory");
  EXPECT_EQ(error_of([] { create_directory("   "); }), "can't create folder '': No such file or directory");
  EXPECT_EQ(error_of([&] { create_directory(dir_ + "file/sub"); }),
            "can't create folder '" + dir_ + "file': File exists");
  EXPECT_EQ(error_of([&] { create_directory(dir_ + std::string("x\0y", 3)); }),
            "invalid folder path: it holds a NUL character");
  EXPECT_FALSE(fs::exists(dir_ + "x"));
}

TEST_F(FilesTest, CreateDirectoryWithAModeIgnoresTheUmask) {
  test::ScopedUmask open_umask(0);
  create_directory(dir_ + "work/backups/", 0700);
  EXPECT_EQ(test::mode_of(dir_ + "work"), 0700u);
  EXPECT_EQ(test::mode_of(dir_ + "work/backups"), 0700u);
  // Without a mode: private, whatever the umask.
  create_directory(dir_ + "plain/");
  EXPECT_EQ(test::mode_of(dir_ + "plain"), 0700u);
  test::ScopedUmask narrow_umask(0277);
  create_directory(dir_ + "narrow/");
  EXPECT_EQ(test::mode_of(dir_ + "narrow"), 0700u);
}

TEST_F(FilesTest, RemoveFilesAndFolders) {
  remove_file_or_dir({});
  write_file(dir_ + "file", "x");
  fs::create_directories(dir_ + "tree/sub");
  write_file(dir_ + "tree/sub/f", "y");
  fs::create_directories(dir_ + "target");
  write_file(dir_ + "target/keep", "z");
  fs::create_directory_symlink(dir_ + "target", dir_ + "link");
  fs::create_symlink(dir_ + "nowhere", dir_ + "dangling");

  remove_file_or_dir({dir_ + "missing", dir_ + "file", dir_ + "tree", dir_ + "link", dir_ + "dangling"});
  EXPECT_FALSE(fs::exists(dir_ + "file"));
  EXPECT_FALSE(fs::exists(dir_ + "tree"));
  EXPECT_FALSE(fs::is_symlink(dir_ + "link"));
  EXPECT_EQ(read_file(dir_ + "target/keep"), "z");  // the link, not its target
  EXPECT_TRUE(fs::is_symlink(dir_ + "dangling"));   // a dangling link counts as nothing
}

TEST_F(FilesTest, RemoveRefusesBadPathsBeforeDeletingAnything) {
  write_file(dir_ + "file", "x");
  const std::pair<std::string, std::string> cases[] = {
      {"/", "refused to remove the root folder"},
      {"//", "refused to remove the root folder"},
      {"/tmp/..", "refused to remove the root folder"},
      {dir_ + std::string("fi\0le", 5), "refused to remove a path holding a NUL character"},
  };
  for (const auto& [bad, error] : cases) {
    EXPECT_EQ(error_of([&] { remove_file_or_dir({dir_ + "file", bad}); }), error) << bad;
    EXPECT_TRUE(fs::exists(dir_ + "file"));
  }
}

TEST_F(FilesTest, CopyFile) {
  fs::create_directories(dir_ + "src");
  fs::create_directories(dir_ + "dst");
  write_file(dir_ + "src/backup.zip", std::string("bin\0ary", 7));
  write_file(dir_ + "dst/backup.zip", "a longer old content");
  copy_file("backup.zip", dir_ + "src", dir_ + "dst/");  // no final "/" on the source
  EXPECT_EQ(read_file(dir_ + "dst/backup.zip"), std::string("bin\0ary", 7));

  fs::create_directories(dir_ + "fresh");
  copy_file("backup.zip", dir_ + "src/", dir_ + "fresh/");
  EXPECT_EQ(test::mode_of(dir_ + "fresh/backup.zip"), 0600u);
}

TEST_F(FilesTest, CopyReplacesWhatStandsAtTheTargetName) {
  test::ScopedUmask open_umask(0);
  fs::create_directories(dir_ + "src");
  fs::create_directories(dir_ + "dst");
  write_file(dir_ + "src/backup.zip", "new");
  // An existing file readable by others becomes a private one.
  write_file(dir_ + "dst/backup.zip", "old");
  fs::permissions(dir_ + "dst/backup.zip", static_cast<fs::perms>(0644));
  copy_file("backup.zip", dir_ + "src/", dir_ + "dst/");
  EXPECT_EQ(read_file(dir_ + "dst/backup.zip"), "new");
  EXPECT_EQ(test::mode_of(dir_ + "dst/backup.zip"), 0600u);

  // A link planted at the name is replaced; the file it named is untouched.
  write_file(dir_ + "victim", "keep");
  fs::permissions(dir_ + "victim", static_cast<fs::perms>(0644));
  fs::create_symlink(dir_ + "victim", dir_ + "dst/planted.zip");
  write_file(dir_ + "src/planted.zip", "new");
  copy_file("planted.zip", dir_ + "src/", dir_ + "dst/");
  EXPECT_FALSE(fs::is_symlink(dir_ + "dst/planted.zip"));
  EXPECT_EQ(read_file(dir_ + "dst/planted.zip"), "new");
  EXPECT_EQ(test::mode_of(dir_ + "dst/planted.zip"), 0600u);
  EXPECT_EQ(read_file(dir_ + "victim"), "keep");
  EXPECT_EQ(test::mode_of(dir_ + "victim"), 0644u);
}

// Every file below `dir`, as paths relative to it.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FilesTest, CopyRefusesNamesThatAreNotBare) {
  // Each source exists and each target folder is writable: only the name can
  // make these copies fail.
  fs::create_directories(dir_ + "src/etc");
  fs::create_directories(dir_ + "out/deep/etc");
  fs::create_directories(dir_ + "out/src");
  write_file(dir_ + "f.sql", "data");
  write_file(dir_ + "src/f.sql", "data");
  write_file(dir_ + "src/etc/passwd", "data");
  const auto before = files_below(dir_);
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"../f.sql", "Failed to copy a file: '../f.sql' is not a bare file name"},
      {"../src/f.sql", "Failed to copy a file: '../src/f.sql' is not a bare file name"},
      {"/etc/passwd", "Failed to copy a file: '/etc/passwd' is not a bare file name"},
      {"etc/passwd", "Failed to copy a file: 'etc/passwd' is not a bare file name"},
      {"..", "Failed to copy a file: '..' is not a bare file name"},
      {".", "Failed to copy a file: '.' is not a bare file name"},
      {"", "Failed to copy a file: '' is not a bare file name"},
      {std::string("f.sql\0x", 7), "Failed to copy a file: its name holds a NUL character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { copy_file(c.name, dir_ + "src/", dir_ + "out/deep/"); }), c.error) << c.name;
  }
  EXPECT_EQ(files_below(dir_), before);
}

TEST_F(FilesTest, CopyFileFailures) {
  fs::create_directories(dir_ + "src");
  write_file(dir_ + "src/f.sql", "data");
  EXPECT_EQ(error_of([&] { copy_file("missing.sql", dir_ + "src/", "/dst/"); }),
            "Failed to copy a file missing.sql to /dst/. " + dir_ + "src/ dir does not exists.");
  EXPECT_EQ(error_of([&] { copy_file("f.sql", dir_ + "nowhere/", "/dst/"); }),
            "Failed to copy a file f.sql to /dst/. " + dir_ + "nowhere/ dir does not exists.");
  EXPECT_EQ(error_of([&] { copy_file("f.sql", dir_ + "src/", dir_ + "src"); }),  // onto itself
            "can't copy '" + dir_ + "src/f.sql' to '" + dir_ + "src/f.sql': they are the same file");
  EXPECT_EQ(read_file(dir_ + "src/f.sql"), "data");
  EXPECT_EQ(error_of([&] { copy_file("f.sql", dir_ + "src/", dir_ + "absent/"); }),
            "can't create '" + dir_ + "absent/f.sql': No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "absent"));  // the destination folder is the caller's
}

// The sync stands between a file's write and its rename. When it fails, a
// Kept file never takes its name (an older file there stays as it was) and no
// temporary file is left; a Transient file is never synced, so it is put in
// place all the same.
TEST_F(FilesTest, OnlyAKeptFileIsSyncedBeforeItTakesItsName) {
  struct Case {
    FileLife life;
    const char* before;  // what stood at the name, nullptr for nothing
    std::optional<std::string> after;
    bool fails;
  };
  const Case cases[] = {
      {FileLife::Kept, nullptr, std::nullopt, true},
      {FileLife::Kept, "old", "old", true},
      {FileLife::Transient, nullptr, "new", false},
      {FileLife::Transient, "old", "new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.life == FileLife::Kept ? "kept" : "transient") + (c.before ? ", replacing" : ""));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.before) write_file(dir_ + "f.sql", c.before);
    const auto error = test::run_with_failing_calls({SYS_fsync, SYS_fdatasync}, EIO, [&] {
      ReplacingFile file(dir_, "f.sql", c.life);
      if (::write(file.fd(), "new", 3) != 3) throw Error("short write");
      file.commit();
    });
    if (c.fails) {
      EXPECT_EQ(error, "can't write '" + dir_ + "f.sql': Input/output error");
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
    if (c.after) {
      EXPECT_EQ(read_file(dir_ + "f.sql"), *c.after);
      EXPECT_EQ(files_below(dir_), std::vector<std::string>{"f.sql"});
    } else {
      EXPECT_EQ(files_below(dir_), std::vector<std::string>{});
    }
  }
}

TEST_F(FilesTest, CreateTestFile) {
  const std::string name = create_test_file(dir_ + "dest/sub/");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(test_file_\d{13,}\.txt)"))) << name;
  EXPECT_EQ(read_file(dir_ + "dest/sub/" + name), "Test string");
  write_file(dir_ + "blocked", "");
  const auto blocked = error_of([&] { create_test_file(dir_ + "blocked/"); }).value_or("");
  EXPECT_TRUE(std::regex_match(blocked, std::regex("can't create '" + dir_ + R"(blocked/test_file_\d+\.txt': Not a directory)")))
      << blocked;
}

TEST_F(FilesTest, FileContentLines) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb", {"a\n", "b"}},
      {"", {}},
      {"a\r\nb\rc\n", {"a\n", "b\n", "c\n"}},
      {"\n\n", {"\n", "\n"}},
      {"caf\xc3\xa9\n", {"caf\xc3\xa9\n"}},
  };
  for (const Case& c : cases) {
    write_file(dir_ + "text", c.content);
    EXPECT_EQ(get_file_content_bytes(dir_ + "text"), c.lines) << c.content;
  }
  write_file(dir_ + "text", "ok\nbad \xff\xfe\n");
  EXPECT_EQ(error_of([&] { get_file_content_bytes(dir_ + "text"); }), "'" + dir_ + "text' is not UTF-8 text");
  EXPECT_EQ(error_of([&] { get_file_content_bytes(dir_ + "absent"); }),
            "can't open '" + dir_ + "absent': No such file or directory");
  EXPECT_EQ(error_of([&] { get_file_content_bytes(dir_); }), "can't read '" + dir_ + "': Is a directory");
}

TEST_F(FilesTest, DiskFreeSpaceOfTheGivenFolder) {
  const std::string free = get_disk_free_space(dir_);
  ASSERT_TRUE(std::regex_match(free, std::regex(R"(\d+)"))) << free;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
  const double expected = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1024;
  EXPECT_LT(std::fabs(std::stod(free) - expected), 64.0 * 1024);  // within 64 MiB of others' writes

  // The answer is about the folder's own file system, not the current one.
  EXPECT_EQ(get_disk_free_space("/proc"), "0");
  EXPECT_EQ(error_of([&] { get_disk_free_space(dir_ + "absent"); }),
            "can't measure free space of '" + dir_ + "absent': No such file or directory");
}

TEST(ApproximateSize, Table) {
  struct Case {
    double size;
    bool binary;
    const char* text;
  };
  const Case cases[] = {
      {0, false, "0.000KB"},
      {1, false, "0.001KB"},
      {999, false, "0.999KB"},
      {1000, false, "1.000KB"},
      {999999, false, "999.999KB"},
      {1536000, false, "1.536MB"},
      {1048576, false, "1.049MB"},
      {999999500, false, "1000.000MB"},
      {5e9, false, "5.000GB"},
      {1e26, false, "100.000YB"},
      {1024, true, "1.000KiB"},
      {1048576, true, "1.000MiB"},
      {512, true, "0.500KiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(approximate_size(c.size, c.binary), c.text) << c.size;
  EXPECT_EQ(error_of([] { approximate_size(-1); }), "File size can not be less the zero");
  EXPECT_EQ(error_of([] { approximate_size(2e27); }), "Too much bit file size");
  EXPECT_EQ(error_of([] { approximate_size(std::nan("")); }), "File size is not a number");
}

}  // namespace
}  // namespace korvex
