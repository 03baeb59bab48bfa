#include "daemon/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "definitions/error.h"
#include "helper/proc_control.h"

namespace korvex {

namespace {

// Buffered output must not be written twice, by parent and child.
void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// Ends the calling process at once: it never returns into its callers' frames,
// whose objects (database handles among them) the other process still uses.
[[noreturn]] void end_process(int status) {
  flush_output();
  ::_exit(status);
}

// One fork of the daemonization; in the parent logs `parent_line` and ends
// with status 0; a failed fork logs "fork #<n> failed: <reason>\n" as a
// warning and ends with status 1. Returns in the child.
void fork_once(const LoggerPtr& logger, int n, const char* parent_line) {
  flush_output();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string reason = std::strerror(errno);
    if (logger) logger->warning("fork #" + std::to_string(n) + " failed: " + reason + "\n");
    end_process(1);
  }
  if (pid > 0) {
    if (logger) logger->info(parent_line);
    end_process(0);
  }
}

void fail_with_errno(const std::string& what) { throw Error(what + ": " + std::strerror(errno)); }

}  // namespace

Daemon::Daemon() {
  handle_exceptions_of_class_method([&] { init_daemon(); });
}

void Daemon::init_daemon() {
  logger = set_logger();
  if (!logger) throw Error("the log file does not exist");
  logger->info("run daemon");
  should_stop = false;
}

void Daemon::daemonize() {
  handle_exceptions_of_class_method([&] {
    logger->info("try to create a new process, first try");
    fork_once(logger, 1, "exit a first parent");
    if (::chdir("/") != 0) fail_with_errno("cannot change the working folder to /");
    if (::setsid() < 0) fail_with_errno("cannot start a new session");
    // Files the daemon creates are its own alone.
    ::umask(077);
    logger->info("try to create a new process, do second fork");
    fork_once(logger, 2, "exit a second parent");
  });
}

void Daemon::start_daemon() {
  handle_exceptions_of_class_method([&] {
    should_stop = false;
    logger->info("start the daemon with main process");
    daemonize();
    logger->info("start sub processes");
    run();
  });
}

void Daemon::stop_daemon(pid_t process_id) {
  handle_exceptions_of_class_method([&] {
    should_stop = true;
    stop_processes_except(static_cast<long long>(process_id));
  });
}

void Daemon::restart_daemon(pid_t current_process_id) {
  handle_exceptions_of_class_method([&] {
    logger->info("try to stop daemon process and all sub processes");
    stop_daemon(current_process_id);
    logger->info("start a new daemon process and all sub processes");
    start_daemon();
  });
}

void Daemon::run() {}

}  // namespace korvex
