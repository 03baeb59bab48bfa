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

// is_backup_running_now for a duty that must decide either way: a check that
// fails counts as running (its job may still be writing) and is logged at
// error level as "an exception was raised getting a pid <pid> info"; a
// failure without a text counts as not running. Interruptions pass through.
bool backup_counts_as_running(const LoggerPtr& logger, const Map& pid, const Map& pid_start_time = nullptr);

}  // namespace korvex
