#include "helper/paths.h"

#include <gtest/gtest.h>

#include "helper/core_support.h"

namespace korvex {
namespace {

TEST(GetCorrectPath, NormalisesFolderTexts) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n", ""},
      {"/", "//"},
      {"///", "//"},
      {"a/b", "/a/b/"},
      {"/a/b/", "/a/b/"},
      {"backups", "/backups/"},
      {"//a//b//", "/a//b/"},
      {" x ", "/ x /"},
      {" /x/ ", "/ /x/ /"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_correct_path(Map(c.in)), c.out) << '"' << c.in << '"';
    EXPECT_EQ(get_correct_path_unwrapped(Map(c.in)), c.out) << '"' << c.in << '"';
  }
}

TEST(GetCorrectPath, ValuesThatAreNotTextFail) {
  EXPECT_EQ(test::error_of([] { get_correct_path(Map(5)); }), "Failed to get correct path. Path 5 is not a string");
  EXPECT_EQ(test::error_of([] { get_correct_path(Map()); }), "Failed to get correct path. Path None is not a string");
  EXPECT_EQ(test::error_of([] { get_correct_path(Map(false)); }),
            "Failed to get correct path. Path False is not a string");
}

}  // namespace
}  // namespace korvex
