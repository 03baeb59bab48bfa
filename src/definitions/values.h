// The map type of the system and the few conversions its values need.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvex {

// Maps keep insertion order and tell an absent key from a null one.
using Map = nlohmann::ordered_json;

// Whole number from a value that is an integer, or decimal text with optional
// sign and surrounding blanks ("42", " -7 "). Anything else (fractions, empty
// text, trailing garbage, null, overflow) fails with an Error naming the value.
long long whole_number(const Map& value);
long long whole_number(const std::string& text);

// The value as text: "None" for null, "True"/"False" for booleans, text as is,
// numbers in decimal, anything else as compact JSON.
std::string value_text(const Map& value);

// Truth value: false for null, false, 0, "" and empty containers; text is true
// when it is non-empty (as a truth test of the text, not of its meaning).
bool truth(const Map& value);

// Text of a value that must be text; fails with an Error naming `what` otherwise.
std::string text_of(const Map& value, const std::string& what);

// `text` parsed as JSON. Fails with "<what> is not valid JSON (at byte N)";
// the text itself is never repeated, so no secret or huge reply reaches a
// failure text.
Map parse_json(const std::string& text, const std::string& what);

}  // namespace korvex
