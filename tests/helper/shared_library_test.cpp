// Libraries opened at run time: a library or symbol that is not there is a
// clear error, and a resolved symbol is the library's own function.
#include "helper/shared_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "definitions/error.h"
#include "support/test_env.h"

namespace korvex {
namespace {

TEST(SharedLibrary, AMissingLibraryOrSymbolIsAClearError) {
  const std::string not_elf = test::temp_root() + "not_a_library.so";
  std::ofstream(not_elf) << std::string(256, '#');
  struct Case {
    const char* what;
    std::function<void()> action;
    std::string text;
  };
  const Case cases[] = {
      {"no such library", [] { SharedLibrary("libkorvex_absent.so.7"); },
       "can't load libkorvex_absent.so.7: libkorvex_absent.so.7: cannot open shared object file: No such file or "
       "directory"},
      {"not a shared object", [&] { SharedLibrary{not_elf}; },
       "can't load " + not_elf + ": " + not_elf + ": invalid ELF header"},
      {"no such symbol in libcurl", [] { SharedLibrary("libcurl.so.4").symbol("curl_multi_pol"); },
       "libcurl.so.4 has no symbol curl_multi_pol"},
      {"no such symbol in libssh",
       [] {
         void (*function)() = nullptr;
         SharedLibrary("libssh.so.4").resolve(function, "ssh_channel_open_forwarding");
       },
       "libssh.so.4 has no symbol ssh_channel_open_forwarding"},
  };
  for (const Case& c : cases) {
    try {
      c.action();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.text) << c.what;
    }
  }
}

TEST(SharedLibrary, ResolvesTheLibrarysOwnFunction) {
  const SharedLibrary library("libm.so.6");
  EXPECT_EQ(library.soname(), "libm.so.6");
  double (*absolute)(double) = nullptr;
  library.resolve(absolute, "fabs");
  EXPECT_EQ(absolute(-2.5), 2.5);
}

}  // namespace
}  // namespace korvex
