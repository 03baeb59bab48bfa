// The application directory, the working folder and the poll interval.
#pragma once

#include <optional>
#include <string>

#include "definitions/values.h"

namespace korvex {

// Reads the RequestParameters row ({RequestExpiration, RequestInterval}) of the
// local database, or nullopt when there is none. state_store sets it when it
// is loaded, so helper needs no link to state_store.
using RequestParamsReader = std::optional<Map> (*)();
void set_request_params_reader(RequestParamsReader reader);

// Prepares PathToApp (folder 0700) with the log, database and settings files
// (0600 when created), then rewrites is_logging_activated ("True" when absent
// or true, else "False") and is_dev_mode ("True" only when run_command equals
// DEV_COMMAND). False when the folder or a file meets an operating-system
// error; a failure in rewriting the switches is raised.
bool create_app_directory(const std::string& run_command);

// Seconds between two polls: the stored interval while its expiry has not
// passed, else PIN_INTERVAL; never under 1. Fails when no reader is set.
int get_pin_interval();

// The working folder: PathToApp followed by DEFAULT_DOWNLOAD_DIR and "/". The
// argument is not used.
std::string parse_working_dir(const Map& working_dir_from_site = nullptr);

}  // namespace korvex
