// Small fixtures shared by the helper core tests.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "definitions/error.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {

// A fresh application folder with empty log and database files and both
// switches.
inline void fresh_app_dir(bool logging = true) {
  std::filesystem::remove_all(app_dir());
  prepare_app_dir(logging);
}

inline std::string settings_path() { return app_dir() + "dynamic_settings.txt"; }


// Sets TZ for the scope.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace korvex::test
