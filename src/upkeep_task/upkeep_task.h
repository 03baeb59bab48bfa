// MaintenanceJob: a job that runs the stored job's before-backup SQL scripts
// and shell commands against its database server and makes no backup.
#pragma once

#include "job/job.h"

namespace korvex {

class MaintenanceJob : public Job {
 public:
  MaintenanceJob();

  // Runs the whole job: load; answer the starting message through the
  // request's call-back (once, right after the load); begin report; backup
  // folder; run_upkeep_task; an error of these steps is counted; end_job in
  // every case, also while an interruption passes, which then goes on. A
  // failed load is answered, not raised. Raises what the call-back or
  // end_job raises.
  void handle_upkeep_task(const JobStartRequest& job_params);

  // Writes the start record and runs the before-backup scripts and commands
  // through the engine facade; raises at the first failure.
  void run_upkeep_task();
};

}  // namespace korvex
