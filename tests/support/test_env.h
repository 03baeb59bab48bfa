// Facts of the test process's temporary application root.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "definitions/error.h"

namespace korvex::test {

// The cipher key written to the test settings file.
inline constexpr const char* kSecretKey = "T3st-Key_0123456";

// The temporary root (ends with "/"), and its application folder.
const std::string& temp_root();
std::string app_dir();
// Creates the application folder with an empty log file and database file and
// a settings file with both switches.
void prepare_app_dir(bool logging = true);
std::string read_file(const std::string& path);

// Replaces a file's contents.
inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Permission bits of a file, or all ones when it is missing.
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// The text of the korvex::Error that f raises, or nullopt when it raises none.
template <class F>
std::optional<std::string> error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace korvex::test
