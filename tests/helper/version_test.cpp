// Version strings: normalised text, ordering and release kind.
#include <gtest/gtest.h>

#include "definitions/error.h"
#include "helper/installation/version.h"
#include "support/test_env.h"

namespace korvex {
namespace {

TEST(Version, NormalisesSpellingVariants) {
  struct Case {
    const char* text;
    const char* normal;
    bool pre;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", false},         {"v1.2", "1.2", false},
      {"2.1.0rc1", "2.1.0rc1", true},     {"2.1.0-RC.1", "2.1.0rc1", true},
      {"2.1.0c1", "2.1.0rc1", true},      {"1.0-beta", "1.0b0", true},
      {"1.0alpha2", "1.0a2", true},       {"1.2.0.dev3", "1.2.0.dev3", true},
      {"1.2.0-dev", "1.2.0.dev0", true},  {"2.1.0rc1.dev2", "2.1.0rc1.dev2", true},
      {"1.0-1", "1.0.post1", false},      {"1.0.post1", "1.0.post1", false},
      {"1.0r2", "1.0.post2", false},      {"1!2.0", "1!2.0", false},
      {"1.0+Deb12.U1", "1.0+deb12.u1", false}, {"1.0~rc1", "1.0rc1", true},
      {" 007.010 ", "7.10", false},
  };
  for (const auto& c : cases) {
    auto v = Version::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->text(), c.normal) << c.text;
    EXPECT_EQ(v->is_prerelease(), c.pre) << c.text;
  }
}

TEST(Version, RefusesWhatIsNoVersion) {
  for (const char* text : {"", "abc", "1..0", "1.0.", ".1", "1.0 beta", "1.0-", "1.0+", "1.0++x",
                           "99999999999999999999999.0"}) {
    EXPECT_FALSE(Version::parse(text)) << text;
  }
  EXPECT_EQ(test::error_of([] { Version::parse_or_throw("x.y"); }), "Invalid version: 'x.y'");
}

TEST(Version, OrdersByReleaseNotByText) {
  // Each is strictly less than the next.
  const char* ascending[] = {"1.0.dev1", "1.0a1", "1.0a2.dev1", "1.0a2", "1.0b1", "1.0rc1",
                             "1.0",      "1.0+local", "1.0.post1.dev1", "1.0.post1", "1.1",  "1.9.0",
                             "1.10.0",   "2.0",  "1!0.1"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = Version::parse_or_throw(ascending[i]), b = Version::parse_or_throw(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b, a) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(Version::parse_or_throw("1.0"), Version::parse_or_throw("1.0.0"));
  EXPECT_EQ(Version::parse_or_throw("1.0-beta"), Version::parse_or_throw("1.0b0"));
}

}  // namespace
}  // namespace korvex
