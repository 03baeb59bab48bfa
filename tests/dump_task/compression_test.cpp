// The archive step on small files: zip and 7z with and without a password,
// hostile names and passwords, the job owner's options, priority, splitting;
// and the job's refusals before any dump.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "dump_task/backup_fixture.h"
#include "engine_hub/db_server.h"
#include "helper/host_support.h"

namespace korvex::test {
namespace {

// The wrapped archivers record their nice value and command line here.
std::string trace_file() { return temp_root() + "archiver_trace"; }
std::string wrapper_dir() { return temp_root() + "wrapped_bin/"; }

// A sqlcmd that each test writes for itself.
std::string sqlcmd_standin() { return temp_root() + "sqlcmd_standin"; }

// A folder in PATH's front whose 7z and zip note their nice value and
// command line and then run the real program.
class WrapperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::create_directories(wrapper_dir());
    for (const char* program : {"7z", "zip"}) {
      const std::string path = wrapper_dir() + program;
      write_file(path, "#!/bin/sh\nnice >> '" + trace_file() + "'\ntr '\\0' ' ' < /proc/$$/cmdline >> '" +
                           trace_file() + "'\necho >> '" + trace_file() + "'\nexec /usr/bin/" + program +
                           " \"$@\"\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "MssqlServiceUser=nobody\nSqlcmdPath=" << sqlcmd_standin() << "\n";
    ::setenv("PATH", (wrapper_dir() + ":" + std::getenv("PATH")).c_str(), 1);
  }
};
[[maybe_unused]] ::testing::Environment* const g_wrappers = ::testing::AddGlobalTestEnvironment(new WrapperEnvironment);

constexpr const char* kPassword = "p w'\"$;x`\\";

constexpr const char* kNonAsciiZip =
    "the archive password holds a character outside ASCII, which an encrypted zip cannot take; use the 7z format "
    "(AES-256) or an ASCII password";

class CompressionTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    add_connection("mysql", "127.0.0.1", 1, "nobody", "");
    folder = temp_root() + "arch/";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::remove(trace_file());
  }

  // A loaded job of one database with the given compression section.
  void load(const std::string& compression_info) {
    add_job(backup_description({"shop"}, kSendAfterAll, compression_info));
    job.set_job_settings(start_request());
  }

  // What `argv` prints, failing the test when it fails.
  // The real programs, not the wrappers.
  static std::string run(std::vector<std::string> argv) {
    argv[0] = "/usr/bin/" + argv[0];
    CommandResult result = run_command_result(argv);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    return result.out;
  }

  BackupJob job;
  std::string folder;
};

