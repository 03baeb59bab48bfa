#include "helper/utf8.h"

namespace korvex {

namespace {
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(at);
  if (b < 0x80) {
    code_point = b;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    code_point = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    code_point = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    code_point = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (at + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = byte(at + k);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    code_point = (code_point << 6) | (c & 0x3F);
  }
  return len;
}

std::size_t invalid_utf8_position(std::string_view text) {
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) { return invalid_utf8_position(text) == std::string_view::npos; }

std::string utf8_repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// The value of the four hex digits at json[at], or -1.
long hex4(std::string_view json, std::size_t at) {
  if (at + 4 > json.size()) return -1;
  long value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = json[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::string json_strings_repaired(std::string_view json, std::vector<std::size_t>& repaired) {
  repaired.clear();
  std::string out;
  out.reserve(json.size());
  std::size_t strings = 0;
  bool in_string = false;
  bool changed = false;
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        changed = false;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      if (changed) repaired.push_back(strings);
      ++strings;
      in_string = false;
      out += c;
      ++i;
    } else if (c == '\\' && i + 1 < json.size() && json[i + 1] == 'u') {
      const long unit = hex4(json, i + 2);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 11 < json.size() && json[i + 6] == '\\' &&
          json[i + 7] == 'u' && hex4(json, i + 8) >= 0xDC00 && hex4(json, i + 8) <= 0xDFFF) {
        out.append(json.substr(i, 12));  // a whole pair
        i += 12;
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += "\\ufffd";
        changed = true;
        i += 6;
      } else {
        out += c;  // the parser reads the escape (or refuses a malformed one)
        ++i;
      }
    } else if (c == '\\') {
      out.append(json.substr(i, 2));  // an escape never ends the string
      i += 2;
    } else {
      const std::size_t len = utf8_sequence(json, i, cp);
      if (len == 0) {
        out += kReplacement;
        changed = true;
        ++i;
      } else {
        out.append(json.substr(i, len));
        i += len;
      }
    }
  }
  return out;
}

}  // namespace korvex
