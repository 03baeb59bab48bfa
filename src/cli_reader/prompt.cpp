#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <array>
#include <cstring>
#include <string>

#include "cli_reader/console_parser.h"
#include "definitions/definitions.h"
#include "helper/console.h"

namespace korvex {

namespace {

volatile sig_atomic_t g_prompt_signal = 0;

extern "C" void note_prompt_signal(int signal_number) { g_prompt_signal = signal_number; }

// While a prompt reads from a terminal: echo off, and the terminal's settings
// restored on every way out, an interrupting signal included (the signal is
// noted, the settings restored, then the signal raised again with its usual
// action).
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {
    if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
    g_prompt_signal = 0;
    struct sigaction on_signal {};
    on_signal.sa_handler = note_prompt_signal;
    sigemptyset(&on_signal.sa_mask);
    on_signal.sa_flags = 0;  // no SA_RESTART: the blocked read returns EINTR
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &on_signal, &previous_[i]);
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    if (!active_) restore_handlers();
  }
  ~QuietTerminal() { restore(); }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  // After an interrupted read: restores the terminal and raises the noted
  // signal again; does nothing when no signal was noted.
  void pass_on_signal() {
    const int signal_number = g_prompt_signal;
    if (!active_ || signal_number == 0) return;
    restore();
    ::raise(signal_number);
  }

 private:
  static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  void restore() {
    if (!active_) return;
    active_ = false;
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    restore_handlers();
  }
  void restore_handlers() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }

  int fd_;
  struct termios saved_ {};
  std::array<struct sigaction, 4> previous_{};
  bool active_ = false;
};

}  // namespace

std::optional<std::string> ConsoleParser::handle_entered_text(const std::string& param) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    info("try to get a text from console line");
    QuietTerminal terminal(prompt_input);
    const std::string prompt = "Enter a " + param + ": ";
    if (std::fwrite(prompt.data(), 1, prompt.size(), stdout) != prompt.size() || std::fflush(stdout) != 0) {
      throw Error(std::string("can't write to standard output: ") + std::strerror(errno));
    }
    // One byte at a time, so nothing after the line is taken from the input.
    std::string line;
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(prompt_input, &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        line += c;
        continue;
      }
      if (n < 0 && errno == EINTR) {
        terminal.pass_on_signal();
        continue;
      }
      if (n == 0 && !line.empty()) break;  // a last line without its line end
      if (n == 0) throw Error("standard input ended before a " + param + " was entered");
      throw Error(std::string("can't read standard input: ") + std::strerror(errno));
    }
    if (trimmed(line).empty()) {
      info("console line value is empty");
      print_color_text(console_message("EMPTY_PARAM_VALUE", {param}), CONSOLE_COLORS["RED"]);
      return std::nullopt;
    }
    return line;
  });
}

}  // namespace korvex
