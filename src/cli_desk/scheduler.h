// The scheduler: one tick finds the due schedule rows and starts their jobs
// through a job starter, each in a child process of its own.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "cli_desk/job_start.h"
#include "definitions/values.h"
#include "helper/logger.h"
#include "state_store/local_db.h"

namespace korvex {

// The scheduler's view of time: the current second since the epoch, and the
// local calendar time of a second in the zone in force.
struct ScheduleClock {
  std::function<std::time_t()> now;
  std::function<std::tm(std::time_t)> local_time;

  // The system clock and the process's local zone.
  static ScheduleClock system();
};

class Scheduler {
 public:
  // Starts due jobs through `jobs`, which must outlive the scheduler. Obtains
  // the logger; opens no database connection.
  explicit Scheduler(JobStarter& jobs);

  // One tick: reaps ended job processes; when an agent is registered, starts
  // each due schedule row's job in a child process of its own (its own
  // process group), not waited for. A bad row is logged and skipped.
  void search_scheduled_jobs();
  // True when the schedule row is due, after its next start was written (the
  // current second plus Interval minutes). A row that cannot be read (its
  // Id named in the log once) or whose Interval is 0 or less is never due.
  // Fails when the next start cannot be written.
  bool should_job_be_run(const Map& job);

  LoggerPtr logger;
  LocalDB state_store;
  ScheduleClock clock = ScheduleClock::system();

 private:
  // Logs a schedule row's fault at error level, once while it lasts.
  void report_schedule_fault(const Map& row, const std::string& fault);
  void info(std::string_view text, std::source_location loc = std::source_location::current());

  JobStarter& jobs_;
  // Schedule row Id -> the fault last logged for it.
  std::map<std::string, std::string> schedule_faults_;
};

}  // namespace korvex
