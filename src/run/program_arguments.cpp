#include "run/program_arguments.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace korvex {

namespace {

// Where the launcher's vector lives; written once, before main runs.
struct RecordedArguments {
  int argc = 0;
  char** argv = nullptr;
};

RecordedArguments& recorded() {
  static RecordedArguments arguments;
  return arguments;
}

constexpr std::array<std::string_view, 6> kSecretNames{"key", "password", "ssh-password", "k", "up", "sshup"};

bool is_secret_name(std::string_view name) {
  return std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end();
}

std::string_view without_leading_dashes(std::string_view text) {
  const size_t first = text.find_first_not_of('-');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// Overwrites a value with NUL bytes: the kernel then shows nothing of it, and
// the vector keeps its length and its count of tokens.
void blank(char* value) { std::memset(value, 0, std::strlen(value)); }

}  // namespace

void record_program_arguments(int argc, char** argv) { recorded() = RecordedArguments{argc, argv}; }

std::vector<std::string> program_arguments() {
  const RecordedArguments& r = recorded();
  std::vector<std::string> out;
  for (int i = 0; i < r.argc && r.argv && r.argv[i]; ++i) out.emplace_back(r.argv[i]);
  return out;
}

void hide_secret_arguments() { hide_secret_arguments(recorded().argc, recorded().argv); }

void hide_secret_arguments(int argc, char** argv) {
  if (!argv) return;
  // Names are read from a copy: a value already blanked may itself look like
  // a name ("-n -k -up pw" pairs -k with -n), and then the next token is
  // blanked too, which never leaves a secret behind.
  std::vector<std::string> tokens;
  for (int i = 0; i < argc && argv[i]; ++i) tokens.emplace_back(argv[i]);
  for (size_t i = 2; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    if (token.empty() || token.front() != '-') continue;
    const size_t eq = token.find('=');
    if (eq != std::string_view::npos) {
      if (is_secret_name(without_leading_dashes(token.substr(0, eq)))) blank(argv[i] + eq + 1);
    } else if (is_secret_name(without_leading_dashes(token)) && i + 1 < tokens.size()) {
      blank(argv[i + 1]);
    }
  }
}

}  // namespace korvex
