// The password prompt on a real terminal: no echo while it waits, the
// terminal's settings back afterwards, also when the prompt is interrupted.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "state_store/local_db.h"
#include "support/console_run.h"

namespace korvex::test {
namespace {

class ConsolePty : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir();
    LocalDB().create_db_tables_and_update_db_version();
    put_console_on_path();
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execlp("korvex", "korvex", "-ac", "-st", "mysql", "-u", "sa", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The parent's own handle on the terminal, to read its settings.
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  // Reads the terminal until `text` has appeared.
  bool read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      read_some(200);
    }
    return true;
  }
  // Appends what the terminal holds within `wait_ms`; false when nothing came.
  bool read_some(int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Waits for the program's end, then takes the rest of its output.
  int finish() {
    const int status = wait_status();
    while (read_some(100)) {
    }
    return status;
  }
  bool echo_on() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  int wait_status() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return status;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST_F(ConsolePty, PasswordIsNotEchoed) {
  ASSERT_TRUE(echo_on());
  ASSERT_TRUE(read_until("Enter a password: ")) << output_;
  EXPECT_FALSE(echo_on());
  ASSERT_EQ(::write(master_, "hunter2\n", 8), 8);
  const int status = finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // no computer is registered
  EXPECT_NE(output_.find("A computer was not registered"), std::string::npos) << output_;
  EXPECT_EQ(output_.find("hunter2"), std::string::npos) << output_;
  EXPECT_TRUE(echo_on());
}

TEST_F(ConsolePty, InterruptedPromptRestoresTheTerminal) {
  ASSERT_TRUE(read_until("Enter a password: ")) << output_;
  EXPECT_FALSE(echo_on());
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  const int status = wait_status();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(echo_on());
}

TEST_F(ConsolePty, EndOfInputAtThePromptIsAClearError) {
  ASSERT_TRUE(read_until("Enter a password: ")) << output_;
  ASSERT_EQ(::write(master_, "\x04", 1), 1);  // end of input typed at the terminal
  const int status = finish();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output_.find("standard input ended before a password was entered"), std::string::npos) << output_;
  EXPECT_TRUE(echo_on());
}

}  // namespace
}  // namespace korvex::test
