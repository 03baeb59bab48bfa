// Daemon: turns the calling process into a background process (double fork)
// and stops or restarts the agent's processes. The base of Service, which
// supplies run().
#pragma once

#include <sys/types.h>

#include "helper/logger.h"

namespace korvex {

class Daemon {
 public:
  // Obtains the logger, logs "run daemon", clears should_stop. Fails (logged)
  // when the logger cannot be set up.
  Daemon();
  virtual ~Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Double fork: returns only in the final background process (working folder
  // "/", a session of its own, file-mode mask 077). Both parents end with
  // _exit(0) after flushing stdio; a failed fork is logged as a warning and
  // ends its process with status 1.
  void daemonize();
  // Clears should_stop, daemonizes and runs run() in the background process;
  // returns when run() returns.
  void start_daemon();
  // Sets should_stop and kills every other process of the agent, sparing
  // process_id (identity-checked kills). Fails when the lookup fails.
  void stop_daemon(pid_t process_id);
  // stop_daemon(current_process_id), then start_daemon(); the caller becomes
  // the new daemon.
  void restart_daemon(pid_t current_process_id);
  // The body of the background process; does nothing here.
  virtual void run();

 protected:
  // For a subclass that sets logger and should_stop itself and runs the
  // daemon's setup (init_daemon) only when it needs it.
  struct Deferred {};
  explicit Daemon(Deferred) {}
  // What the constructor does.
  void init_daemon();

  LoggerPtr logger;
  bool should_stop = false;
};

}  // namespace korvex
