#include "definitions/values.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "definitions/error.h"
#include "definitions/json_reading.h"

namespace korvex {

const Map& required(const Map& map, std::string_view key) {
  if (!map.is_object()) throw Error("missing key: " + std::string(key));
  const auto it = map.find(key);
  if (it == map.end()) throw Error("missing key: " + std::string(key));
  return *it;
}

long long whole_member(const Map& map, std::string_view key, Fraction fraction) {
  const Map& value = required(map, key);
  try {
    return whole_number(value, fraction);
  } catch (const Error& e) {
    throw Error(std::string(key) + ": " + e.what());
  }
}

Map member_or_null(const Map& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? Map(nullptr) : *it;
}

bool is_set(const Map& map, std::string_view key) {
  if (!map.is_object()) return false;
  const auto it = map.find(key);
  return it != map.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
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
  if (b == std::string::npos) throw Error("invalid literal for a whole number: '" + excerpt(text) + "'");
  std::string t = text.substr(b, e - b + 1);
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) throw Error("invalid literal for a whole number: '" + excerpt(text) + "'");
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') throw Error("invalid literal for a whole number: '" + excerpt(text) + "'");
  }
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) throw Error("whole number out of range: '" + excerpt(text) + "'");
  return v;
}

long long whole_number(const Map& value, Fraction fraction) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw Error("whole number out of range: " + excerpt(value.dump()));
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw Error("not a whole number: " + std::to_string(d));
    const double whole = std::trunc(d);
    if (whole != d && fraction == Fraction::refuse) throw Error("not a whole number: " + excerpt(value.dump()));
    // Converting a double outside long long's range is undefined: check first.
    // Both bounds are powers of two, exact as doubles.
    if (!(whole >= -0x1p63 && whole < 0x1p63)) throw Error("whole number out of range: " + excerpt(value.dump()));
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
  if (!value.is_string()) throw Error(what + " is not a text: " + (value.is_binary() ? std::string("an unreadable value") : excerpt(value.dump())));
  return value.get<std::string>();
}

namespace {

// Builds the value from the parser's events (nlohmann's SAX interface), with
// the depth bound and the unreadable marks of JsonReading. The parser itself
// does not recurse; this reader never holds a value deeper than the bound.
class BoundedReader {
 public:
  BoundedReader(Map& root, const JsonReading& reading) : root_(root), reading_(reading) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Map::number_integer_t v) { return put(v); }
  bool number_unsigned(Map::number_unsigned_t v) { return put(v); }
  bool number_float(Map::number_float_t v, const Map::string_t& /*text*/) { return put(v); }
  bool string(Map::string_t& v) {
    if (next_string_unreadable()) return put(Map::binary({}));
    return put(std::move(v));
  }
  bool binary(Map::binary_t& /*v*/) { return put(Map::binary({})); }
  bool start_object(std::size_t /*size*/) { return open(Map::object()); }
  bool start_array(std::size_t /*size*/) { return open(Map::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Map::string_t& k) {
    const bool unreadable = next_string_unreadable();
    if (skipped_ == 0) {
      key_ = std::move(k);
      key_unreadable_ = unreadable;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& /*e*/) {
    error_byte_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_byte() const { return error_byte_; }

 private:
  bool next_string_unreadable() {
    const std::vector<std::size_t>& list = reading_.unreadable_strings;
    const std::size_t ordinal = strings_++;
    while (next_listed_ < list.size() && list[next_listed_] < ordinal) ++next_listed_;
    return next_listed_ < list.size() && list[next_listed_] == ordinal;
  }

  // Places a value where the parser is; its address, for a container.
  Map* place(Map&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Map& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Map& slot = parent[key_];
    slot = key_unreadable_ ? Map::binary({}) : std::move(value);
    return &slot;
  }

  bool put(Map&& value) {
    if (skipped_ == 0) place(std::move(value));
    return true;
  }

  bool open(Map&& container) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (stack_.size() >= kJsonDepthLimit) {
      if (!reading_.mark_unreadable) {
        too_deep_ = true;
        return false;
      }
      place(Map::binary({}));
      skipped_ = 1;
      return true;
    }
    Map* at = place(std::move(container));
    // A container under an unreadable key is the marker itself: skip its content.
    if (!at->is_structured()) {
      skipped_ = 1;
      return true;
    }
    stack_.push_back(at);
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  Map& root_;
  const JsonReading& reading_;
  std::vector<Map*> stack_;  // the open containers, outermost first
  std::size_t skipped_ = 0;  // open containers being skipped
  Map::string_t key_;
  bool key_unreadable_ = false;
  std::size_t strings_ = 0;
  std::size_t next_listed_ = 0;
  bool too_deep_ = false;
  std::size_t error_byte_ = 0;
};

}  // namespace

Map parse_json(const std::string& text, const std::string& what, const JsonReading& reading) {
  Map result;
  BoundedReader reader(result, reading);
  if (!Map::sax_parse(text, &reader)) {
    if (reader.too_deep()) {
      throw Error(what + " is nested deeper than " + std::to_string(kJsonDepthLimit) + " levels");
    }
    throw Error(what + " is not valid JSON (at byte " + std::to_string(reader.error_byte()) + ")");
  }
  // The parser takes a NUL byte for the end of the text, so a value followed
  // by one reads as if nothing came after it; no JSON text holds a NUL.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    throw Error(what + " is not valid JSON (at byte " + std::to_string(nul + 1) + ")");
  }
  return result;
}

Map parse_json(const std::string& text, const std::string& what) { return parse_json(text, what, JsonReading{}); }

bool is_unreadable(const Map& value) { return value.is_binary(); }

bool holds_unreadable(const Map& value) {
  std::vector<const Map*> pending{&value};
  while (!pending.empty()) {
    const Map* v = pending.back();
    pending.pop_back();
    if (v->is_binary()) return true;
    if (v->is_structured()) {
      for (const Map& item : *v) pending.push_back(&item);
    }
  }
  return false;
}

std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerptLimit) return std::string(text);
  std::size_t end = kExcerptLimit;
  // Back to the start of a character: no sequence is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (cut, " + std::to_string(text.size()) + " bytes)";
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
