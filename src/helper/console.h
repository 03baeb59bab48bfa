// Coloured lines on the console.
#pragma once

#include <string>
#include <vector>

#include "definitions/values.h"

namespace korvex {

// One line on standard output, red when `color` is CONSOLE_COLORS RED, else
// bright green. Values of agentKey= and secretKey= are masked.
void print_color_text(const std::string& text, const Map& color = nullptr);

// The CONSOLE_MESSAGES text of `key` for CONFIG Locale, its "%s" placeholders
// filled in order by `values` (placeholders beyond them stay). Fails when the
// key is missing.
std::string console_message(const std::string& key, const std::vector<std::string>& values = {});

}  // namespace korvex
