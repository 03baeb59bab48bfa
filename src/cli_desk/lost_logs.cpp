#include "cli_desk/lost_logs.h"

#include <exception>
#include <string>
#include <thread>

#include "cli_desk/running_backup.h"
#include "definitions/definitions.h"
#include "helper/run_folder.h"
#include "run_journal/run_journal.h"

namespace korvex {

LostLogCollector::LostLogCollector() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void LostLogCollector::collect_lost_backup_logs(const std::function<void(std::chrono::seconds)>& pause) {
  if (logger) logger->info("try to get lost backup logs");
  const std::optional<Map> agent = state_store.get_current_agent();
  if (!agent) return;
  // Runs killed before they could clear up left their private folders in the
  // working folder or the backup folder below it.
  const std::string working_dir = state_store.get_working_dir();
  for (const std::string& parent : {working_dir, working_dir + CONFIG.text("DEFAULT_BACKUP_DIR")}) {
    remove_dead_run_folders(parent);
  }
  const std::string agent_key = text_of(required(*agent, "AgentKey"), "AgentKey");
  JobLog journal;
  for (const Map& row : state_store.get_unsent_backup_logs()) {
    bool is_backup_running = false;
    std::exception_ptr interruption;
    try {
      is_backup_running = backup_counts_as_running(logger, row.value("Pid", Map()), row.value("PidStartTime", Map()));
    } catch (...) {
      interruption = std::current_exception();
    }
    if (!is_backup_running && journal.push_unsent_logs_to_server(row["Id"], agent_key)) {
      state_store.update_backup_as_sent(row["Id"]);
      state_store.update_backup_end_time(row["Id"]);
      pause(kLostLogPause);
    }
    if (interruption) std::rethrow_exception(interruption);
  }
}

void LostLogCollector::get_lost_backup_logs() {
  handle_exceptions_of_class_method(
      [&] { collect_lost_backup_logs([](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }); });
}

}  // namespace korvex
