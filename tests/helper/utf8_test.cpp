// The UTF-8 module: validation, first invalid position, repair.
#include "helper/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvex {
namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(Utf8, FirstInvalidPositionAndRepair) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t invalid_at;
    std::string repaired;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"empty", "", npos, ""},
      {"ascii with controls", std::string("a\tb\0c", 5), npos, std::string("a\tb\0c", 5)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", npos, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", npos, "\xF4\x8F\xBF\xBF"},
      {"stray continuation byte", "ab\x80", 2, "ab" + r},
      {"lone lead byte", "a\xC3", 1, "a" + r},
      {"cut three-byte sequence", "x\xE2\x82y", 1, "x" + r + r + "y"},
      {"overlong two bytes", "\xC0\xAF", 0, r + r},
      {"overlong three bytes", "\xE0\x80\xAF", 0, r + r + r},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0, r + r + r + r},
      {"surrogate", "ok\xED\xA0\x80", 2, "ok" + r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, r + r + r + r},
      {"never a lead byte", "\xFF\xFE", 0, r + r},
      {"latin-1 text", "caf\xE9!", 3, "caf" + r + "!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_utf8_position(c.text), c.invalid_at) << c.name;
    EXPECT_EQ(is_valid_utf8(c.text), c.invalid_at == npos) << c.name;
    EXPECT_EQ(utf8_repaired(c.text), c.repaired) << c.name;
    EXPECT_TRUE(is_valid_utf8(utf8_repaired(c.text))) << c.name;
  }
}

TEST(Utf8, SequenceGivesLengthAndCodePoint) {
  char32_t cp = 0;
  EXPECT_EQ(utf8_sequence("A", 0, cp), 1u);
  EXPECT_EQ(cp, U'A');
  EXPECT_EQ(utf8_sequence("x\xE2\x82\xAC", 1, cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
  EXPECT_EQ(utf8_sequence("\xF0\x9F\x98\x80", 0, cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(utf8_sequence("\xE2\x82", 0, cp), 0u);
}


TEST(Utf8, JsonStringsAreRepairedAndTheChangedOnesNamed) {
  struct Case {
    std::string in;
    std::string out;
    std::vector<std::size_t> changed;
  };
  const Case cases[] = {
      {R"({"a": "ok", "b": ["\u00e9", "\ud83d\ude00"]})", R"({"a": "ok", "b": ["\u00e9", "\ud83d\ude00"]})", {}},
      // A stray byte in the third string (keys count).
      {"{\"a\": \"x\", \"b\": \"y\xFFz\"}", "{\"a\": \"x\", \"b\": \"y\xEF\xBF\xBDz\"}", {3}},
      // Lone surrogates: a high one without its partner, a low one alone, a high one before a non-low escape.
      {R"(["\ud800", "\udc00x", "\ud83d\u0041", "fine"])", R"(["\ufffd", "\ufffdx", "\ufffd\u0041", "fine"])",
       {0, 1, 2}},
      // A bad key; an escaped quote does not end the string; a cut sequence is a replacement per byte, as
      // utf8_repaired does; bytes outside strings are the parser's.
      {"{\"k\xC0\": \"v \\\" \xE2\x82\"}\xFF",
       "{\"k\xEF\xBF\xBD\": \"v \\\" \xEF\xBF\xBD\xEF\xBF\xBD\"}\xFF", {0, 1}},
      // A cut-off text: the open string is not counted as changed.
      {"[\"ab\xFF", "[\"ab\xEF\xBF\xBD", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> changed{99};
    EXPECT_EQ(json_strings_repaired(c.in, changed), c.out) << c.in;
    EXPECT_EQ(changed, c.changed) << c.in;
  }
}

}  // namespace
}  // namespace korvex
