// A parser over a fresh application folder, with its console output captured
// and its prompts answered from a pipe.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cli_reader/console_parser.h"
#include "definitions/error.h"
#include "support/test_env.h"

namespace korvex::test {

inline const std::string kRed = "\x1b[0;31m";
inline const std::string kGreen = "\x1b[92m";
inline const std::string kReset = "\x1b[0m\n";
inline const std::string kIncorrectParams =
    kRed +
    "Your params are not correct. Parameters must be like: --<param_name>=<param_value> or "
    "-<param_name> <param_value>" +
    kReset;

// What one call printed, and the exit status it asked for (-1: none).
struct Outcome {
  std::string out;
  int exit_status = -1;
};

inline Outcome capture(const std::function<void()>& call) {
  Outcome outcome;
  ::testing::internal::CaptureStdout();
  try {
    call();
  } catch (const ExitRequest& exit) {
    outcome.exit_status = exit.status;
  } catch (...) {
    outcome.out = ::testing::internal::GetCapturedStdout();
    throw;
  }
  outcome.out = ::testing::internal::GetCapturedStdout();
  return outcome;
}

// Occurrences of `part` in `text`.
inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir();
    answer("");  // a prompt nobody expects meets the end of input
  }
  void TearDown() override {
    if (answers_fd_ >= 0) ::close(answers_fd_);
  }
  // Prompts read `text` and then the end of input.
  void answer(const std::string& text) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    if (answers_fd_ >= 0) ::close(answers_fd_);
    answers_fd_ = fds[0];
    parser.prompt_input = fds[0];
  }
  ConsoleParser parser;

 private:
  int answers_fd_ = -1;
};

}  // namespace korvex::test
