// Facts of the test process's temporary application root.
#pragma once

#include <string>

namespace korvex::test {

// The cipher key written to the test settings file.
inline constexpr const char* kSecretKey = "T3st-Key_0123456";

// The temporary root (ends with "/"), and its application folder.
const std::string& temp_root();
std::string app_dir();
// Creates the application folder with an empty log file and database file and
// a settings file with both switches.
void prepare_app_dir(bool logging = true);
std::string read_file(const std::string& path);

}  // namespace korvex::test
