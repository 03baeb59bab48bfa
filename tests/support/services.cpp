#include "support/services.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace korvex::test {

namespace {

[[noreturn]] void fail(const std::string& path, int line, const std::string& what) {
  throw std::runtime_error("test server facts " + path + ":" + std::to_string(line) + ": " + what);
}

bool name_char(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

// Characters the shell takes literally outside quotes.
bool bare_char(char c) {
  return name_char(c, false) || std::string_view("%+,-./:=@^~").find(c) != std::string_view::npos;
}

}  // namespace

std::map<std::string, std::string> read_service_facts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test server facts: cannot read " + path +
                                    " (is the server's fixture among the test's FIXTURES?)");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> facts;
  size_t i = 0;
  int line = 1;
  while (i < text.size()) {
    if (text[i] == '\n') { ++line; ++i; continue; }
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && name_char(text[i], i == start)) ++i;
    if (i == start || i >= text.size() || text[i] != '=') fail(path, line, "expected NAME=value");
    const std::string key = text.substr(start, i - start);
    ++i;
    std::string value;
    while (i < text.size() && text[i] != '\n') {
      const char c = text[i];
      if (c == '\'') {
        const size_t end = text.find('\'', i + 1);
        if (end == std::string::npos) fail(path, line, "unterminated quote in " + key);
        for (size_t k = i + 1; k < end; ++k) line += text[k] == '\n';
        value.append(text, i + 1, end - i - 1);
        i = end + 1;
      } else if (c == '\\') {
        if (i + 1 >= text.size() || text[i + 1] == '\n') fail(path, line, "dangling backslash in " + key);
        value += text[i + 1];
        i += 2;
      } else if (bare_char(c)) {
        value += c;
        ++i;
      } else {
        fail(path, line, std::string("unexpected character '") + c + "' in " + key);
      }
    }
    facts[key] = value;
  }
  return facts;
}

std::string service_fact(const std::string& key) {
  const char* path = std::getenv("KORVEX_SERVICES_ENV");
  if (!path || !*path) throw std::runtime_error("test server facts: KORVEX_SERVICES_ENV is not set");
  const auto facts = read_service_facts(path);
  const auto it = facts.find(key);
  if (it == facts.end())
    throw std::runtime_error("test server facts: no " + key + " in " + std::string(path) +
                             " (is its server's fixture among the test's FIXTURES?)");
  return it->second;
}

}  // namespace korvex::test
