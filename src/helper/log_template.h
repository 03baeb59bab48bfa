// Job-log templates rendered with their values.
#pragma once

#include <string>

#include "definitions/values.h"

namespace korvex {

// LOG_ACTIONS[locale][key], rendered with `params` when it is a non-empty map;
// unchanged when `params` is null or empty.
std::string get_log_action(const std::string& locale, const std::string& key, const Map& params = nullptr);
// "%(name)s" -> text of params[name], "%%" -> "%"; any other "%" fails, and
// so does a name missing from `params`.
std::string render_log_template(const std::string& text, const Map& params);

}  // namespace korvex
