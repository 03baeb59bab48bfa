// The console command table: the 19 commands the console accepts, their forms,
// parameters, defaults, help texts and request paths.
#pragma once

#include <string>
#include <utility>

#include "definitions/values.h"

namespace korvex {

// The table, a list of CommandEntry maps in table order, built on first use and
// never changed. Each entry: command, short_command, [additional_command],
// [params {required, optional, conditional: [{name: {full: short}, [value],
// description}]}], local_rest_settings {is_get_method, url}, description.
// A record without "value" has no default; "value": null is a default of none.
// Fails only when a request path is missing from REQUEST_PATH_CONSTS.
const Map& commands_pattern();

// The full and the short name of a parameter record (its one "name" pair);
// fails when the record has no such pair.
std::pair<std::string, std::string> parameter_names(const Map& record);

}  // namespace korvex
