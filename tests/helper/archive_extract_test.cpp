// Backup archives unpacked with the real 7z: zip and 7z archives with and
// without a password, split backups joined in order, and failures that leave
// neither a partial dump nor a scratch folder behind.
#include "helper/archive_extract.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/process.h"
#include "support/failing_calls.h"
#include "support/stand_ins.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "pa ss\"$x;'-p";

// A dump-like text with a NUL byte and every line-end form.
std::string dump_text(int copies) {
  std::string text;
  for (int i = 0; i < copies; ++i) text += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'a\\'b');\r\n\n";
  return text + std::string("tail\0end", 8);
}

class ArchiveExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_root() + "archives-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    fs::remove_all(dir);
    fs::create_directories(dir + "src");
  }

  // Runs an archiver (the password may sit in its arguments: this is the
  // test making its fixture, not the agent).
  void make(std::vector<std::string> argv) {
    CommandOptions options;
    options.cwd = dir + "src";
    const CommandResult result = run_command_result(argv, options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // An archive in `dir` holding the one file `inner` with `content`.
  std::string archive_of(const std::string& name, const std::string& inner, const std::string& content,
                         std::vector<std::string> argv) {
    write_file(dir + "src/" + inner, content);
    argv.push_back(dir + name);
    argv.push_back(inner);
    make(argv);
    fs::remove(dir + "src/" + inner);
    return dir + name;
  }

  // Nothing but the expected names is left in `dir`.
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
};

TEST_F(ArchiveExtract, UnpacksEachKindIntoOneDump) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"plain.zip", {"zip", "-q", "-j"}, ""},
      {"by7z.zip", {"7z", "a", "-tzip", "-bso0"}, ""},
      {"secret.zip", {"7z", "a", "-tzip", "-bso0", "-p" + kPassword}, kPassword},
      {"plain.7z", {"7z", "a", "-bso0"}, ""},
      {"secret.7z", {"7z", "a", "-bso0", "-p" + kPassword}, kPassword},
      {"hidden-names.7z", {"7z", "a", "-bso0", "-mhe=on", "-p" + kPassword}, kPassword},
  };
  const std::string content = dump_text(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = archive_of(c.name, "shop202401011200.sql", content, c.argv);
    const std::string target = dir + "restore.sql";
    write_file(target, "an older dump");
    extract_joined({archive}, target, c.password);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(mode_of(target), 0600u);
    std::vector<std::string> left{c.name, "restore.sql", "src"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in_dir(), left);
    fs::remove(archive);
  }
  EXPECT_TRUE(is_archive_name("a.zip"));
  EXPECT_TRUE(is_archive_name("a.001.7z"));
  EXPECT_FALSE(is_archive_name("a.sql"));
  EXPECT_FALSE(is_archive_name("a.zip.sql"));
}

// Each part of a split dump is an archive of its own; the parts join in the
// order given, whatever their inner names.
TEST_F(ArchiveExtract, SplitPartsJoinInOrder) {
  const std::string content = dump_text(300);
  const size_t part = content.size() / 3 + 1;
  std::vector<std::string> archives;
  for (size_t i = 0, at = 0; at < content.size(); ++i, at += part) {
    const std::string suffix = "00" + std::to_string(i + 1);
    archives.push_back(archive_of("shop." + suffix + ".7z", "f0" + std::to_string(i), content.substr(at, part),
                                  {"7z", "a", "-bso0", "-p" + kPassword}));
  }
  ASSERT_EQ(archives.size(), 3u);
  extract_joined(archives, dir + "shop.sql", kPassword);
  EXPECT_EQ(read_file(dir + "shop.sql"), content);
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"shop.001.7z", "shop.002.7z", "shop.003.7z", "shop.sql", "src"}));

  // With every sync failing, a dump that is only loaded and removed is still
  // joined; one that is kept never takes its name.
  const auto joined = [&](const std::string& name, FileLife life) {
    return test::run_with_failing_calls({SYS_fsync, SYS_fdatasync}, EIO,
                                        [&] { extract_joined(archives, dir + name, kPassword, life); });
  };
  EXPECT_EQ(joined("transient.sql", FileLife::Transient), std::nullopt);
  EXPECT_EQ(read_file(dir + "transient.sql"), content);
  const auto error = joined("kept.sql", FileLife::Kept);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "can't write '" + dir + "kept.sql': Input/output error");
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"shop.001.7z", "shop.002.7z", "shop.003.7z", "shop.sql", "src",
                                                      "transient.sql"}));
}

