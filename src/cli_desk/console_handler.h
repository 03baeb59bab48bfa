// ConsoleHandler: the console hub (argument vector -> parsed request -> the
// handler of its path) and the console's handlers and duties.
//
// Every method runs under the method wrapper: an ordinary failure is logged at
// error level and raised again as a plain Error. A console handler prints its
// own results; one that fails or is misused prints its red text and raises
// ExitRequest{1} (see end_failed_command), so the console exits with status 1.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli_desk/job_start.h"
#include "cloud_calls/cloud_calls.h"
#include "definitions/values.h"
#include "helper/logger.h"
#include "state_store/local_db.h"

namespace korvex {

class ConsoleHandler {
 public:
  // A handler as the dispatch calls it: with the request's parameter map, or
  // with null for a command that takes no parameters.
  using CommandHandler = std::function<void(const Map& params)>;

  // Obtains the logger; opens no database connection and sends nothing.
  ConsoleHandler();

  // ---- Hub ---------------------------------------------------------------
  // console_params: the whole argument vector (program name, command, tokens).
  // Parses it and runs the request's handler. A usage failure of the parse
  // (its message printed) raises ExitRequest{1}; so does an unknown command.
  void handle_console_command_with_params(const std::vector<std::string>& console_params);
  // Runs the handler of the request path `command` with params (null: none).
  // Fails for a path without a handler, and when a handler that takes no
  // parameters gets a map or one that takes a map gets none.
  void handle_command(const std::string& command, const Map& params = nullptr);
  // The handler of a request path, bound to this object; nullopt for a path
  // outside the dispatch table.
  std::optional<CommandHandler> get_command_handler(const std::string& command);

  // ---- Registration and connections ---------------------------------------
  void register_agent(const Map& params);
  void get_agent_status();
  void update_agent_name(const Map& params);
  void deactivate_agent();
  void add_agent_connection(const Map& params);
  void update_agent_connection(const Map& params);
  void get_agent_connections(const Map& params);
  void get_agent_connection(const Map& params);
  void test_agent_connection(const Map& params);
  void remove_agent_connection(const Map& params);

  // ---- Jobs -----------------------------------------------------------------
  // Prints every stored job with its connection ("None" for a job whose
  // credentials have no connection, then NO_JOB); UNREGISTERED_COMP (exit
  // status 1) when no agent is registered, NO_JOBS when there is no job.
  void list_jobs();
  // job: the --run-job parameter map (job-id) or a due schedule row (JobId,
  // JobBackupType code, MessageId). Starts the job through handle_job; a
  // console start that fails, or finds no agent, ends with exit status 1.
  void run_job(const Map& job);
  // Runs the stored job named by the request's JobId with the class of its
  // job type, handing it the request unchanged; returns when the job ended.
  // Never raises an ordinary error: returns the failure's text (also logged,
  // and printed in red in console mode), none when the job ran.
  std::optional<std::string> handle_job(const JobStartRequest& job_params);
  // The JobType attribute of a job description's root, none without one.
  // Fails for a description that is not text or not acceptable XML.
  std::optional<std::string> get_job_type_from_job_info(const Map& job_info);
  // params job_id: restores the job's databases through the engine facade's
  // console restore. A missing job or connection is printed in red (exit
  // status 1); the restore's own failures are raised.
  void restore_db(const Map& params);

  // ---- Scheduler ------------------------------------------------------------
  // One tick: reaps ended job processes; when an agent is registered, starts
  // each due schedule row's job in a child process of its own (its own
  // process group), not waited for. A bad row is logged and skipped.
  void search_scheduled_jobs();
  // True when the schedule row is due, after its next start was written (the
  // current second plus Interval minutes). A row that cannot be read (its
  // Id named in the log once) or whose Interval is 0 or less is never due.
  // Fails when the next start cannot be written.
  bool should_job_be_run(const Map& job);

  // ---- Help -------------------------------------------------------------------
  // Prints one command line and its required and optional parameters.
  void print_command_with_params(const Map& command);
  // params "command": "all" lists every command; another value prints the
  // command whose long or short form it names (with or without its dashes),
  // or the red "There is not such a command" (exit status 1).
  void show_cli_catalog(const Map& params);

  // ---- Information --------------------------------------------------------------
  // The package tool's description of the agent's package; its failures are
  // printed in red (exit status 1).
  void get_app_info();
  // "Current korvex version: <version>"; failures printed in red (exit status 1).
  void print_app_version();
  // The agent row's name, account and activity and the logging switch; red
  // when no agent is registered (exit status 1). Database or settings-file
  // failures are raised.
  void get_agent_info();

  // ---- Application log ---------------------------------------------------------
  // Sends the log file to the web service once and prints the outcome; red
  // when no agent is registered or the upload fails (exit status 1).
  void upload_logs();
  // params "action": y/yes/true switch info-level logging on, n/no/false off
  // (any letter case); anything else prints INCORRECT_PARAMS in red and
  // changes nothing (exit status 1).
  void set_logging(const Map& params);

  // Prints `text` in red and raises ExitRequest{1}: the end of a console
  // command that failed or was misused.
  [[noreturn]] static void end_failed_command(const std::string& text);

  LoggerPtr logger;
  LocalDB state_store;
  RemoteServerRequest remote_request;
  // The classes handle_job starts, by job type (tests put doubles here).
  JobClasses job_classes = default_job_classes();
  ScheduleClock schedule_clock = ScheduleClock::system();

 private:
  // Logs a schedule row's fault at error level, once while it lasts.
  void report_schedule_fault(const Map& row, const std::string& fault);
  // Schedule row Id -> the fault last logged for it.
  std::map<std::string, std::string> schedule_faults_;
  void info(std::string_view text, std::source_location loc = std::source_location::current());
  // The agent row; without one, prints the red "not registered" text, logs
  // `failure_line` at info level and raises ExitRequest{1}.
  Map registered_agent(std::string_view failure_line);
};

}  // namespace korvex