TEST_F(CompressionTest, ArchivesOpenWithTheirPasswordWhateverTheNames) {
  struct Case {
    const char* engine;
    const char* level;
    bool encrypted;
    const char* extension;
  };
  const Case cases[] = {{"EInternal", "Normal", false, ".zip"}, {"EInternal", "Highest", true, ".zip"},
                        {"E7Zip", "Lowest", false, ".7z"},      {"E7Zip", "Normal", true, ".7z"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + (c.encrypted ? " encrypted" : ""));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::remove(trace_file());
    job.settings.compression = CompressionSettings();
    job.settings.compression.engine = c.engine;
    job.settings.compression.level = c.level;
    job.settings.compression.encryption_enabled = c.encrypted;
    job.settings.compression.password = kPassword;
    job.settings.compression.command_line_options = "";
    job.settings.compression.enabled = true;
    job.settings.compression.priority = "Normal";
    // A name that is a wildcard for its neighbour, and a neighbour.
    write_file(folder + "-a*b?.sql", "dump text\n");
    write_file(folder + "-axbc.sql", "other\n");
    job.compress_file(folder, "-a*b?", c.extension, ".sql");

    const std::string archive = folder + "-a*b?" + c.extension;
    const std::string listing = run({"7z", "l", "-slt", "-p" + std::string(kPassword), archive});
    EXPECT_NE(listing.find("Path = -a*b?.sql"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("-axbc.sql"), std::string::npos);
    EXPECT_EQ(listing.find("Encrypted = +") != std::string::npos, c.encrypted) << listing;
    if (std::string(c.extension) == ".zip") {
      run(c.encrypted ? std::vector<std::string>{"unzip", "-t", "-P", kPassword, archive}
                      : std::vector<std::string>{"unzip", "-t", archive});
    } else {
      run({"7z", "t", "-p" + std::string(kPassword), archive});
    }
    // The password reached no command line.
    EXPECT_EQ(read_file(trace_file()).find(kPassword), std::string::npos);
    EXPECT_EQ(log_text().find("p w'"), std::string::npos);
  }
}

TEST_F(CompressionTest, RefusedInputFailsBeforeAnyArchiverStarts) {
  struct Case {
    const char* engine;
    const char* level;
    const char* options;
    const char* password;
    const char* error;
  };
  const Case cases[] = {
      {"E7Zip", "Normal", "-mmt2 -x!*.sql", "", "compression option '-x!*.sql' is not allowed"},
      {"E7Zip", "Normal", "-o/tmp", "", "compression option '-o/tmp' is not allowed"},
      {"E7Zip", "Normal", "-W/tmp", "", "compression option '-W/tmp' is not allowed"},
      {"E7Zip", "Normal", "-v10m", "", "compression option '-v10m' is not allowed"},
      {"E7Zip", "Normal", "-sdel", "", "compression option '-sdel' is not allowed"},
      {"E7Zip", "Normal", "-tzip", "", "compression option '-tzip' is not allowed"},
      {"E7Zip", "Normal", "-pother", "", "compression option '-pother' is not allowed"},
      {"E7Zip", "Normal", "-spf", "", "compression option '-spf' is not allowed"},
      {"E7Zip", "Normal", "-ai@list", "", "compression option '-ai@list' is not allowed"},
      {"E7Zip", "Normal", "/etc/shadow", "", "compression option '/etc/shadow' is not allowed"},
      {"E7Zip", "Normal", "--", "", "compression option '--' is not allowed"},
      {"E7Zip", "Normal", "-mx9 -ssw", "", "compression option '-ssw' is not allowed"},
      {"E7Zip", "Normal", "-m", "", "compression option '-m' is not allowed"},
      {"E7Zip", "Normal", "-mx9!x", "", "compression option '-mx9!x' is not allowed"},
      {"E7Zip", "Normal", "", "two\nlines", "the archive password holds a line break"},
      {"EInternal", "Normal", "", "p\xC3\xA4ss", kNonAsciiZip},
      {"EInternal", "Normal", "", "\xCE\xA9", kNonAsciiZip},
      {"EInternal", "Normal", "", "\xF0\x9F\x94\x91", kNonAsciiZip},
      {"EInternal", "Normal", "", "two\nlines", "the archive password holds a line break"},
      {"Gzip", "Normal", "", "", "unknown compression engine 'Gzip'"},
      {"E7Zip", "Fastest", "", "", "unknown compression level 'Fastest'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(trace_file());
    write_file(app_dir() + "korvex.log", "");
    job.settings.compression = CompressionSettings();
    job.settings.compression.engine = c.engine;
    job.settings.compression.level = c.level;
    job.settings.compression.encryption_enabled = std::string(c.password).size() > 0;
    job.settings.compression.password = c.password;
    job.settings.compression.command_line_options = c.options;
    job.settings.compression.enabled = true;
    job.settings.compression.priority = "Normal";
    write_file(folder + "db.sql", "x");
    EXPECT_EQ(error_of([&] { job.compress_file(folder, "db", ".7z", ".sql"); }), c.error);
    EXPECT_FALSE(fs::exists(trace_file()));
    EXPECT_FALSE(fs::exists(folder + "db.7z"));
  }
  // An unknown engine or level fails before the line that names encryption.
  EXPECT_NE(log_text().find("try to compress a file"), std::string::npos);
  EXPECT_EQ(log_text().find("compress a backup without an encryption"), std::string::npos);
}

// Only switches that change how the archive is compressed reach 7z; one that
// reads or writes another file fails before 7z starts and leaves nothing.
TEST_F(CompressionTest, OnlyMethodSwitchesReachSevenZip) {
  const std::string outside = temp_root() + "outside/";
  fs::create_directories(outside);
  struct Case {
    std::string options;
    bool allowed;
  };
  const Case cases[] = {
      {"-mx9 -mmt2 -ms=on -mhe=on -mhc=off -mtc=on -mta=on -mtm=off -mf=off -m0=LZMA2:d=1m", true},
      {"-MX9 -MMT=2 -MS=e -MHE=ON -MF=BCJ2", true},
      {"-up0q0r2x2y2z1w2!" + outside + "copy.7z", false},
      {"-UP0Q0R2X2Y2Z1W2!" + outside + "copy.7z", false},
      {"-mx9 -u-!" + outside + "copy.7z", false},
      {"-sfx/etc/shadow", false},
      {"-SFX/etc/shadow", false},
      {"-saa", false},
      {"-SAE", false},
      {"-w" + outside, false},
      {"-ssw", false},
      {outside + "copy.7z", false},
      {"@" + outside + "list", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::remove(trace_file());
    job.settings.compression = CompressionSettings();
    job.settings.compression.engine = "E7Zip";
    job.settings.compression.level = "Normal";
    job.settings.compression.encryption_enabled = true;
    job.settings.compression.password = kPassword;
    job.settings.compression.command_line_options = c.options;
    job.settings.compression.enabled = true;
    job.settings.compression.priority = "Normal";
    write_file(folder + "db.sql", "dump text\n");
    const std::optional<std::string> failure = error_of([&] { job.compress_file(folder, "db", ".7z", ".sql"); });
    if (c.allowed) {
      EXPECT_FALSE(failure) << *failure;
      EXPECT_NE(read_file(trace_file()).find(" " + c.options + " -p "), std::string::npos) << read_file(trace_file());
      run({"7z", "t", "-p" + std::string(kPassword), folder + "db.7z"});
    } else {
      const std::string word = c.options.substr(c.options.rfind(' ') + 1);
      EXPECT_EQ(failure, "compression option '" + word + "' is not allowed");
      EXPECT_FALSE(fs::exists(trace_file()));
    }
    EXPECT_TRUE(names_in(outside).empty());
    std::vector<std::string> made = {"db.sql"};
    if (c.allowed) made.insert(made.begin(), "db.7z");
    EXPECT_EQ(names_in(folder), made);
  }
}

TEST_F(CompressionTest, OwnersSwitchesPassAndThePriorityIsSetBeforeTheArchiverStarts) {
  struct Case {
    const char* priority;
    const char* nice;
  };
  // Normal (and an unknown priority) leave the archiver at the niceness it
  // inherits, whatever the test itself was started with.
  errno = 0;
  const std::string inherited = std::to_string(::getpriority(PRIO_PROCESS, 0));
  ASSERT_EQ(errno, 0);
  for (const Case& c : {Case{"Idle", "10"}, Case{"BelowNormal", "5"}, Case{"Normal", inherited.c_str()},
                        Case{"Unheard", inherited.c_str()}}) {
    SCOPED_TRACE(c.priority);
    fs::remove(trace_file());
    job.settings.compression = CompressionSettings();
    job.settings.compression.engine = "E7Zip";
    job.settings.compression.level = "Normal";
    job.settings.compression.encryption_enabled = true;
    job.settings.compression.password = kPassword;
    job.settings.compression.command_line_options = " -mmt2  -MHE=on ";
    job.settings.compression.enabled = true;
    job.settings.compression.priority = c.priority;
    write_file(folder + "db.sql", "x");
    fs::remove(folder + "db.7z");
    job.compress_file(folder, "db", ".7z", ".sql");
    std::istringstream trace(read_file(trace_file()));
    std::string nice, command;
    std::getline(trace, nice);
    std::getline(trace, command);
    EXPECT_EQ(nice, c.nice);
    EXPECT_NE(command.find(" a -mx5 -mmt2 -MHE=on -p -spd " + folder + "db.7z " + folder + "db.sql"), std::string::npos)
        << command;
  }
  EXPECT_NE(log_text().find("set process priority failed: unknown compression priority 'Unheard'"), std::string::npos);
}

TEST_F(CompressionTest, ALargeDumpIsSplitIntoPartsEachItsOwnArchive) {
  std::string dump;
  for (int i = 0; dump.size() < 2500; ++i) dump += "INSERT INTO t VALUES (" + std::to_string(i * 7919) + ");\n";
  struct Case {
    long long max;
    std::vector<std::string> archives;
  };
  const Case cases[] = {{static_cast<long long>(dump.size()), {"shop.zip"}},
                        {static_cast<long long>(dump.size()) - 1, {"shop.001.zip", "shop.002.zip"}},
                        {1000, {"shop.001.zip", "shop.002.zip", "shop.003.zip"}}};
  load(compression("EInternal"));
  job.settings.compression.encryption_enabled = true;
  job.settings.compression.password = "a b";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(folder + "shop.sql", dump);
    job.run.size = static_cast<long long>(dump.size());
    job.settings.compression.max_file_size = c.max;
    EXPECT_EQ(job.compress_backup(folder, "shop", ".zip", ".sql"), c.archives);
    std::vector<std::string> left = c.archives;
    left.push_back("shop.sql");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(folder), left);  // no split folder, the dump untouched
    // Each part extracted and joined in order gives the dump back.
    std::string rebuilt;
    for (const std::string& archive : c.archives) rebuilt += run({"unzip", "-p", "-P", "a b", folder + archive});
    EXPECT_TRUE(rebuilt == dump);
  }
}

TEST_F(CompressionTest, AnArchiverThatFillsTheFolderSaysWhatItWroteAndNamesTheFullDisk) {
  // Noise does not compress: a 300 KB dump on a 512 KiB tmpfs leaves no room
  // for its archive. zip says so on standard output, 7z on standard error.
  std::mt19937 random(11);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Case {
    const char* engine;
    const char* extension;
    const char* said;
  } cases[] = {{"EInternal", ".zip", "zip I/O error: No space left on device"},
               {"E7Zip", ".7z", "No space left on device"}};
  load(compression("EInternal"));
  const int rc = in_pid_namespace([&] {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) ::_exit(kNoNamespace);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.engine);
      for (const std::string& name : names_in(folder)) fs::remove_all(folder + name);
      write_file(folder + "shop.sql", noise);
      job.settings.compression.engine = c.engine;
      job.run.size = static_cast<long long>(noise.size());
      job.settings.compression.max_file_size = 1LL << 30;
      const std::optional<std::string> error = error_of([&] { job.compress_backup(folder, "shop", c.extension, ".sql"); });
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find(c.said), std::string::npos) << *error;
      EXPECT_NE(error->find("\nno space is left in the folder " + folder + " ("), std::string::npos) << *error;
    }
  });
  if (rc == kNoNamespace) GTEST_SKIP() << "no tmpfs can be mounted in a namespace of its own here";
  EXPECT_EQ(rc, 0);
}

