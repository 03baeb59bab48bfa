// ConsoleHandler: the console hub (argument vector -> parsed request -> the
// handler of its path) and the console's handlers. The service's duties (the
// job starter, the scheduler, the update check and the collector of
// undelivered job logs) are classes of their own; the console reaches them
// through the operations below, which delegate.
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
#include "cli_desk/lost_logs.h"
#include "cli_desk/scheduler.h"
#include "cli_desk/update_check.h"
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

  // ---- Registration, status, deactivation, rename ------------------------------
  // Printed outcomes are green; a refused web call prints its ErrorMessage in
  // red and exits 1, so do the not-registered and not-connected refusals.
  // Malformed stored tool paths, a reply without a field that is read, or an
  // installed final release with fewer than three "."-parts are raised as
  // errors naming the cause, before anything further is sent or written.
  //
  // register_agent (params of --register; "key" "-" was read from standard
  // input by the parser): without an agent row, create_new_agent. With one,
  // stores the tool paths and no-prompt flag, then asks GetEx under the key:
  // known and active there -> COMP_CONNECTED and nothing else; known and
  // inactive -> update_agent_activity; the service's own "not known" (a 2xx
  // reply without Data or with IsSuccess false) ->
  // connect_current_agent_to_new_remote_account. A failure envelope that the
  // client built (no connection, time-out, status outside 2xx, a reply that
  // does not decode) is printed in red and moves nothing.
  //
  // The AgentSettings {no_prompt, utils_path} of a parameter map holding the
  // three tool-path keys and no-prompt. With an agent row (not null) its stored
  // list and flag win: each stored entry, in order, takes its parameter only
  // when that is non-empty. Without one, the three keys in order and no-prompt
  // "y" in any case. Writes nothing.
  Map get_agent_settings(const Map& params, const Map& current_agent = nullptr);
  // Registers a computer without an agent row; adds the version triple to
  // agent_settings; inserts the row (working folder PathToApp + "downloads/")
  // and prints SUCCESSFUL_CONNECTED. A refused RegisterAgent stores nothing.
  void create_new_agent(const std::string& secret_key, const std::string& computer_name, Map& agent_settings);
  // Re-activates an agent that GetEx (remote_agent: its Data) reports
  // inactive, renames it at the service and in the row when computer_name
  // differs from the service's name, and prints SUCCESSFUL_CONNECTED with an
  // empty account name.
  void update_agent_activity(const Map& remote_agent, const std::string& computer_name, const Map& current_agent);
  // Registers the computer under the key's account; when that gives another
  // AgentKey or AgentId, deletes the client records and rewrites the agent row
  // in one transaction (a failure leaves the old identity whole).
  void connect_current_agent_to_new_remote_account(const std::string& secret_key, const Map& current_agent,
                                                   const std::string& computer_name, const Map& utils_path);
  // The agent check of the registration and connection commands: the agent
  // row; without one, prints UNREGISTERED_COMP in green and raises
  // ExitRequest{1}. An inactive row passes.
  Map checked_agent();
  // --show-status: copies the service's activity into the row when they differ
  // and prints the connected line (the row's names) or COMP_NOT_CONNECTED.
  // --unregister: SetIsActive False, then IsActive 0, COMP_NOT_CONNECTED.
  // --update-computer: name check, agent check, activity, same name
  // (DOUBLE_COMP_NAME, exit 0), then UpdateAgentSettings, the row's name,
  // "New computer name: %s", UpdateAgent with the tool paths, and the row's
  // tool paths and no-prompt flag.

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
  // The web service's numeric code of a server-type name (exact case), or none.
  std::optional<long long> get_server_type_value(const Map& server_type);
  // params (connection-id as typed) extended with every column of the stored
  // connection, passwords in their stored form; none, after printing the red
  // CONNECTION_NOT_FOUND, when no connection has the id.
  std::optional<Map> get_server_connection_params(const Map& params);
  // Compares the typed --change-connection params with a stored connection's
  // alias form, entry by entry as text: {"updated_params": the fourteen
  // columns to write (stored values, or the typed ones that differ; a typed
  // password or ssh-password in the stored form), "has_change": bool}.
  Map handle_connection_params(const Map& alias_params, const Map& params);

  // ---- Jobs -----------------------------------------------------------------
  // Prints every stored job with its connection ("None" for a job whose
  // credentials have no connection, then NO_JOB); UNREGISTERED_COMP (exit
  // status 1) when no agent is registered, NO_JOBS when there is no job.
  void list_jobs();
  // The job starter's run_job, handle_job and get_job_type_from_job_info
  // (cli_desk/job_start.h).
  void run_job(const Map& job);
  std::optional<std::string> handle_job(const JobStartRequest& job_params);
  std::optional<std::string> get_job_type_from_job_info(const Map& job_info);
  // params job_id: restores the job's databases through the engine facade's
  // console restore. A missing job or connection is printed in red (exit
  // status 1); the restore's own failures are raised.
  void restore_db(const Map& params);

  // ---- Scheduler ------------------------------------------------------------
  // The scheduler's tick and due test (cli_desk/scheduler.h).
  void search_scheduled_jobs();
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

  // ---- Self-update and undelivered job logs -----------------------------------
  // The update check's operations (cli_desk/update_check.h), the running test
  // of a backup (cli_desk/running_backup.h) and the collector's pass
  // (cli_desk/lost_logs.h).
  void search_app_updates(const Map& server_params = nullptr, const Map& mode = 0);
  bool check_if_app_can_be_updated(const Map& server_params);
  bool check_if_job_will_be_run_soon(const Map& job);
  bool are_there_running_jobs();
  bool is_backup_running_now(const Map& pid, const Map& pid_start_time = nullptr);
  std::optional<std::string> get_last_version_if_current_version_is_less(const Map& agent, const Map& app_version);
  void get_lost_backup_logs();

  // Prints `text` in red and raises ExitRequest{1}: the end of a console
  // command that failed or was misused.
  [[noreturn]] static void end_failed_command(const std::string& text);

  LoggerPtr logger;
  LocalDB state_store;
  RemoteServerRequest remote_request;
  // The duties the console delegates to (tests put their doubles here).
  JobStarter job_starter;
  Scheduler scheduler{job_starter};
  UpdateCheck update_check;
  LostLogCollector lost_log_collector;

  // The scheduler holds the job starter: a copy would start its jobs elsewhere.
  ConsoleHandler(const ConsoleHandler&) = delete;
  ConsoleHandler& operator=(const ConsoleHandler&) = delete;

 private:
  void info(std::string_view text, std::source_location loc = std::source_location::current());
  // The agent row; without one, prints the red "not registered" text, logs
  // `failure_line` at info level and raises ExitRequest{1}.
  Map registered_agent(std::string_view failure_line);
};

}  // namespace korvex
