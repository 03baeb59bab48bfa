// The map type of the system and the few conversions its values need.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvex {

// Maps keep insertion order and tell an absent key from a null one.
using Map = nlohmann::ordered_json;

// The entry `key` of `map`; fails with "missing key: <key>" when the map lacks
// it or is no map at all.
const Map& required(const Map& map, std::string_view key);

// What whole_number does with a real number that has a fraction.
enum class Fraction {
  cut,     // cut toward zero: 2.9 -> 2, -2.9 -> -2
  refuse,  // fail; a real number without a fraction (3.0) still converts
};

// Whole number from a value: an integer as it is, a boolean as 1 or 0, a real
// number by the fraction rule, decimal text with optional sign and
// surrounding blanks (" -7 ") as its number. Fails with an Error naming the
// value for anything else: fraction text ("3.0"), empty text, trailing
// garbage, null, lists and maps, NaN, infinities, and numbers outside the
// range of long long (checked before any conversion).
long long whole_number(const Map& value, Fraction fraction = Fraction::cut);
long long whole_number(const std::string& text);

// The member `key` of `map` as a whole number (whole_number with `fraction`).
// Fails with "missing key: <key>" when it is absent, "<key>: <why>" when it
// is no whole number.
long long whole_member(const Map& map, std::string_view key, Fraction fraction = Fraction::refuse);

// The member `key` of `map`, or null when the map lacks it.
Map member_or_null(const Map& map, std::string_view key);

// Whether the member `key` is present and holds something: not null, not
// empty text.
bool is_set(const Map& map, std::string_view key);

// The value as text: "None" for null, "True"/"False" for booleans, text as is,
// numbers in decimal, anything else as compact JSON.
std::string value_text(const Map& value);

// Truth value: false for null, false, 0, "" and empty containers; text is true
// when it is non-empty (as a truth test of the text, not of its meaning).
bool truth(const Map& value);

// `text` without the blanks (spaces, tabs, line breaks) at either end.
std::string trimmed(const std::string& text);

// Text of a value that must be text; fails with an Error naming `what` otherwise.
std::string text_of(const Map& value, const std::string& what);

// `text` parsed as JSON. Fails with "<what> is not valid JSON (at byte N)",
// or with "<what> is nested deeper than 256 levels" when containers nest
// deeper than kJsonDepthLimit (json_reading.h): copying or writing such a
// value would recurse past the stack. The text itself is never repeated, so
// no secret or huge reply reaches a failure text.
Map parse_json(const std::string& text, const std::string& what);

// The JSON encoder's default text: members in their order, ", " between
// items, ": " after a name, every character outside ASCII as \uXXXX (a
// surrogate pair beyond U+FFFF). Fails on text that is not valid UTF-8 and on
// binary values.
std::string default_json_text(const Map& value);

// 32 lower-case hex digits of a random UUID version 4 (record keys, backup
// keys). Fails when the system has no random bytes to give.
std::string random_key();

// The web service's time stamp: "/Date(" + the milliseconds' text + ")/".
std::string web_time_stamp(const Map& milliseconds);

// Local time of `when` as "%Y-%m-%d %H:%M:%S", the form of every local time
// the system stores.
std::string local_time_text(std::time_t when);

}  // namespace korvex
