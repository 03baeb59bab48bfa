// Folder path normalisation.
#pragma once

#include <string>

#include "definitions/values.h"

namespace korvex {

// "" for a blank path, else "/" + path without leading/trailing "/" + "/".
// A value that is not text fails with "Failed to get correct path. Path %s is
// not a string".
std::string get_correct_path(const Map& path);
std::string get_correct_path_unwrapped(const Map& path);

}  // namespace korvex
