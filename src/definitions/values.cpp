#include "definitions/values.h"

#include <cerrno>
#include <cstdlib>

#include "definitions/error.h"

namespace korvex {

long long whole_number(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) throw Error("invalid literal for a whole number: '" + text + "'");
  std::string t = text.substr(b, e - b + 1);
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) throw Error("invalid literal for a whole number: '" + text + "'");
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') throw Error("invalid literal for a whole number: '" + text + "'");
  }
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) throw Error("whole number out of range: '" + text + "'");
  return v;
}

long long whole_number(const Map& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    throw Error("not a whole number: " + value.dump());
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) return whole_number(value.get<std::string>());
  throw Error("not a whole number: " + value.dump());
}

std::string value_text(const Map& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool truth(const Map& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

std::string text_of(const Map& value, const std::string& what) {
  if (!value.is_string()) throw Error(what + " is not a text: " + value.dump());
  return value.get<std::string>();
}

Map parse_json(const std::string& text, const std::string& what) {
  try {
    return Map::parse(text);
  } catch (const Map::parse_error& e) {
    throw Error(what + " is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  }
}

}  // namespace korvex
