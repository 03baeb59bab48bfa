#include "cli_desk/running_backup.h"

#include <exception>
#include <limits>
#include <string>

#include "helper/process_identity.h"

namespace korvex {

bool is_backup_running_now(const LoggerPtr& logger, const Map& pid, const Map& pid_start_time) {
  return handle_function_exceptions([&] {
    if (logger) logger->info("try to check if a backup is running");
    // A backup recorded without its process (an older version's) has no job
    // that could still run.
    if (pid.is_null()) return false;
    const long long id = whole_number(pid);
    if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return false;
    ProcessIdentity recorded{static_cast<pid_t>(id), 0};
    if (pid_start_time.is_null()) {
      const auto live = read_process_identity(recorded.pid);
      if (!live) return false;
      recorded = *live;
    } else {
      recorded.start_time = static_cast<unsigned long long>(whole_number(pid_start_time));
    }
    return is_recorded_agent_process(recorded);
  });
}

bool backup_counts_as_running(const LoggerPtr& logger, const Map& pid, const Map& pid_start_time) {
  try {
    return is_backup_running_now(logger, pid, pid_start_time);
  } catch (const std::exception& e) {
    if (std::string(e.what()).empty()) return false;
    if (logger) logger->error("an exception was raised getting a pid " + value_text(pid) + " info");
    return true;
  }
}

}  // namespace korvex
