#include "definitions/values.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "definitions/error.h"

namespace korvex {

const Map& required(const Map& map, std::string_view key) {
  if (!map.is_object()) throw Error("missing key: " + std::string(key));
  const auto it = map.find(key);
  if (it == map.end()) throw Error("missing key: " + std::string(key));
  return *it;
}

std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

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

long long whole_number(const Map& value, Fraction fraction) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw Error("whole number out of range: " + value.dump());
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw Error("not a whole number: " + std::to_string(d));
    const double whole = std::trunc(d);
    if (whole != d && fraction == Fraction::refuse) throw Error("not a whole number: " + value.dump());
    // Converting a double outside long long's range is undefined: check first.
    // Both bounds are powers of two, exact as doubles.
    if (!(whole >= -0x1p63 && whole < 0x1p63)) throw Error("whole number out of range: " + value.dump());
    return static_cast<long long>(whole);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) return whole_number(value.get_ref<const std::string&>());
  if (value.is_null()) throw Error("not a whole number: null");
  throw Error(std::string("not a whole number: a ") + value.type_name());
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

namespace {

std::string encode_default(const Map& value) {
  switch (value.type()) {
    case Map::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + encode_default(value[i]);
      return out + "]";
    }
    case Map::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out += (first ? "" : ", ") + Map(it.key()).dump(-1, ' ', true) + ": " + encode_default(it.value());
        first = false;
      }
      return out + "}";
    }
    case Map::value_t::binary: throw Error("Object of type bytes is not JSON serializable");
    default: return value.dump(-1, ' ', true);
  }
}

}  // namespace

std::string default_json_text(const Map& value) {
  try {
    return encode_default(value);
  } catch (const Map::type_error&) {
    throw Error("a text to encode as JSON is not valid UTF-8");
  }
}

std::string random_key() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Error("random bytes are not available");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string web_time_stamp(const Map& milliseconds) { return "/Date(" + value_text(milliseconds) + ")/"; }

std::string local_time_text(std::time_t when) {
  std::tm t{};
  ::localtime_r(&when, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

}  // namespace korvex
