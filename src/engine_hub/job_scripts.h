// JobScripts: a job's SQL scripts and shell commands around each dump, as its
// description lists them, in document order. Header only: the job holds them,
// DbServer runs them.
#pragma once

#include <string>
#include <vector>

namespace korvex {

struct JobScripts {
  std::vector<std::string> sql_before;
  std::vector<std::string> sql_after;
  // Each command is one command line.
  std::vector<std::string> commands_before;
  std::vector<std::string> commands_after;
};

// The texts joined with ";": the SQL of a group runs as one script.
inline std::string joined_scripts(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& t : texts) text += (text.empty() ? "" : ";") + t;
  return text;
}

}  // namespace korvex