TEST_F(CompressionTest, AJobWithoutDatabasesIsAnsweredAndItsRecordClosed) {
  add_job(backup_description({}, kSendAfterAll));
  JobStartRequest request = start_request();
  request.Message = Map{{"MessageId", "m-1"}};
  std::vector<Map> replies;
  request.CallBack = [&](const Map& message, const Map& reply) {
    EXPECT_EQ(message, request.Message);
    replies.push_back(reply);
  };
  job.handle_dump_task(request);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (Map{{"IsSuccess", false},
                             {"Message", "There are no databases to make a backup"},
                             {"Error", "There are no databases to make a backup"}}));
  EXPECT_TRUE(cloud().requests_to("BeginJob").empty());
  EXPECT_TRUE(cloud().requests_to("EndJob").empty());
  Map row = backup_row(job);
  EXPECT_FALSE(row.at("EndTime").is_null());
  EXPECT_EQ(row.at("IsSuccess"), 0);
  EXPECT_EQ(log_text().find("There are no databases"), std::string::npos);
}

// The service account may write the dump while the server makes it, and
// keeps no access afterwards, whether the dump succeeded or not: a later job
// of any engine finds the folders as closed as before.
TEST_F(CompressionTest, MsSqlServerAccountGetsWriteAndSearchOnlyWhileItDumps) {
  load("");
  job.settings.connection.server_type = "mssql";
  job.create_run_folder();
  const BackupJob::FolderSpace space = job.get_disc_free_space();
  const std::string during = temp_root() + "acl_during_dump";
  for (const int status : {0, 1}) {
    SCOPED_TRACE(status);
    fs::remove(during);
    write_file(sqlcmd_standin(), "#!/bin/sh\ngetfacl -cn '" + path_to_backup() + "' '" + job.run_folder() + "' > '" +
                                     during + "'\necho 'Msg 3201, Level 16' >&2\nexit " + std::to_string(status) + "\n");
    fs::permissions(sqlcmd_standin(), fs::perms::owner_all);
    DbServer server(job.settings.connection);
    const std::optional<std::string> failure = error_of([&] { job.create_backup(server, "shop", "shop", space); });
    EXPECT_EQ(failure.has_value(), status != 0) << failure.value_or("");
    const std::string acl = read_file(during);
    for (const std::string& granted : {path_to_backup(), job.run_folder()}) {
      const std::string after = run({"getfacl", "-cn", granted});
      EXPECT_EQ(after.find("user:65534"), std::string::npos) << after;
      EXPECT_NE(after.find("user::rwx"), std::string::npos) << after;
      EXPECT_NE(after.find("group::---"), std::string::npos) << after;
      EXPECT_NE(after.find("other::---"), std::string::npos) << after;
      EXPECT_EQ(fs::status(granted).permissions(), fs::perms::owner_all);
    }
    // While it dumped: the entry on both folders (one block each).
    size_t entries = 0;
    for (size_t at = acl.find("user:65534:-wx"); at != std::string::npos; at = acl.find("user:65534:-wx", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, 2u) << acl;
  }
}

}  // namespace
}  // namespace korvex::test
