#include "service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "definitions/settings_text.h"
#include "helper/app_dir.h"
#include "helper/console.h"
#include "helper/process.h"
#include "helper/unique_fd.h"

namespace korvex {

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A worker that fails, or whose process ends, starts again after this pause,
// so a fault that lasts does not turn into a busy loop.
constexpr seconds kRestartPause{5};
// The collector's wait before its first pass and between passes. The process
// tests build the service with shorter ones so that passes come within
// seconds; a release build never defines them.
#ifndef KORVEX_TEST_COLLECTOR_START_WAIT
#define KORVEX_TEST_COLLECTOR_START_WAIT 300
#endif
#ifndef KORVEX_TEST_COLLECTOR_PERIOD
#define KORVEX_TEST_COLLECTOR_PERIOD 1800
#endif
constexpr seconds kCollectorStartWait{KORVEX_TEST_COLLECTOR_START_WAIT};
constexpr seconds kCollectorPeriod{KORVEX_TEST_COLLECTOR_PERIOD};
constexpr seconds kSchedulerPeriod{1};
constexpr seconds kUpdateCheckPeriod{82800};

void pause_for(seconds wait) { std::this_thread::sleep_for(wait); }

// The signals the service process waits for rather than handles: a child's
// end and the two stop signals. Blocked while the service watches its
// workers, so none is lost between a check and the wait.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&set, signal);
  return set;
}

