// Small fixtures shared by the process, one-shot and cipher tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "definitions/error.h"
#include "support/test_env.h"

namespace korvex::proc_test {

inline std::string log_text() { return test::read_file(test::app_dir() + "korvex.log"); }

// How often `needle` occurs in `text`.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Error records in the log ("ERROR - time - file - line - message") whose
// message is exactly `message` (which may span lines).
inline std::size_t error_records(const std::string& message) {
  const std::string text = log_text();
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 8, "ERROR - ") == 0) {
      std::size_t start = at;
      for (int field = 0; field < 4 && start != std::string::npos; ++field) {
        start = text.find(" - ", start);
        if (start != std::string::npos) start += 3;
      }
      if (start != std::string::npos && text.compare(start, message.size(), message) == 0 &&
          start + message.size() < text.size() && text[start + message.size()] == '\n')
        ++n;
    }
    const std::size_t next = text.find('\n', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return n;
}

using test::error_of;
using test::mode_of;
using test::write_file;

// A fresh folder under the test root.
inline std::string scratch_dir(const std::string& name) {
  std::string dir = test::temp_root() + "proc-" + name + "/";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace korvex::proc_test
