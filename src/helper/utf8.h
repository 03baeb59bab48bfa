// Strict UTF-8: the well-formed sequences of the Unicode table (no overlong
// forms, no surrogates, nothing above U+10FFFF). The one place that decodes
// it; everything that checks or repairs text calls these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Length (1 to 4) of the well-formed sequence that starts at text[at], its
// code point in `code_point`; 0 when the bytes there start none (a stray
// continuation byte, an overlong or surrogate form, a sequence cut short).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point);

// Offset of the first byte that breaks strict UTF-8, or npos when the text is
// valid.
std::size_t invalid_utf8_position(std::string_view text);

// True when the whole text is strict UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with each byte that starts no well-formed sequence replaced by
// U+FFFD (a truncated sequence's lead byte is replaced and its tail examined
// on its own); valid text comes back unchanged.
std::string utf8_repaired(std::string_view text);

// JSON text whose strings are each made readable: every byte that starts no
// well-formed sequence becomes U+FFFD, and so does every \u escape of a
// surrogate without its partner. `repaired` gets the ordinal of each string
// changed (keys included, counted from 0 in text order), the order
// JsonReading::unreadable_strings takes. Text outside strings is copied as it
// is (the parser judges it).
std::string json_strings_repaired(std::string_view json, std::vector<std::size_t>& repaired);

}  // namespace korvex
