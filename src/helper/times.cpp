#include "helper/times.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>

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

}  // namespace korvex