// Blocks the watched signals for its lifetime. At its end a stop signal
// still pending (a second one during the stop) is dropped, not delivered.
class WatchedSignals {
 public:
  WatchedSignals() {
    const sigset_t set = watched_signals();
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~WatchedSignals() {
    const sigset_t set = watched_signals();
    const timespec now{0, 0};
    while (::sigtimedwait(&set, nullptr, &now) > 0) {
    }
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  WatchedSignals(const WatchedSignals&) = delete;
  WatchedSignals& operator=(const WatchedSignals&) = delete;

 private:
  sigset_t previous_;
};

// The lock file of the application root, held while the service runs: two
// services on one root would run every scheduled job twice. The lock goes
// with the service process, however it ends (its workers close their copy).
constexpr const char* kLockFileName = "service.lock";
// A development-mode restart has just killed the old service; its lock is
// released once the kernel has ended it.
constexpr std::chrono::milliseconds kLockWait{10000};

UniqueFd take_service_lock(const LoggerPtr& logger, bool wait) {
  const std::string path = CONFIG.text("PathToApp") + kLockFileName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw Error("cannot open the service's lock file " + path + ": " + std::strerror(errno));
  const auto give_up = Clock::now() + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw Error("cannot lock " + path + ": " + std::strerror(errno));
    if (!wait || Clock::now() >= give_up) {
      const std::string text = "Korvex app is already running on " + CONFIG.text("PathToApp") +
                               " (another service holds " + path + ")";
      if (logger) logger->critical(text);
      print_color_text(text, CONSOLE_COLORS["RED"]);
      throw ExitRequest{1};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fd;
}

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The body of a worker process: `pass` runs the worker's start and its passes
// and returns only when the worker is to stop. An ordinary failure is
// reported by `report`, and after the pause the worker starts over. A failure
// of `report` itself ends the worker's process (the service starts it again).
void run_worker(const std::function<void()>& pass, const std::function<void(const std::string&)>& report) {
  for (;;) {
    try {
      pass();
      return;
    } catch (const std::exception& e) {
      report(e.what());
    }
    pause_for(kRestartPause);
  }
}

// One worker process of the service, as run_app keeps it.
struct Worker {
  const char* name;
  void (Service::*body)();
  std::optional<ChildProcess> process;
  std::optional<Clock::time_point> restart_at;  // set while it waits to start again
};

}  // namespace

Service::Service(bool dev_mode) : Daemon(Deferred{}) {
  handle_exceptions_of_class_method([&] {
    is_dev_mode = dev_mode;
    logger = set_logger();
    if (!logger) throw Error("the log file does not exist");
    lost_log_collector_.emplace();
    job_starter_.emplace();
    scheduler_.emplace(*job_starter_);
    update_check_.emplace();
    should_stop = false;
    state_store_.emplace();
    state_store_->create_db_tables_and_update_db_version();
    if (is_dev_mode) init_daemon();
  });
}

void Service::start() {
  logger->info("try to start the app");
  if (is_dev_mode) {
    start_daemon();
  } else {
    run_app();
  }
}

void Service::stop(pid_t process_id) {
  logger->info("try to stop the app");
  stop_daemon(process_id);
}

void Service::restart(pid_t process_id) {
  logger->info("try to restart the app");
  restart_daemon(process_id);
}

void Service::run() { run_app(); }

namespace {

// `lock` is the service's lock file, which only the service process holds: a
// worker that outlives a killed service for a moment must not keep the next
// one from starting.
void start_worker(Service& service, Worker& worker, int lock) {
  void (Service::*body)() = worker.body;
  worker.process = run_subprocess([&service, body, lock] {
    ::close(lock);
    const sigset_t set = watched_signals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (service.*body)();
  });
  worker.restart_at.reset();
}

// Kills and reaps every worker process still running. They are children of
// this process not yet reaped, so their ids cannot have been reused.
void kill_workers(std::vector<Worker>& workers) {
  for (Worker& worker : workers) {
    if (!worker.process) continue;
    ::kill(worker.process->pid(), SIGKILL);
    try {
      worker.process->join();
    } catch (const std::exception&) {
      // Already reaped elsewhere; nothing is left to end.
    }
    worker.process.reset();
  }
}

// Marks a worker whose process has ended (and been reaped) to start again.
void worker_ended(const LoggerPtr& logger, Worker& worker) {
  const int status = worker.process->exit_code().value_or(-1);
  worker.process.reset();
  worker.restart_at = Clock::now() + kRestartPause;
  logger->warning(std::string("worker ") + worker.name + " ended with status " + std::to_string(status) +
                  ", it starts again in " + std::to_string(kRestartPause.count()) + " s");
}

// Reaps the children that have ended: a worker is marked to start again, any
// other child (an orphan adopted while this process is PID 1) is only reaped.
void reap_children(const LoggerPtr& logger, std::vector<Worker>& workers) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: a worker is reaped through its own record below.
    const int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) {
      for (Worker& worker : workers)
        if (worker.process && worker.process->join(0.0)) worker_ended(logger, worker);
      return;
    }
    if (r < 0) throw Error(std::string("cannot wait for the workers: ") + std::strerror(errno));
    if (info.si_pid == 0) return;
    auto worker = std::find_if(workers.begin(), workers.end(), [&](const Worker& w) {
      return w.process && w.process->pid() == info.si_pid;
    });
    if (worker != workers.end()) {
      worker->process->join();
      worker_ended(logger, *worker);
    } else {
      while (::waitpid(info.si_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Keeps the workers running: a worker that ended starts again once its pause
// is over. Waits for a child's end, a pause's end or a stop signal, with the
// watched signals blocked (WatchedSignals); returns the stop signal.
int watch_workers(Service& service, const LoggerPtr& logger, std::vector<Worker>& workers, int lock) {
  const sigset_t set = watched_signals();
  for (;;) {
    reap_children(logger, workers);
    std::optional<Clock::time_point> next_start;
    for (Worker& worker : workers) {
      if (!worker.restart_at) continue;
      if (*worker.restart_at <= Clock::now()) {
        start_worker(service, worker, lock);
      } else if (!next_start || *worker.restart_at < *next_start) {
        next_start = worker.restart_at;
      }
    }
    int signal = 0;
    if (next_start) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*next_start - Clock::now());
      const long long ns = std::max<long long>(left.count(), 0);
      const timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      signal = ::sigtimedwait(&set, nullptr, &pause);
    } else {
      signal = ::sigwaitinfo(&set, nullptr);
    }
    if (signal == SIGTERM || signal == SIGINT) return signal;
    if (signal < 0 && errno != EAGAIN && errno != EINTR) {
      throw Error(std::string("cannot wait for the workers: ") + std::strerror(errno));
    }
  }
}

}  // namespace

void Service::run_app() {
  std::vector<Worker> workers = {
      {"pin_remote_server", &Service::pin_remote_server, {}, {}},
      {"run_backup_log_collector", &Service::run_backup_log_collector, {}, {}},
      {"handle_scheduled_jobs", &Service::handle_scheduled_jobs, {}, {}},
      {"check_app_updates", &Service::check_app_updates, {}, {}},
  };
  // Before anything runs: a second service on this root ends here.
  const UniqueFd lock = take_service_lock(logger, is_dev_mode);
  if (const std::optional<std::string> problem = installation_settings_problem()) logger->warning(*problem);
  const WatchedSignals watched;
  try {
    logger->info(std::string(74, '-'));
    logger->info("try to run the app");
    for (Worker& worker : workers) start_worker(*this, worker, lock.get());
    logger->info("join new processes to a main process");
    print_color_text("Korvex app is successfully run!");
    const int stop = watch_workers(*this, logger, workers, lock.get());
    // A stop asked for by a signal is the service's normal end.
    logger->warning(std::string("the service stops: ") + signal_name(stop) + " received");
    kill_workers(workers);
  } catch (const std::exception& e) {
    // No worker outlives a failed service: a second start would otherwise
    // poll and run the schedules twice.
    kill_workers(workers);
    const std::string text = e.what();
    const std::string message = "Korvex app run failed - " + text;
    if (logger) logger->critical(message);
    print_color_text(message, CONSOLE_COLORS["RED"]);
    throw Error(text);
  }
}

void Service::pin_remote_server() {
  run_worker(
      [&] {
        logger->info("pin method initiated");
        ServerMessage server_message;
        while (!should_stop) {
          server_message.pin_remote_server();
          pause_for(seconds(get_pin_interval()));
        }
      },
      [&](const std::string& text) {
        logger->info("pin method is stopped");
        logger->critical(text);
      });
}

void Service::run_backup_log_collector() {
  run_worker(
      [&] {
        logger->info("logs collector method initiated");
        pause_for(kCollectorStartWait);
        while (!should_stop) {
          lost_log_collector_->get_lost_backup_logs();
          pause_for(kCollectorPeriod);
        }
      },
      [&](const std::string& text) {
        logger->critical("run backup logs collector has failed - " + text);
        logger->info("logs collector method is stopped");
      });
}

void Service::handle_scheduled_jobs() {
  run_worker(
      [&] {
        logger->info("handle scheduled jobs method is initiated");
        while (!should_stop) {
          scheduler_->search_scheduled_jobs();
          pause_for(kSchedulerPeriod);
        }
      },
      [&](const std::string& text) {
        logger->critical(text);
        logger->info("handling scheduled jobs method is stopped");
      });
}

void Service::check_app_updates() {
  run_worker(
      [&] {
        logger->info("check app updates method is initiated");
        while (!should_stop) {
          update_check_->search_app_updates();
          pause_for(kUpdateCheckPeriod);
        }
      },
      [&](const std::string& text) { logger->critical(text); });
}

}  // namespace korvex
