// Coloured lines on the console.
#pragma once

#include <string>

#include "definitions/values.h"

namespace korvex {

// One line on standard output, red when `color` is CONSOLE_COLORS RED, else
// bright green. Values of agentKey= and secretKey= are masked.
void print_color_text(const std::string& text, const Map& color = nullptr);

}  // namespace korvex
