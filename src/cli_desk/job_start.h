// The job starter: runs a stored job with the class of its job type, for the
// console, a due schedule row and a RUN_JOB message alike.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "definitions/values.h"
#include "helper/logger.h"
#include "job/job.h"
#include "state_store/local_db.h"

namespace korvex {

// Runs a new job of one class on a request, until the job has ended; the job
// takes the stored job as the starter read it.
using JobClass = std::function<void(const JobStartRequest& request, StoredJob stored)>;
// Job type ("Backup", "Maintenance") -> the class that runs it.
using JobClasses = std::map<std::string, JobClass>;

// "Backup" runs a BackupJob, "Maintenance" a MaintenanceJob.
JobClasses default_job_classes();

class JobStarter {
 public:
  // Obtains the logger; opens no database connection.
  JobStarter();

  // job: the --run-job parameter map (job-id) or a due schedule row (JobId,
  // JobBackupType code, MessageId). Starts the job through handle_job; a
  // console start that fails, or finds no agent, ends with exit status 1.
  void run_job(const Map& job);
  // Runs the stored job named by the request's JobId with the class of its
  // job type, handing it the request unchanged and the job row with its
  // description as read here (the job reads neither again); returns when
  // the job ended.
  // Never raises an ordinary error: returns the failure's text (also logged,
  // and printed in red in console mode), none when the job ran.
  std::optional<std::string> handle_job(const JobStartRequest& job_params);
  // The JobType attribute of a job description's root, none without one.
  // Fails for a description that is not text or not acceptable XML.
  std::optional<std::string> get_job_type_from_job_info(const Map& job_info);
  // The job description of a job row's JobInfo, read once per start; fails
  // like get_job_type_from_job_info.
  JobDescription read_job_info(const Map& job_info);

  LoggerPtr logger;
  LocalDB state_store;
  // The classes handle_job starts, by job type (tests put doubles here).
  JobClasses job_classes = default_job_classes();

 private:
  void info(std::string_view text, std::source_location loc = std::source_location::current());
};

}  // namespace korvex
