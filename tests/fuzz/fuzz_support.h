// What every fuzz target shares: a private application folder and settings
// file, made once per process before any code reads them, and the checks a
// target makes on what must hold for every input.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "definitions/error.h"

namespace korvex::fuzz {

// The cipher key of the fuzz settings file.
inline constexpr const char* kSecretKey = "Fuzz-Key_0123456";

// The temporary root (KORVEX_ROOT), made on the first call with an
// application folder holding an empty log, an empty state file and the
// dynamic settings, and a settings file (KORVEX_CONF) with kSecretKey.
// Each call empties a log grown past 16 MB (a long run writes millions of
// failure records).
inline const std::string& root();

inline const std::string& made_root() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/korvex-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    const std::string base = std::string(pattern) + "/";
    std::filesystem::create_directories(base + "app");
    ::chmod((base + "app").c_str(), 0700);
    std::ofstream(base + "app/korvex.log").flush();
    std::ofstream(base + "app/korvex.db").flush();
    std::ofstream(base + "app/dynamic_settings.txt") << "is_dev_mode=False\nis_logging_activated=False\n";
    std::ofstream(base + "korvex.conf") << "SECRET_KEY=" << kSecretKey << "\nWebApiPath=http://127.0.0.1:9/\n";
    static const std::string removed_at_exit = base;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    ::setenv("KORVEX_ROOT", base.c_str(), 1);
    ::setenv("KORVEX_CONF", (base + "korvex.conf").c_str(), 1);
    return base;
  }();
  return dir;
}

inline const std::string& root() {
  const std::string& dir = made_root();
  std::error_code ignored;
  if (std::filesystem::file_size(dir + "app/korvex.log", ignored) > (16u << 20)) {
    std::filesystem::resize_file(dir + "app/korvex.log", 0, ignored);
  }
  return dir;
}

inline std::string app_dir() { return root() + "app/"; }

inline std::string input_text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Ends the run with a report: a property every input must keep was broken.
[[noreturn]] inline void violated(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

inline void check(bool condition, const std::string& what) {
  if (!condition) violated(what);
}

// Runs f, which may fail only with a korvex::Error carrying a message; any
// other exception is a finding. Returns whether f succeeded.
template <class F>
bool succeeds_or_fails_clearly(F&& f) {
  try {
    f();
    return true;
  } catch (const Error& e) {
    check(e.what()[0] != '\0', "an Error without a message");
    return false;
  } catch (const std::exception& e) {
    violated(std::string("not an Error: ") + e.what());
  }
}

}  // namespace korvex::fuzz
