// ConsoleHandler: the console hub (argument vector -> parsed request -> the
// handler of its path) and the console's handlers and duties.
//
// Every method runs under the method wrapper: an ordinary failure is logged at
// error level and raised again as a plain Error. A console handler prints its
// own results; one that fails or is misused prints its red text and raises
// ExitRequest{1} (see end_failed_command), so the console exits with status 1.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  void list_jobs();
  void run_job(const Map& job);
  void restore_db(const Map& params);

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

 private:
  void info(std::string_view text, std::source_location loc = std::source_location::current());
  // The agent row; without one, prints the red "not registered" text, logs
  // `failure_line` at info level and raises ExitRequest{1}.
  Map registered_agent(std::string_view failure_line);
};

}  // namespace korvex
