// Names and tests of numeric codes: backup types, HTTP status codes.
#pragma once

#include <string>

#include "definitions/values.h"

namespace korvex {

// Name of a backup-type code (number or decimal text); "FULL" for an unknown
// code. The code is read by whole_number (a fraction is cut); anything
// else fails.
std::string get_backup_type(const Map& backup_type_value);

// True exactly for a status from 200 to 299 (number or decimal text).
bool is_correct_response(const Map& status_code);

}  // namespace korvex