// A failure anywhere leaves the target as it was and removes the scratch
// folder with every part extracted so far.
TEST_F(ArchiveExtract, FailuresKeepTheTargetAndLeaveNoFiles) {
  const std::string good = archive_of("good.7z", "a.sql", "part one\n", {"7z", "a", "-bso0", "-p" + kPassword});
  const std::string secret7z = archive_of("shop.7z", "shop.sql", dump_text(5), {"7z", "a", "-bso0", "-p" + kPassword});
  const std::string secret_zip =
      archive_of("shop.zip", "shop.sql", dump_text(5), {"7z", "a", "-tzip", "-bso0", "-p" + kPassword});
  write_file(dir + "src/one.sql", "1");
  write_file(dir + "src/two.sql", "2");
  make({"7z", "a", "-bso0", dir + "two.7z", "one.sql", "two.sql"});
  fs::create_symlink("/etc/passwd", dir + "src/link.sql");
  make({"7z", "a", "-bso0", "-snl", dir + "link.7z", "link.sql"});
  write_file(dir + "broken.7z", "not an archive at all");
  // Entries named to leave the folder (7z would write them inside, renamed).
  make({"python3", "-c",
        "import zipfile; z = zipfile.ZipFile('" + dir + "up.zip', 'w'); z.writestr('a/../../up.sql', 'x'); z.close()"});
  make({"python3", "-c",
        "import zipfile; z = zipfile.ZipFile('" + dir + "root.zip', 'w'); z.writestr('/tmp/root.sql', 'x'); z.close()"});

  // A wrong password makes 7z decrypt noise, which the archive's random salt
  // makes differ from run to run: the decoder mostly stops at it ("Data
  // Error"); for a short entry it now and then decodes it to bytes whose
  // checksum fails ("CRC Failed"). A zip's legacy encryption checks the
  // password by one header byte first ("Wrong password"), which one wrong
  // password in 256 passes.
  auto wrong_password = [](const std::string& archive, const std::string& entry, bool zip) {
    const std::string head = "failed to extract " + archive + " - ERROR: ";
    const std::string data_error = head + "Data Error in encrypted file. Wrong password? : " + entry;
    if (zip) return std::vector<std::string>{head + "Wrong password : " + entry, data_error};
    return std::vector<std::string>{
        data_error, head + "CRC Failed in encrypted file. Wrong password? : " + entry + "\nERROR: Data Error : #0"};
  };
  struct Case {
    const char* name;
    std::vector<std::string> archives;
    std::string password;
    std::vector<std::string> errors;  // any one of them
  };
  const std::vector<Case> cases = {
      {"wrong password, 7z", {secret7z}, "wrong", wrong_password("shop.7z", "shop.sql", false)},
      {"no password, 7z", {secret7z}, "", wrong_password("shop.7z", "shop.sql", false)},
      {"wrong password, zip", {secret_zip}, "wrong", wrong_password("shop.zip", "shop.sql", true)},
      {"wrong password in a later part", {good, secret_zip}, "wrong", wrong_password("good.7z", "a.sql", false)},
      {"a later part is no archive", {good, dir + "broken.7z"}, kPassword,
       {"failed to extract broken.7z - ERROR: " + dir + "broken.7z\n" + dir +
        "broken.7z\nOpen ERROR: Cannot open the file as [7z] archive\n\n\nERRORS:\nIs not archive"}},
      {"two files", {dir + "two.7z"}, "", {"two.7z holds 2 files, one was expected"}},
      {"an entry with a step up", {good, dir + "up.zip"}, kPassword, {"up.zip holds an entry outside its folder"}},
      {"an entry by an absolute path", {dir + "root.zip"}, "", {"root.zip holds an entry outside its folder"}},
      {"a link", {dir + "link.7z"}, "", {"link.7z holds an entry that is not a regular file"}},
      {"line break in the password", {secret7z}, "pw\nmore", {"an archive password can not hold a line break"}},
      {"no archive", {}, "", {"there is no archive to extract"}},
  };
  const std::vector<std::string> before = [&] {
    write_file(dir + "restore.sql", "an older dump");
    return names_in_dir();
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> error =
        error_of([&] { extract_joined(c.archives, dir + "restore.sql", c.password); });
    EXPECT_TRUE(error && std::find(c.errors.begin(), c.errors.end(), *error) != c.errors.end())
        << error.value_or("(no error)");
    EXPECT_EQ(read_file(dir + "restore.sql"), "an older dump");
    EXPECT_EQ(names_in_dir(), before);
  }
}

// The password reaches 7z on its standard input and never in its arguments.
TEST_F(ArchiveExtract, PasswordNeverInTheArguments) {
  const std::string archive = archive_of("shop.7z", "shop.sql", "dump\n", {"7z", "a", "-bso0", "-p" + kPassword});
  const std::string real = run_command_result({"sh", "-c", "command -v 7z"}).out;
  StandIns bin;
  bin.add_recorder("7z", "exec " + trimmed(real) + " \"$@\"");
  extract_joined({archive}, dir + "shop.sql", kPassword);
  EXPECT_EQ(read_file(dir + "shop.sql"), "dump\n");
  const std::string calls = bin.calls("7z");
  // The entries' names are listed before anything is extracted.
  EXPECT_TRUE(calls.starts_with("l -slt -- " + archive + "\nx -y ")) << calls;
  EXPECT_EQ(calls.find("pa ss"), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" -p"), std::string::npos) << calls;
}

}  // namespace
}  // namespace korvex::test
