// Console command lines: the argument vector (NUL-separated tokens after the
// program name) through the parser, which stores a request, prints a usage
// text, or ends the command with an exit request; prompts read an ended input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "cli_reader/console_parser.h"
#include "fuzz/fuzz_support.h"

using namespace korvex::fuzz;
using korvex::Map;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int ended_input = [] {
    root();
    // What the parser prints is not looked at: away from the fuzzer's output.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null_fd, STDOUT_FILENO);
    return null_fd;
  }();
  std::vector<std::string> items{"korvex", ""};
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      items.emplace_back();
    } else {
      items.back() += static_cast<char>(data[i]);
    }
  }
  korvex::ConsoleParser parser;
  parser.prompt_input = ended_input;
  try {
    succeeds_or_fails_clearly([&] { parser.prepare_command_and_params(items); });
  } catch (const korvex::ExitRequest& exit) {
    check(exit.status == 0 || exit.status == 1, "an exit status other than 0 or 1");
  }
  if (parser.get_parsed_command_and_params()) {
    check(parser.get_parsed_command_and_params()->is_object(), "a request that is not a map");
  }
  const std::vector<std::string> tokens(items.begin() + 1, items.end());
  succeeds_or_fails_clearly([&] { parser.parse_full_params(tokens); });
  succeeds_or_fails_clearly([&] { parser.parse_short_params(tokens); });
  root();  // trims the log
  return 0;
}
