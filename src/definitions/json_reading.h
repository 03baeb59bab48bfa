// How received JSON is read: the depth bound of every read, the unreadable
// marks of the fetch of the waiting messages, and the bounded quoting of
// outside values in failure texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "definitions/values.h"

namespace korvex {

// Containers nest at most this many levels deep in JSON the agent reads:
// copying or writing a value recurses, so a deeper one could end the process.
// parse_json (values.h) fails on a deeper one with "<what> is nested deeper
// than 256 levels".
inline constexpr std::size_t kJsonDepthLimit = 256;

// What parse_json does with what it cannot keep.
struct JsonReading {
  // False: a container nested deeper than kJsonDepthLimit fails the parse.
  // True: it is read as an unreadable value (its content skipped), and so is
  // each string listed in unreadable_strings and the value of each such key.
  bool mark_unreadable = false;
  // Ordinals of strings in the text (keys included, counted from 0 in text
  // order) to read as unreadable values.
  std::vector<std::size_t> unreadable_strings;
};

// parse_json of values.h, reading as `reading` says.
Map parse_json(const std::string& text, const std::string& what, const JsonReading& reading);

// The value parse_json puts in place of one it could not read: an empty
// binary value, which no JSON text yields.
bool is_unreadable(const Map& value);
// Whether the value or anything inside it is unreadable.
bool holds_unreadable(const Map& value);

// An outside value as quoted in a log line or failure text: at most
// kExcerptLimit bytes (cut at a character boundary), a cut one followed by
// "... (cut, N bytes)".
inline constexpr std::size_t kExcerptLimit = 200;
std::string excerpt(std::string_view text);

}  // namespace korvex
