// Runs the korvex program as its own process ("korvex", found on PATH as a
// link to the built program) under the test's application root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "helper/process.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {

inline const std::string kRed = "\x1b[0;31m";
inline const std::string kGreen = "\x1b[92m";
inline const std::string kReset = "\x1b[0m\n";

inline std::string red(const std::string& text) { return kRed + text + kReset; }
inline std::string green(const std::string& text) { return kGreen + text + kReset; }

// Puts "korvex" and the dpkg-query stand-in first on PATH (once per process).
inline void put_console_on_path() {
  static const bool done = [] {
    const std::string bin = temp_root() + "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(KORVEX_PROGRAM, bin + "/korvex");
    const std::string path = bin + ":" + TEST_SUPPORT_DIR + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    return true;
  }();
  (void)done;
}

struct ConsoleRun {
  std::string out;
  std::string err;
  int status = -1;
};

// korvex <args...> with `input` on standard input and `env` added.
inline ConsoleRun run_console(const std::vector<std::string>& args, const std::string& input = "",
                              const std::map<std::string, std::string>& env = {}) {
  put_console_on_path();
  std::vector<std::string> argv{"korvex"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions options;
  options.stdin_text = input;
  options.env = env;
  const CommandResult result = run_command_result(argv, options);
  return ConsoleRun{result.out, result.err, result.exit_code};
}

}  // namespace korvex::test
