// Service: the agent's service process. Building it brings the local database
// to the current schema; started, it runs four worker processes (the poll of
// the web service, the collector of undelivered job logs, the job scheduler
// and the update check) and keeps them running.
#pragma once

#include <sys/types.h>

#include <optional>

#include "cli_desk/job_start.h"
#include "cli_desk/lost_logs.h"
#include "cli_desk/scheduler.h"
#include "cli_desk/update_check.h"
#include "daemon/daemon.h"
#include "state_store/local_db.h"

namespace korvex {

class Service : public Daemon {
 public:
  // Sets up the logger and the duties, runs the schema step (a
  // database newer than this program fails it with a clear text) and, in
  // development mode, the daemon's setup. Every failure is logged and raised.
  explicit Service(bool is_dev_mode);

  // Production: runs run_app in this process (returns only when the service
  // has ended). Development mode: becomes a daemon by a double fork (the
  // caller's process ends with status 0) and runs the service there.
  void start();
  // Kills every other process of the agent, sparing process_id (the caller).
  void stop(pid_t process_id);
  // stop(process_id), then start as a daemon (development mode).
  void restart(pid_t process_id);
  // The daemon's body: run_app.
  void run() override;
  // Takes the application root's lock (another service holding it: one red
  // line, ExitRequest{1}), warns when the settings give no cipher key, starts
  // the four workers, announces the running service and watches them: a
  // worker process that ends is started again after a pause; other ended
  // children (orphans adopted as PID 1) are reaped. Returns after SIGTERM or
  // SIGINT, with the stop logged and the workers ended. When a worker cannot
  // be started, the workers started are killed, "Korvex app run failed -
  // <text>" is logged (critical) and printed in red, and an Error with the
  // text alone is raised.
  void run_app();

  // The worker bodies, each run in a child process by run_app; endless loops
  // that log an error, pause and start over.
  void pin_remote_server();
  void run_backup_log_collector();
  void handle_scheduled_jobs();
  void check_app_updates();

  bool is_dev_mode = false;

 private:
  // Built in the constructor, in its order (after the logger); the scheduler
  // starts its jobs through job_starter_.
  std::optional<LostLogCollector> lost_log_collector_;
  std::optional<JobStarter> job_starter_;
  std::optional<Scheduler> scheduler_;
  std::optional<UpdateCheck> update_check_;
  std::optional<LocalDB> state_store_;
};

}  // namespace korvex
