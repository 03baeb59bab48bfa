// The reader of a settings file's text (the installation's korvex.conf).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korvex {

// The settings of a settings file's text: key=value lines, blanks around key
// and value dropped; blank lines, lines starting with "#" and lines without
// "=" are skipped; the first line of a key counts.
std::map<std::string, std::string> settings_from_text(std::string_view text);

}  // namespace korvex
