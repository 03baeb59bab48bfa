#include "upkeep_task/upkeep_task.h"

#include "engine_hub/db_server.h"
#include "helper/files.h"

namespace korvex {

MaintenanceJob::MaintenanceJob() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void MaintenanceJob::handle_upkeep_task(const JobStartRequest& request) {
  handle_exceptions_of_class_method([&] {
    info("try to handle a maintenance job");
    if (!load_and_answer(request)) return;
    run_then_end([&] {
      trace_begin_job(request);
      create_directory(held(run.path_to_backup, "PathToBackup"), 0700);
      run_upkeep_task();
    });
  });
}

void MaintenanceJob::run_upkeep_task() {
  handle_exceptions_of_class_method([&] {
    info("try to run a maintenance job");
    hand_over([&](Map& job) { run_journal.start_upkeep_task_log(job); });
    DbServer server(settings.connection, settings.scripts, &params);
    hand_over([&](Map&) { server.run_scripts_before_backup(); });
  });
}

}  // namespace korvex
