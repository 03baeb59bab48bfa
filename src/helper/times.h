// Times: parsing date texts, the clock in milliseconds, the zone offset.
#pragma once

#include <ctime>
#include <string>

#include "definitions/values.h"

namespace korvex {

// Reads `text` as a whole against a pattern of the fields %Y (four digits),
// %m, %d, %H, %M, %S (one or two digits each) and literal characters; a blank
// in the pattern matches one or more blanks. The date must exist in the
// calendar. The result has tm_isdst -1 (local time, daylight saving decided by
// the zone). Fails with an Error naming the text and the pattern.
std::tm parse_date_time(const std::string& text, const std::string& format);

// Milliseconds since the epoch: the clock (rounded to the nearest, ties to
// even) without an argument or for null; else a local date text in the form
// "%m/%d/%Y %H:%M:%S" (whole seconds times 1000). Anything else fails.
long long get_time_in_milliseconds();
long long get_time_in_milliseconds(const std::string& string_date);
long long get_time_in_milliseconds(const char* string_date);
long long get_time_in_milliseconds(const Map& string_date);

// The zone's present offset from UTC: sign, two-digit hours, ":", "00", "30"
// or "45". UTC itself is "-00:00".
std::string get_utc_offset();

}  // namespace korvex
