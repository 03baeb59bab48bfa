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
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::proc_test {

using test::count_of;
using test::error_records;
using test::log_text;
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
