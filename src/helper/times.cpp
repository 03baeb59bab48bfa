#include "helper/times.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>

#include <pugixml.hpp>

#include "definitions/definitions.h"
#include "helper/logger.h"

namespace korvex {

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// A code as a whole number: integers as they are, real numbers truncated,
// decimal text read as its number.
long long code_number(const Map& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) throw Error("not a whole number: " + value.dump());
    return static_cast<long long>(d);  // truncates toward zero
  }
  if (value.is_null()) throw Error("expected a whole number, got None");
  return whole_number(value);
}

// Text that is UTF-8 and holds only characters XML allows.
void check_xml_text(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        throw Error("job description holds the control character " + std::to_string(c) +
                    " at offset " + std::to_string(i));
      }
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
        cp == 0xFFFF) {
      throw Error("job description is not valid UTF-8 text (offset " + std::to_string(i) + ")");
    }
    i += len;
  }
}

// pugixml neither reads a DTD nor expands entities, but it keeps an unknown
// reference such as "&name;" as literal text and skips a document type
// declaration. Both are refused here: no entity but the five predefined ones
// and character references is accepted.
void check_markup(const std::string& s) {
  size_t i = 0;
  auto skip_to = [&](const char* end) {
    size_t e = s.find(end, i);
    if (e == std::string::npos) throw Error("job description is not well-formed XML: unclosed markup");
    i = e + std::strlen(end);
  };
  while (i < s.size()) {
    if (s.compare(i, 4, "<!--") == 0) {
      i += 4;
      skip_to("-->");
    } else if (s.compare(i, 9, "<![CDATA[") == 0) {
      i += 9;
      skip_to("]]>");
    } else if (s.compare(i, 2, "<?") == 0) {
      i += 2;
      skip_to("?>");
    } else if (s.compare(i, 2, "<!") == 0) {
      throw Error("job description refused: document type declarations are not accepted");
    } else if (s[i] == '&') {
      size_t semi = s.find(';', i);
      std::string ref = semi == std::string::npos ? s.substr(i, 16) : s.substr(i + 1, semi - i - 1);
      bool ok = semi != std::string::npos;
      if (ok && (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos")) {
      } else if (ok && ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x';
        const std::string digits = ref.substr(hex ? 2 : 1);
        ok = !digits.empty() && digits.size() <= 8 &&
             digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
        if (ok) {
          const unsigned long cp = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
          ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
               (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        }
      } else {
        ok = false;
      }
      if (!ok) throw Error("job description refused: undefined or malformed entity reference &" + ref);
      i = semi + 1;
    } else {
      ++i;
    }
  }
}

// True when the element is in an XML namespace: a prefixed name, or a default
// namespace declared on it or on an ancestor.
bool in_namespace(const pugi::xml_node& node) {
  if (std::strchr(node.name(), ':') != nullptr) return true;
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (n.type() != pugi::node_element) break;
    if (pugi::xml_attribute a = n.attribute("xmlns")) return *a.value() != '\0';
  }
  return false;
}

bool is_element(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0 && !in_namespace(node);
}

// The text directly inside an element, up to its first child element.
std::string leading_text(const pugi::xml_node& node) {
  std::string text;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  return text;
}

}  // namespace

// Written by hand: strptime of the C library accepts blanks and partial
// input that the system's date texts must not have.
std::tm parse_date_time(const std::string& text, const std::string& format) {
  auto fail = [&](const std::string& why) -> void {
    throw Error("time data '" + text + "' does not match format '" + format + "'" + (why.empty() ? "" : ": " + why));
  };
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  size_t i = 0;
  for (size_t f = 0; f < format.size(); ++f) {
    const char c = format[f];
    if (c == '%' && f + 1 < format.size()) {
      const char spec = format[++f];
      int* field = nullptr;
      size_t min_digits = 1, max_digits = 2;
      switch (spec) {
        case 'Y': field = &year; min_digits = max_digits = 4; break;
        case 'm': field = &month; break;
        case 'd': field = &day; break;
        case 'H': field = &hour; break;
        case 'M': field = &minute; break;
        case 'S': field = &second; break;
        default: throw Error(std::string("unsupported date directive %") + spec);
      }
      size_t n = 0;
      int value = 0;
      while (n < max_digits && i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++n;
      }
      if (n < min_digits) fail("");
      *field = value;
    } else if (is_blank_char(c)) {
      if (i >= text.size() || !is_blank_char(text[i])) fail("");
      while (i < text.size() && is_blank_char(text[i])) ++i;
    } else {
      if (i >= text.size() || text[i] != c) fail("");
      ++i;
    }
  }
  if (i != text.size()) fail("unconverted data remains");
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    fail("no such date and time");
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}

long long get_time_in_milliseconds() {
  return handle_function_exceptions([&] {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) throw Error(std::string("can't read the clock: ") + std::strerror(errno));
    long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const long rest = ts.tv_nsec % 1000000;
    if (rest > 500000 || (rest == 500000 && ms % 2 != 0)) ++ms;
    return ms;
  });
}

long long get_time_in_milliseconds(const std::string& string_date) {
  return handle_function_exceptions([&] {
    std::tm tm = parse_date_time(string_date, "%m/%d/%Y %H:%M:%S");
    errno = 0;
    const time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno != 0) throw Error("mktime argument out of range: " + string_date);
    return static_cast<long long>(t) * 1000;
  });
}

