// The reader of a settings file's text (the installation's korvex.conf), and
// the check of that file the service makes at start.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// The settings of a settings file's text: key=value lines, blanks around key
// and value dropped; blank lines, lines starting with "#" and lines without
// "=" are skipped; the first line of a key counts.
std::map<std::string, std::string> settings_from_text(std::string_view text);

// What keeps the installation's settings from giving a cipher key: the file
// cannot be read, or its SECRET_KEY is missing or malformed; a text naming
// the file, or none when the key is usable.
std::optional<std::string> installation_settings_problem();

}  // namespace korvex
