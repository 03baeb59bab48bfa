// The dynamic settings file: key=value lines shared by every process.
#pragma once

#include <optional>
#include <string>

#include "definitions/values.h"

namespace korvex {

// Path of the settings file in the application folder.
std::string dynamic_settings_path();

// Value of the first line whose key equals `setting`, trimmed; nullopt when
// no line matches. Fails when the file is missing or unreadable.
std::optional<std::string> get_dynamic_settings(const std::string& setting);
// Rewrites the file without the key's lines and with "setting=value" last.
// Atomic (temporary file and rename, under a lock), so a concurrent reader
// never sees the file empty and concurrent updates lose nothing.
void update_dynamic_settings(const std::string& setting, const std::string& value);
void update_dynamic_settings(const std::string& setting, bool value);
// True exactly for "true" in any letter case; a value that is not text fails.
bool is_text_true(const Map& text);
bool is_text_true(const std::optional<std::string>& text);

// Unwrapped forms for the logger setup: their failures never reach a wrapper.
std::optional<std::string> get_dynamic_settings_unwrapped(const std::string& setting);
bool is_text_true_unwrapped(std::string_view text);

}  // namespace korvex