long long get_time_in_milliseconds(const char* string_date) {
  return string_date ? get_time_in_milliseconds(std::string(string_date)) : get_time_in_milliseconds();
}

long long get_time_in_milliseconds(const Map& string_date) {
  if (string_date.is_null()) return get_time_in_milliseconds();
  if (string_date.is_string()) return get_time_in_milliseconds(string_date.get<std::string>());
  return handle_function_exceptions([&]() -> long long {
    throw Error("a date must be a text, got " + value_text(string_date));
  });
}

std::string get_utc_offset() {
  return handle_function_exceptions([] {
    const time_t now = std::time(nullptr);
    std::tm local{}, utc{};
    ::localtime_r(&now, &local);
    ::gmtime_r(&now, &utc);
    const double offset = static_cast<double>(::timegm(&local) - ::timegm(&utc)) / 3600.0;
    double whole = std::trunc(offset);
    const double rest = offset - whole;
    const char sign = offset > 0 ? '+' : '-';
    if (sign == '-') whole = -whole;
    const long hours = static_cast<long>(whole);
    std::string text(1, sign);
    text += (hours < 10 ? "0" : "") + std::to_string(hours) + ":";
    if (rest == 0) text += "00";
    else if (std::fabs(rest) == 0.5) text += "30";
    else text += "45";
    return text;
  });
}

void print_color_text(const std::string& text, const Map& color) {
  handle_function_exceptions([&] {
    const char* code = color == CONSOLE_COLORS["RED"] ? "0;31m" : "92m";
    const std::string line = std::string("\x1b[") + code + mask_secrets(text) + "\x1b[0m\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      throw Error(std::string("can't write to standard output: ") + std::strerror(errno));
    }
  });
}

std::string render_log_template(const std::string& text, const Map& params) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) throw Error("incomplete format in log template '" + text + "'");
    if (text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (text[i + 1] != '(') {
      throw Error(std::string("unsupported format character '") + text[i + 1] + "' in log template '" + text + "'");
    }
    const size_t close = text.find(')', i + 2);
    if (close == std::string::npos) throw Error("incomplete format key in log template '" + text + "'");
    if (close + 1 >= text.size() || text[close + 1] != 's') {
      throw Error("unsupported format in log template '" + text + "': only %(name)s is allowed");
    }
    const std::string name = text.substr(i + 2, close - i - 2);
    if (!params.is_object() || !params.contains(name)) {
      throw Error("log template '" + text + "' needs the parameter '" + name + "'");
    }
    out += value_text(params[name]);
    i = close + 1;
  }
  return out;
}

std::string get_log_action(const std::string& locale, const std::string& key, const Map& params) {
  return handle_function_exceptions([&] {
    const Map& actions = LOG_ACTIONS[locale];
    if (!actions.is_object() || !actions.contains(key)) {
      throw Error("LOG_ACTIONS has no key '" + key + "' for the locale '" + locale + "'");
    }
    const std::string text = text_of(actions[key], "log template " + key);
    if (params.is_null() || (params.is_object() && params.empty())) return text;
    if (!params.is_object()) throw Error("log parameters must be a map, got " + params.dump());
    return render_log_template(text, params);
  });
}

std::string get_backup_type(const Map& backup_type_value) {
  return handle_function_exceptions([&] {
    const long long code = code_number(backup_type_value);
    for (const auto& [name, value] : BACKUP_TYPES.all().items()) {
      if (value.is_number_integer() && value.get<long long>() == code) return name;
    }
    return std::string(FULL_BACKUP_CONST);
  });
}

std::vector<std::string> get_databases(const Map& job_info_param) {
  return handle_function_exceptions([&] {
    if (!job_info_param.is_string()) throw Error("job description is not a text: " + value_text(job_info_param));
    const std::string& text = job_info_param.get_ref<const std::string&>();
    check_xml_text(text);
    check_markup(text);

    pugi::xml_document doc;
    const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                             pugi::parse_wconv_attribute | pugi::parse_ws_pcdata | pugi::parse_doctype;
    // The declared encoding is ignored: the text is already Unicode.
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!parsed) {
      throw Error(std::string("job description is not well-formed XML: ") + parsed.description() + " at offset " +
                  std::to_string(parsed.offset));
    }
    pugi::xml_node root;
    int roots = 0;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_doctype) {
        throw Error("job description refused: document type declarations are not accepted");
      }
      if (n.type() == pugi::node_element) {
        root = n;
        ++roots;
      } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        const std::string v = n.value();
        if (n.type() == pugi::node_cdata || v.find_first_not_of(" \t\r\n") != std::string::npos) {
          throw Error("job description is not well-formed XML: text outside the root element");
        }
      }
    }
    if (roots != 1) {
      throw Error(std::string("job description is not well-formed XML: ") +
                  (roots == 0 ? "no root element" : "more than one root element"));
    }

    std::vector<std::string> names;
    for (pugi::xml_node info : root.children()) {
      if (!is_element(info, "DatabaseBackupInfo")) continue;
      for (pugi::xml_node list : info.children()) {
        if (!is_element(list, "Databases")) continue;
        for (pugi::xml_node db : list.children()) {
          if (!is_element(db, "Database")) continue;
          std::string name = leading_text(db);
          if (!name.empty()) names.push_back(std::move(name));
        }
      }
    }
    return names;
  });
}

bool is_correct_response(const Map& status_code) {
  return handle_function_exceptions([&] { return code_number(status_code) / 100 == 2; });
}

}  // namespace korvex
