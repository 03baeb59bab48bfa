// Times, console colours and small conversions.
#pragma once

#include <ctime>
#include <string>
#include <vector>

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

// One line on standard output, red when `color` is CONSOLE_COLORS RED, else
// bright green. Values of agentKey= and secretKey= are masked.
void print_color_text(const std::string& text, const Map& color = nullptr);

// LOG_ACTIONS[locale][key], rendered with `params` when it is a non-empty map;
// unchanged when `params` is null or empty.
std::string get_log_action(const std::string& locale, const std::string& key, const Map& params = nullptr);
// "%(name)s" -> text of params[name], "%%" -> "%"; any other "%" fails, and
// so does a name missing from `params`.
std::string render_log_template(const std::string& text, const Map& params);

// Name of a backup-type code (number or decimal text); "FULL" for an unknown
// code. A value that is no whole number fails.
std::string get_backup_type(const Map& backup_type_value);

// The Database names under <root>/DatabaseBackupInfo/Databases of a job
// description, in document order, empty ones skipped. The text is parsed as
// UTF-8 whatever its declaration says; a document type declaration or an
// undefined entity is refused.
std::vector<std::string> get_databases(const Map& job_info_param);

// True exactly for a status from 200 to 299 (number or decimal text).
bool is_correct_response(const Map& status_code);

}  // namespace korvex
