// The collector of undelivered job logs: re-sends the backup records whose
// delivery stayed incomplete once their job process has ended, and removes
// the private folders of runs whose process has ended.
#pragma once

#include <chrono>
#include <functional>

#include "helper/logger.h"
#include "state_store/local_db.h"

namespace korvex {

// The pause after each backup the web service accepted.
inline constexpr std::chrono::seconds kLostLogPause{300};

class LostLogCollector {
 public:
  // Obtains the logger; opens no database connection and sends nothing.
  LostLogCollector();

  // Re-sends the record of each undelivered backup whose job has ended; after
  // each accepted upload marks it sent, sets its end time and waits 300 s.
  void get_lost_backup_logs();
  // One pass as get_lost_backup_logs makes it, with `pause` called in place of
  // each wait. Fails, ending the pass, when an upload, a document or the
  // store fails.
  void collect_lost_backup_logs(const std::function<void(std::chrono::seconds)>& pause);

  LoggerPtr logger;
  LocalDB state_store;
};

}  // namespace korvex
