// The console's operations that belong to the service's duties: each hands
// over to its duty, whose own wrapper logs and raises its failures.
#include "cli_desk/console_handler.h"
#include "cli_desk/running_backup.h"

namespace korvex {

void ConsoleHandler::run_job(const Map& job) { job_starter.run_job(job); }

std::optional<std::string> ConsoleHandler::handle_job(const JobStartRequest& job_params) {
  return job_starter.handle_job(job_params);
}

std::optional<std::string> ConsoleHandler::get_job_type_from_job_info(const Map& job_info) {
  return job_starter.get_job_type_from_job_info(job_info);
}

void ConsoleHandler::search_scheduled_jobs() { scheduler.search_scheduled_jobs(); }

bool ConsoleHandler::should_job_be_run(const Map& job) { return scheduler.should_job_be_run(job); }

void ConsoleHandler::search_app_updates(const Map& server_params, const Map& mode) {
  update_check.search_app_updates(server_params, mode);
}

bool ConsoleHandler::check_if_app_can_be_updated(const Map& server_params) {
  return update_check.check_if_app_can_be_updated(server_params);
}

bool ConsoleHandler::check_if_job_will_be_run_soon(const Map& job) {
  return update_check.check_if_job_will_be_run_soon(job);
}

bool ConsoleHandler::are_there_running_jobs() { return update_check.are_there_running_jobs(); }

bool ConsoleHandler::is_backup_running_now(const Map& pid, const Map& pid_start_time) {
  return korvex::is_backup_running_now(logger, pid, pid_start_time);
}

std::optional<std::string> ConsoleHandler::get_last_version_if_current_version_is_less(const Map& agent,
                                                                                     const Map& app_version) {
  return update_check.get_last_version_if_current_version_is_less(agent, app_version);
}

void ConsoleHandler::get_lost_backup_logs() { lost_log_collector.get_lost_backup_logs(); }

}  // namespace korvex
