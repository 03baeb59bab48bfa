// Whether a backup's job is still running, as the update check and the
// collector of undelivered job logs ask it.
#pragma once

#include "definitions/values.h"
#include "helper/logger.h"

namespace korvex {

// True while process `pid` lives, started at pid_start_time (when given) and
// runs the agent's executable; false for a null pid. Fails with a text when
// the process lives but cannot be examined. Logs the check through `logger`
// (may be null).
bool is_backup_running_now(const LoggerPtr& logger, const Map& pid, const Map& pid_start_time = nullptr);

}  // namespace korvex
