#include <utility>

#include "cli_catalog/commands_pattern.h"
#include "cli_desk/console_handler.h"
#include "cli_reader/console_parser.h"
#include "definitions/definitions.h"
#include "helper/console.h"

namespace korvex {

namespace {

// Whether the command typed (its long or short form) reads the state file:
// every command of the table but the help and the two package queries. An
// unknown command is left to the parser.
bool reads_state_file(const std::vector<std::string>& console_params) {
  if (console_params.size() < 2) return false;
  const std::string& typed = console_params[1];
  for (const Map& entry : commands_pattern()) {
    const bool named = entry["command"] == typed || entry["short_command"] == typed ||
                       (entry.contains("additional_command") && entry["additional_command"] == typed);
    if (!named) continue;
    const Map& path = entry["local_rest_settings"]["url"];
    return path != "showConsoleCommands" && path != "getAppInfo" && path != "getAppVersion";
  }
  return false;
}

}  // namespace

ConsoleHandler::ConsoleHandler() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void ConsoleHandler::info(std::string_view text, std::source_location loc) {
  if (logger) logger->info(text, loc);
}

Map ConsoleHandler::registered_agent(std::string_view failure_line) {
  std::optional<Map> agent = state_store.get_current_agent();
  if (agent) return std::move(*agent);
  print_color_text("You were not registered in Korvex service yet.", CONSOLE_COLORS["RED"]);
  info(failure_line);
  throw ExitRequest{1};
}

void ConsoleHandler::end_failed_command(const std::string& text) {
  print_color_text(text, CONSOLE_COLORS["RED"]);
  throw ExitRequest{1};
}

void ConsoleHandler::handle_console_command_with_params(const std::vector<std::string>& console_params) {
  handle_exceptions_of_class_method([&] {
    info("try to parse console command with params");
    // The schema step the service takes, so that a command run before the
    // service ever ran finds the tables (and tells "not registered yet").
    if (reads_state_file(console_params)) state_store.create_db_tables_and_update_db_version();
    ConsoleParser parser;
    parser.prepare_command_and_params(console_params);
    const std::optional<Map>& request = parser.get_parsed_command_and_params();
    // The parser has printed why; the command was misused.
    if (!request) throw ExitRequest{1};
    handle_command(required(*request, "path").get<std::string>(),
                   request->contains("params") ? (*request)["params"] : Map());
  });
}

void ConsoleHandler::handle_command(const std::string& command, const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to handle a command");
    std::optional<CommandHandler> handler = get_command_handler(command);
    if (!handler) throw Error("there is no handler for a command " + command);
    (*handler)(params);
  });
}

std::optional<ConsoleHandler::CommandHandler> ConsoleHandler::get_command_handler(const std::string& command) {
  return handle_exceptions_of_class_method([&]() -> std::optional<CommandHandler> {
    info("try to get a command handler");
    // A handler of a command without parameters is called with none; one that
    // takes the parameter map needs a map.
    auto without_params = [&](void (ConsoleHandler::*method)(), const char* path) -> CommandHandler {
      return [this, method, path](const Map& params) {
        if (!params.is_null()) throw Error(std::string("the command ") + path + " takes no parameters");
        (this->*method)();
      };
    };
    auto with_params = [&](void (ConsoleHandler::*method)(const Map&), const char* path) -> CommandHandler {
      return [this, method, path](const Map& params) {
        if (params.is_null()) throw Error(std::string("the command ") + path + " needs its parameters");
        (this->*method)(params);
      };
    };
    const std::pair<const char*, CommandHandler> table[] = {
        {"registerAgent", with_params(&ConsoleHandler::register_agent, "registerAgent")},
        {"getAgentStatus", without_params(&ConsoleHandler::get_agent_status, "getAgentStatus")},
        {"updateAgentName", with_params(&ConsoleHandler::update_agent_name, "updateAgentName")},
        {"setAgentActivity", without_params(&ConsoleHandler::deactivate_agent, "setAgentActivity")},
        {"saveAgentConnection", with_params(&ConsoleHandler::add_agent_connection, "saveAgentConnection")},
        {"updateAgentConnection", with_params(&ConsoleHandler::update_agent_connection, "updateAgentConnection")},
        {"getAgentConnections", with_params(&ConsoleHandler::get_agent_connections, "getAgentConnections")},
        {"getAgentConnection", with_params(&ConsoleHandler::get_agent_connection, "getAgentConnection")},
        {"testAgentConnection", with_params(&ConsoleHandler::test_agent_connection, "testAgentConnection")},
        {"removeAgentConnection", with_params(&ConsoleHandler::remove_agent_connection, "removeAgentConnection")},
        {"listJobs", without_params(&ConsoleHandler::list_jobs, "listJobs")},
        {"runJob", with_params(&ConsoleHandler::run_job, "runJob")},
        {"restoreDB", with_params(&ConsoleHandler::restore_db, "restoreDB")},
        {"showConsoleCommands", with_params(&ConsoleHandler::show_cli_catalog, "showConsoleCommands")},
        {"getAppInfo", without_params(&ConsoleHandler::get_app_info, "getAppInfo")},
        {"getAppVersion", without_params(&ConsoleHandler::print_app_version, "getAppVersion")},
        {"uploadLogs", without_params(&ConsoleHandler::upload_logs, "uploadLogs")},
        {"setAppLogs", with_params(&ConsoleHandler::set_logging, "setAppLogs")},
        {"getAgentInfo", without_params(&ConsoleHandler::get_agent_info, "getAgentInfo")},
    };
    info("a command " + command + " was invoke");
    for (const auto& [path, handler] : table) {
      if (REQUEST_PATH_CONSTS.text(path) == command) return handler;
    }
    return std::nullopt;
  });
}

}  // namespace korvex
