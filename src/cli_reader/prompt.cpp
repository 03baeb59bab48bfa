#include <poll.h>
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
// restored on every way out, an interrupting signal included. The signals are
// blocked except while waiting for input (ppoll), so one that arrives between
// the prompt and the read is not lost; once noted, the settings are restored
// and the signal is raised again with its usual action.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {
    if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
    g_prompt_signal = 0;
    struct sigaction on_signal {};
    on_signal.sa_handler = note_prompt_signal;
    sigemptyset(&on_signal.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler == SIG_IGN) continue;  // left ignored
      ::sigaction(kSignals[i], &on_signal, nullptr);
      sigaddset(&blocked, kSignals[i]);
    }
    ::sigprocmask(SIG_BLOCK, &blocked, &saved_mask_);
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = true;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) restore();
  }
  ~QuietTerminal() { restore(); }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  // Returns when input can be read; a signal noted meanwhile is passed on.
  void wait_for_input() {
    while (active_) {
      pass_on_signal();
      if (!active_) return;
      pollfd p{fd_, POLLIN, 0};
      if (::ppoll(&p, 1, nullptr, &saved_mask_) > 0) return;
    }
  }

 private:
  static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  void pass_on_signal() {
    const int signal_number = g_prompt_signal;
    if (signal_number == 0) return;
    restore();
    ::raise(signal_number);
  }
  void restore() {
    if (!active_) return;
    active_ = false;
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  int fd_;
  struct termios saved_ {};
  std::array<struct sigaction, 4> previous_{};
  sigset_t saved_mask_{};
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
      terminal.wait_for_input();
      char c = 0;
      const ssize_t n = ::read(prompt_input, &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        line += c;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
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

Map ConsoleParser::read_key_from_input(const std::string& command, Map params) {
  return handle_exceptions_of_class_method([&] {
    if (command != "--register" || !params.is_object() || params.value("key", Map()) != "-") return params;
    info("the secret key is read from standard input");
    params["key"] = prompt_until_answered("key");
    return params;
  });
}

}  // namespace korvex
