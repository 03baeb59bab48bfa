#include "cli_desk/running_backup.h"

#include <limits>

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

}  // namespace korvex
