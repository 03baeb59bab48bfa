#include "cli_desk/job_start.h"
#include "definitions/definitions.h"
#include "upkeep_task/upkeep_task.h"
#include "dump_task/dump_task.h"

namespace korvex {

JobClasses default_job_classes() {
  JobClasses classes;
  classes[JOB_TYPES.text("BACKUP")] = [](const JobStartRequest& request, StoredJob stored) {
    BackupJob job;
    job.stored_job = std::move(stored);
    job.handle_dump_task(request);
  };
  classes[JOB_TYPES.text("MAINTENANCE")] = [](const JobStartRequest& request, StoredJob stored) {
    MaintenanceJob job;
    job.stored_job = std::move(stored);
    job.handle_upkeep_task(request);
  };
  return classes;
}

}  // namespace korvex
