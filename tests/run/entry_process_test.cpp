// The korvex program as its users start it: no command, look-alikes of the
// service verbs, the production verbs that only prepare the database, a
// database the program cannot use, a user without rights, and secrets on the
// command line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "definitions/definitions.h"
#include "state_store/local_db.h"
#include "support/console_run.h"

namespace korvex::test {
namespace {

const std::string kPermissionLine = red("Permission error: You should use Korvex app with root privileges");
const std::string kIncorrectCommand =
    red("You entered an incorrect command. Please make a request one more time with a correct command.");

// korvex <args...>, ended after 30 s should it hang (status 124 then).
ConsoleRun run_bounded(const std::vector<std::string>& args) {
  std::vector<std::string> bounded{"timeout", "30"};
  bounded.insert(bounded.end(), args.begin(), args.end());
  put_console_on_path();
  const CommandResult result = run_command_result(bounded);
  return ConsoleRun{result.out, result.err, result.exit_code};
}

std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), "korvex");
  return args;
}

// True when the messages hold `expected` in this order (others may lie between).
bool in_order(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  size_t next = 0;
  for (const std::string& m : messages) {
    if (next < expected.size() && m == expected[next]) ++next;
  }
  return next == expected.size();
}

bool logged(const std::string& message) {
  for (const std::string& m : log_messages(log_text())) {
    if (m == message) return true;
  }
  return false;
}

class EntryProcess : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove_all(app_dir()); }
};

TEST_F(EntryProcess, NoCommandPrintsOnlyTheUsageLine) {
  const ConsoleRun run = run_bounded(with_program({}));
  EXPECT_EQ(run.out, green("You should use a korvex command with params."));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // The folder is prepared all the same; nothing is logged and no database built.
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(std::filesystem::file_size(app_dir() + "korvex.db"), 0u);
  EXPECT_EQ(read_file(app_dir() + "dynamic_settings.txt"), "is_logging_activated=True\nis_dev_mode=False\n");
}

TEST_F(EntryProcess, VerbLookAlikesGoToTheConsoleHub) {
  const std::vector<std::vector<std::string>> cases = {
      {"--START"}, {"--init=1"}, {"--Stop"}, {"-start"}, {"--restart=now", "--init"}};
  for (const auto& args : cases) {
    std::filesystem::remove_all(app_dir());
    const ConsoleRun run = run_bounded(with_program(args));
    EXPECT_EQ(run.out, kIncorrectCommand) << args.front();
    EXPECT_EQ(run.status, 1) << args.front();
    const std::vector<std::string> messages = log_messages(log_text());
    EXPECT_TRUE(in_order(messages, {"run console commands handler", "handle console command with params"}))
        << log_text();
    EXPECT_FALSE(logged(args.front() + " command passed")) << log_text();
    EXPECT_EQ(std::filesystem::file_size(app_dir() + "korvex.db"), 0u) << args.front();
  }
}

TEST_F(EntryProcess, ProductionVerbsOnlyPrepareTheDatabase) {
  const std::vector<std::vector<std::string>> cases = {
      {"--start"}, {"--stop"}, {"--restart"}, {"--start", "--init", "extra"}};
  for (const auto& args : cases) {
    std::filesystem::remove_all(app_dir());
    const ConsoleRun run = run_bounded(with_program(args));
    EXPECT_EQ(run.out, "") << args.front();
    EXPECT_EQ(run.status, 0) << args.front();
    const std::vector<std::string> messages = log_messages(log_text());
    EXPECT_TRUE(in_order(messages, {"run console commands handler", args.front() + " command passed"}))
        << log_text();
    EXPECT_FALSE(logged("app is initiated")) << log_text();
    EXPECT_FALSE(logged("try to run the app")) << log_text();
    LocalDB db;
    EXPECT_EQ(db.get_current_db_version(), CONFIG["LAST_DB_VERSION"].get<long long>()) << args.front();
  }
}

