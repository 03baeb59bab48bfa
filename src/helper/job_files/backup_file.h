// The check a restore makes before it drops or replaces any database.
#pragma once

#include <string>

namespace korvex {

// Fails unless path is a readable regular file that is not empty: "cannot read
// the backup file <path>: <reason>", "the backup file <path> is not a regular
// file", "the backup file <path> is empty".
void check_backup_file(const std::string& path);

}  // namespace korvex
