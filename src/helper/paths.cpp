#include "helper/paths.h"

#include "helper/logger.h"

namespace korvex {

std::string get_correct_path_unwrapped(const Map& path) {
  if (!path.is_string()) {
    std::string printed = path.is_null() ? "None" : value_text(path);
    throw Error("Failed to get correct path. Path " + printed + " is not a string");
  }
  const std::string p = path.get<std::string>();
  if (p.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return "";
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "//";
  size_t e = p.find_last_not_of('/');
  return "/" + p.substr(b, e - b + 1) + "/";
}

std::string get_correct_path(const Map& path) {
  return handle_function_exceptions([&] { return get_correct_path_unwrapped(path); });
}

}  // namespace korvex
