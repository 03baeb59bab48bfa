#include "helper/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "definitions/definitions.h"
#include "helper/logger.h"

namespace korvex {

void print_color_text(const std::string& text, const Map& color) {
  handle_function_exceptions([&] {
    const char* code = color == CONSOLE_COLORS["RED"] ? "0;31m" : "92m";
    const std::string line = std::string("\x1b[") + code + mask_secrets(text) + "\x1b[0m\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      throw Error(std::string("can't write to standard output: ") + std::strerror(errno));
    }
  });
}

std::string console_message(const std::string& key, const std::vector<std::string>& values) {
  std::string text = CONSOLE_MESSAGES.text(CONFIG.text("Locale"), key);
  size_t from = 0;
  for (const std::string& value : values) {
    const size_t at = text.find("%s", from);
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
    from = at + value.size();
  }
  return text;
}

}  // namespace korvex
