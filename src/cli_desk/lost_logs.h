// The collector of undelivered job logs: re-sends the backup records whose
// delivery stayed incomplete once their job process has ended, and removes
// the private folders of runs whose process has ended.
#pragma once

#include <chrono>
#include <functional>

namespace korvex {

class ConsoleHandler;

// The pause after each backup the web service accepted.
inline constexpr std::chrono::seconds kLostLogPause{300};

// One pass over the undelivered backups, as ConsoleHandler::get_lost_backup_logs
// makes it, with `pause` called in place of each wait (the member sleeps).
// Fails, ending the pass, when an upload, a document or the store fails.
void collect_lost_backup_logs(ConsoleHandler& handler, const std::function<void(std::chrono::seconds)>& pause);

}  // namespace korvex