TEST_F(EntryProcess, UnusableDatabaseStopsTheStartBeforeAnyWorker) {
  const std::string newer =
      "local database version was not updated successfully - the local database has version " +
      std::to_string(CONFIG["LAST_DB_VERSION"].get<long long>() + 1) + ", newer than this program's version " +
      std::to_string(CONFIG["LAST_DB_VERSION"].get<long long>());
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error_start;  // the failure text, or its start when the database engine words it
    bool whole;
  };
  const Case cases[] = {
      {"a folder in place of the database file",
       [] {
         std::filesystem::remove(app_dir() + "korvex.db");
         std::filesystem::create_directory(app_dir() + "korvex.db");
       },
       "local database version was not updated successfully - ", false},
      {"a database of a newer program",
       [] {
         LocalDB db;
         db.create_db_tables_and_update_db_version();
         db.set_db_version(CONFIG["LAST_DB_VERSION"].get<long long>() + 1);
       },
       newer, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(app_dir());
    prepare_app_dir();
    c.prepare();
    clear_log();
    const ConsoleRun run = run_bounded(with_program({"--init"}));
    EXPECT_EQ(run.status, 1) << c.what;
    ASSERT_EQ(run.out.rfind(kRed + c.error_start, 0), 0u) << c.what << ": " << run.out;
    ASSERT_GE(run.out.size(), kReset.size());
    const std::string error = run.out.substr(kRed.size(), run.out.size() - kRed.size() - kReset.size());
    ASSERT_TRUE(error.ends_with(". Please, contact Support.")) << error;
    const std::string text = error.substr(0, error.size() - std::string(". Please, contact Support.").size());
    if (c.whole) {
      EXPECT_EQ(text, c.error_start);
    }
    std::vector<LogRecord> records = log_records(log_text());
    ASSERT_GE(records.size(), 2u) << log_text();
    EXPECT_EQ(records.back().level, "CRITICAL");
    EXPECT_EQ(records.back().message, "main method, fatal error - " + text);
    EXPECT_EQ(records[records.size() - 2].message, "main method is stopped");
    for (const char* not_reached : {"--init command passed", "app is initiated", "try to run the app",
                                    "pin method initiated"}) {
      EXPECT_FALSE(logged(not_reached)) << c.what << ": " << not_reached;
    }
  }
}

TEST_F(EntryProcess, WithoutRightsOnlyThePermissionLine) {
  // The test's application root is private to root: nobody cannot create the folder.
  const CommandResult result = run_command_result(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KORVEX_PROGRAM, "--help"});
  EXPECT_EQ(result.out, kPermissionLine);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(app_dir()));
}

// The transfer and tunnel libraries (and the thirty they pull in) are opened
// only by a transfer or a tunnel: the loader's own record of a console
// command shows neither.
TEST_F(EntryProcess, HelpLoadsNeitherTheTransferNorTheSshLibrary) {
  const ConsoleRun run = run_console({"--help"}, "", {{"LD_DEBUG", "libs"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("--list-job"), std::string::npos) << run.out;
  // The record is there: it names the agent's libraries as they load.
  ASSERT_NE(run.err.find("find library=libhelper.so"), std::string::npos) << run.err;
  ASSERT_NE(run.err.find("calling init: "), std::string::npos) << run.err;
  for (const char* library : {"libcurl", "libssh"}) {
    EXPECT_EQ(run.err.find(library), std::string::npos) << library << " loaded:\n" << run.err;
  }
}

// A korvex process that cannot finish: its standard output is a full pipe
// (so its first line blocks) and its standard input stays open.
class HeldProgram {
 public:
  explicit HeldProgram(const std::vector<std::string>& argv) {
    put_console_on_path();
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw Error("pipe failed");
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(out[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~HeldProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    ::close(in_);
  }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;

  // The raw command line the kernel shows for the process.
  std::string cmdline() const { return read_file("/proc/" + std::to_string(pid_) + "/cmdline"); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

TEST_F(EntryProcess, SecretsLeaveTheProcessCommandLine) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {{"korvex", "--register", "--key=Reg1st3r-K3y-007"}, {"Reg1st3r-K3y-007"}},
      {{"korvex", "-r", "-k", "Reg1st3r-K3y-007", "-np", "y"}, {"Reg1st3r-K3y-007"}},
      // Both wait at the prompt for the missing password.
      {{"korvex", "--add-connection", "--server-type=mysql", "--user=sa", "--use-ssh=yes", "--ssh-host=h",
        "--ssh-user=u", "--ssh-password=Ssh-Pa55-word"},
       {"Ssh-Pa55-word"}},
      {{"korvex", "-ac", "-st", "mysql", "-u", "sa", "-up", "Db-Pa55-word", "-ssh", "yes", "-sshh", "h", "-sshu",
        "u"},
       {"Db-Pa55-word"}},
  };
  prepare_app_dir();
  for (const Case& c : cases) {
    clear_log();
    HeldProgram program(c.argv);
    // The hand-over to the hub is logged after the vector was cleared.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logged("handle console command with params") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(logged("handle console command with params")) << log_text();
    const std::string shown = program.cmdline();
    // Still running, with the vector's full length: only values became NULs.
    size_t length = 0;
    for (const std::string& a : c.argv) length += a.size() + 1;
    ASSERT_EQ(shown.size(), length) << c.argv[1];
    EXPECT_EQ(shown.rfind(std::string("korvex") + '\0' + c.argv[1] + '\0', 0), 0u) << c.argv[1];
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << c.argv[1];
      EXPECT_EQ(log_text().find(secret), std::string::npos) << c.argv[1];
    }
  }
}

}  // namespace
}  // namespace korvex::test
