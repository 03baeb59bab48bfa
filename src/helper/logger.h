// The process's one file logger and the failure wrappers.
#pragma once

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "definitions/error.h"

namespace korvex {

// Writes records "LEVEL - time - file - line - message" to the log file. One
// logger per process, shared by every holder; set_logger reconfigures it.
class Logger {
 public:
  enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

  void debug(std::string_view msg, std::source_location loc = std::source_location::current());
  void info(std::string_view msg, std::source_location loc = std::source_location::current());
  void warning(std::string_view msg, std::source_location loc = std::source_location::current());
  void error(std::string_view msg, std::source_location loc = std::source_location::current());
  void critical(std::string_view msg, std::source_location loc = std::source_location::current());
  void fatal(std::string_view msg, std::source_location loc = std::source_location::current()) {
    critical(msg, loc);
  }

  // Replaces the sink and threshold. The logger reads no setting itself:
  // set_logger gives it the level from the installation's settings.
  void reconfigure(int fd, Level threshold);
  ~Logger();

 private:
  void write(Level level, std::string_view msg, const std::source_location& loc);
  int fd_ = -1;
  Level threshold_ = Level::Warning;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Configures the process's logger anew (threshold from is_logging_activated,
// the log file reopened in append mode) and returns it; nullptr when the log
// file does not exist. Fails when the file exists but cannot be opened.
LoggerPtr set_logger();

// Replaces with "***" the values of agentKey= and secretKey= and of the JSON
// members AgentKey, SecretKey, Password, SshPassword, CompressionPassword,
// AccessToken and RefreshToken (also in JSON carried as escaped text). Every
// log record and every transfer failure text passes through it.
std::string mask_secrets(std::string_view text);

// The failure wrapper: runs f; an ordinary failure is logged at error level
// through a freshly obtained logger and raised again as a plain Error with the
// same text. ExitRequest and other non-std::exception throws pass unchanged.
template <class F>
decltype(auto) handle_function_exceptions(F&& f,
                                          std::source_location loc = std::source_location::current()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (LoggerPtr logger = set_logger()) logger->error(text, loc);
    throw Error(text);
  }
}

// The same wrapper for class methods; callers wrap a method body in it.
template <class F>
decltype(auto) handle_exceptions_of_class_method(F&& f,
                                                 std::source_location loc = std::source_location::current()) {
  return handle_function_exceptions(std::forward<F>(f), loc);
}

}  // namespace korvex
