// What the job half of ConsoleHandler builds on: the job classes it starts by
// job type, and the clock and zone its scheduler reads.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "job/job.h"

namespace korvex {

// Runs a new job of one class on a request, until the job has ended.
using JobClass = std::function<void(const JobStartRequest& request)>;
// Job type ("Backup", "Maintenance") -> the class that runs it.
using JobClasses = std::map<std::string, JobClass>;

// "Backup" runs a BackupJob, "Maintenance" a MaintenanceJob.
JobClasses default_job_classes();

// The scheduler's view of time: the current second since the epoch, and the
// local calendar time of a second in the zone in force.
struct ScheduleClock {
  std::function<std::time_t()> now;
  std::function<std::tm(std::time_t)> local_time;

  // The system clock and the process's local zone.
  static ScheduleClock system();
};

}  // namespace korvex
