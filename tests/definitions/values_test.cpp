// The map accessors and conversions every module shares.
#include "definitions/json_reading.h"
#include "definitions/values.h"

#include <gtest/gtest.h>

#include <set>

#include "definitions/error.h"
#include "support/test_env.h"

namespace korvex {
namespace {

using test::error_of;

TEST(WholeNumber, ConvertsByTheStatedRules) {
  struct Case {
    Map value;
    long long cut;
    long long refuse;  // what Fraction::refuse yields (same when no fraction)
  };
  const Case cases[] = {
      {42, 42, 42},
      {-7, -7, -7},
      {true, 1, 1},
      {false, 0, 0},
      {"42", 42, 42},
      {" -7 ", -7, -7},
      {"+5", 5, 5},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807LL},
      {3.0, 3, 3},
      {-0.0, 0, 0},
      {-9223372036854775808.0, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_number(c.value), c.cut) << c.value.dump();
    EXPECT_EQ(whole_number(c.value, Fraction::refuse), c.refuse) << c.value.dump();
  }
}

TEST(WholeNumber, FractionsAreCutTowardZeroOrRefused) {
  struct Case {
    double value;
    long long cut;
    const char* refused;
  };
  const Case cases[] = {
      {2.9, 2, "not a whole number: 2.9"},
      {-2.9, -2, "not a whole number: -2.9"},
      {0.5, 0, "not a whole number: 0.5"},
      {1024.9, 1024, "not a whole number: 1024.9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_number(Map(c.value)), c.cut) << c.value;
    EXPECT_EQ(error_of([&] { whole_number(Map(c.value), Fraction::refuse); }), c.refused);
  }
}

TEST(WholeNumber, ValuesOutsideTheRangeOrNotNumbersFailWithTheirText) {
  const std::pair<Map, const char*> cases[] = {
      // Beyond long long: checked before converting, never undefined.
      {1e30, "whole number out of range: 1e+30"},
      {-1e30, "whole number out of range: -1e+30"},
      {9223372036854775808.0, "whole number out of range: 9.223372036854776e+18"},
      {Map(18446744073709551615ULL), "whole number out of range: 18446744073709551615"},
      {std::numeric_limits<double>::infinity(), "not a whole number: inf"},
      {std::numeric_limits<double>::quiet_NaN(), "not a whole number: nan"},
      {"9223372036854775808", "whole number out of range: '9223372036854775808'"},
      {"3.0", "invalid literal for a whole number: '3.0'"},
      {"", "invalid literal for a whole number: ''"},
      {"-", "invalid literal for a whole number: '-'"},
      {"12abc", "invalid literal for a whole number: '12abc'"},
      {"1e3", "invalid literal for a whole number: '1e3'"},
      {Map(), "not a whole number: null"},
      {Map::array({1}), "not a whole number: a array"},
      {Map::object(), "not a whole number: a object"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(error_of([&] { whole_number(value); }), text) << value.dump();
  }
}

TEST(Required, TheEntryOrAnErrorNamingTheKey) {
  const Map m = {{"JobId", 5}, {"Empty", nullptr}};
  EXPECT_EQ(required(m, "JobId"), 5);
  EXPECT_TRUE(required(m, "Empty").is_null());
  EXPECT_EQ(error_of([&] { required(m, "Password"); }), "missing key: Password");
  EXPECT_EQ(error_of([] { required(Map::array({1}), "JobId"); }), "missing key: JobId");
  EXPECT_EQ(error_of([] { required(Map(), "JobId"); }), "missing key: JobId");
}

TEST(RandomKey, VersionFourUuidDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string key = random_key();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_EQ(key[12], '4') << key;
    EXPECT_NE(std::string("89ab").find(key[16]), std::string::npos) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Stamps, WebTimeStampAndLocalTimeText) {
  EXPECT_EQ(web_time_stamp(1700000000000LL), "/Date(1700000000000)/");
  EXPECT_EQ(web_time_stamp("1700000000000"), "/Date(1700000000000)/");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(local_time_text(0), "1970-01-01 00:00:00");
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  EXPECT_EQ(local_time_text(1700000000), "2023-11-15 03:43:20");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(DefaultJsonText, TheEncodersDefaultForm) {
  struct Case {
    const char* name;
    Map value;
    std::string text;
  };
  const Case cases[] = {
      {"members in their order, spaced", Map{{"IsSuccess", true}, {"Message", ""}, {"Error", nullptr}},
       R"({"IsSuccess": true, "Message": "", "Error": null})"},
      {"nested lists and maps", Map{{"b", Map::array({1, -2, Map::object(), Map::array()})}, {"a", {{"x", 1.5}}}},
       R"({"b": [1, -2, {}, []], "a": {"x": 1.5}})"},
      {"non-ASCII as escapes", Map("Zürich €"), R"("Z\u00fcrich \u20ac")"},
      {"beyond U+FFFF as a surrogate pair", Map("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
      {"quotes, backslashes and controls", Map("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\u0001\u007f")"},
      {"a JSON text stays one string", Map(R"({"k": "v"})"), R"("{\"k\": \"v\"}")"},
      {"non-ASCII names too", Map{{"Größe", 1}}, R"({"Gr\u00f6\u00dfe": 1})"},
      {"scalars", Map::array({nullptr, false, 0, "", 18446744073709551615ULL}),
       R"([null, false, 0, "", 18446744073709551615])"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_json_text(c.value), c.text) << c.name;
  EXPECT_EQ(error_of([] { default_json_text(Map{{"k", "\xC3"}}); }), "a text to encode as JSON is not valid UTF-8");
}


// Text of `levels` nested lists around `inner`.
std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(ParseJson, ValuesNestedDeeperThanTheLimitAreRefused) {
  // The limit itself is read; one level more, or far more, is a clear error
  // and never a recursion over the whole depth.
  const Map at_limit = parse_json(nested(kJsonDepthLimit), "the text");
  EXPECT_EQ(at_limit.dump().size(), 2 * kJsonDepthLimit + 1);
  for (const std::string& text : {nested(kJsonDepthLimit + 1), nested(100000),
                                  "{\"a\":" + nested(300, "{\"b\":{}}") + "}"}) {
    EXPECT_EQ(error_of([&] { parse_json(text, "the reply"); }), "the reply is nested deeper than 256 levels");
  }
  EXPECT_EQ(error_of([] { parse_json("{\"a\": [1,}", "the reply"); }), "the reply is not valid JSON (at byte 10)");
  EXPECT_EQ(error_of([] { parse_json("\"\xC3\"", "the reply"); }), "the reply is not valid JSON (at byte 3)");
  // A NUL byte ends the text for the parser; what follows it must not be ignored.
  EXPECT_EQ(error_of([] { parse_json(std::string("{\"Success\": true}") + '\0' + "{\"Data\": 1}", "the reply"); }),
            "the reply is not valid JSON (at byte 18)");
  EXPECT_EQ(error_of([] { parse_json(std::string("4") + '\0', "the reply"); }), "the reply is not valid JSON (at byte 2)");
  // Members keep their order; a repeated name keeps its place and takes the last value.
  EXPECT_EQ(parse_json(R"({"b": 1, "a": [true, null, 2.5, "x"], "b": 3})", "t").dump(),
            R"({"b":3,"a":[true,null,2.5,"x"]})");
}

TEST(ParseJson, MarkingReadsWhatCannotBeKeptAsUnreadableValues) {
  JsonReading marking;
  marking.mark_unreadable = true;
  // Strings 0 "a", 1 "x", 2 "b", 3 "y", 4 "keep", 5 "c", 6 "d", 7 "z", 8 "e" (keys included).
  marking.unreadable_strings = {1, 5};
  const Map got = parse_json(R"({"a": "x", "b": ["y", "keep"], "c": {"d": "z"}, "e": )" +
                                 nested(kJsonDepthLimit + 10) + "}",
                             "the reply", marking);
  ASSERT_TRUE(got.is_object());
  EXPECT_TRUE(is_unreadable(got["a"]));              // a listed string
  EXPECT_EQ(got["b"], Map::array({"y", "keep"}));
  EXPECT_TRUE(is_unreadable(got["c"]));              // the value of a listed key, a map skipped whole
  EXPECT_TRUE(got["e"].is_array());                  // the deep list is cut where the limit is
  const Map* inner = &got["e"];
  std::size_t depth = 1;
  while (inner->is_array() && !inner->empty()) {
    inner = &(*inner)[0];
    ++depth;
  }
  EXPECT_TRUE(is_unreadable(*inner));
  EXPECT_EQ(depth, kJsonDepthLimit);
  EXPECT_TRUE(holds_unreadable(got));
  EXPECT_FALSE(holds_unreadable(got["b"]));
  EXPECT_FALSE(holds_unreadable(parse_json(R"({"a": [{}]})", "t", marking)));
}

TEST(Excerpt, LongOutsideValuesAreCutAndMarked) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(std::string(kExcerptLimit, 'a')), std::string(kExcerptLimit, 'a'));
  EXPECT_EQ(excerpt(std::string(4 << 20, 'a')), std::string(kExcerptLimit, 'a') + "... (cut, 4194304 bytes)");
  // A character is never cut in two: "é" is two bytes, the 200th byte starts one.
  const std::string accents = std::string(kExcerptLimit - 1, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(excerpt(accents), std::string(kExcerptLimit - 1, 'a') + "... (cut, 205 bytes)");
  // Failure texts quote outside values through it.
  const std::string huge(1 << 20, '7');
  EXPECT_EQ(error_of([&] { whole_number(Map(huge + "x")); }),
            "invalid literal for a whole number: '" + std::string(kExcerptLimit, '7') + "... (cut, 1048577 bytes)'");
  EXPECT_EQ(error_of([&] { text_of(Map::array({huge}), "Name"); }),
            "Name is not a text: [\"" + std::string(kExcerptLimit - 2, '7') + "... (cut, 1048580 bytes)");
}

}  // namespace
}  // namespace korvex
