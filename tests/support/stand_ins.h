// Stand-in programs on PATH for tests of code that runs outside programs.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_env.h"

namespace korvex::test {

// A folder of stand-in programs put in front of PATH (or in its place) for the
// lifetime of the object.
class StandIns {
 public:
  explicit StandIns(bool only = false) {
    dir_ = temp_root() + "bin-" + std::to_string(counter()++) + "/";
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    std::string path = only ? dir_ : dir_ + ":" + old_path_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~StandIns() { ::setenv("PATH", old_path_.c_str(), 1); }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // A shell script `name` with the body given (after "#!/bin/sh").
  void add(const std::string& name, const std::string& body) {
    std::string path = dir_ + name;
    {
      std::ofstream out(path, std::ios::trunc);
      out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(path.c_str(), 0755);
  }
  // A stand-in that appends its arguments (one line per call) to calls(name).
  void add_recorder(const std::string& name, const std::string& then = "exit 0") {
    add(name, "echo \"$*\" >> '" + dir_ + name + ".calls'\n" + then);
  }
  std::string calls(const std::string& name) const { return read_file(dir_ + name + ".calls"); }
  const std::string& dir() const { return dir_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string dir_, old_path_;
};

}  // namespace korvex::test
