#include "cli_catalog/commands_pattern.h"
#include "cli_reader/console_parser.h"
#include "definitions/definitions.h"
#include "helper/console.h"

namespace korvex {

void ConsoleParser::prepare_command_and_params(const std::vector<std::string>& items) {
  handle_exceptions_of_class_method([&] {
    info("try to prepare a command and params");
    if (items.size() < 2) throw Error("the console command is missing");
    program_name_ = items[0];
    const std::string& command = items[1];
    info("if length of passed items two or more pass them, otherwise pass empty list");
    const std::vector<std::string> tokens(items.begin() + 2, items.end());
    info("try to handle command and params");
    handle_command_and_params(command, tokens);
  });
}

void ConsoleParser::handle_command_and_params(const std::string& passed_command,
                                              const std::vector<std::string>& passed_params) {
  handle_exceptions_of_class_method([&] {
    info("a variable sign to check if a passed command appropriate the commands pattern");
    info("loop through existing commands pattern to detect with a passed command");
    const Map* row = nullptr;
    for (const Map& entry : commands_pattern()) {
      if (entry["command"] == passed_command || entry["short_command"] == passed_command ||
          (entry.contains("additional_command") && entry["additional_command"] == passed_command)) {
        row = &entry;
        break;
      }
    }
    if (!row) {
      info("passed command do not corresponds to available commands pattern then print an error");
      print_color_text(console_message("INCORRECT_COMMAND"), CONSOLE_COLORS["RED"]);
      throw ExitRequest{1};
    }
    info("passed command appropriate one of the existing commands pattern, set the sign True");
    Map params = nullptr;
    info("detect if a passed command is short");
    const bool is_short = (*row)["short_command"] == passed_command;
    if (is_short) info("a passed command is short");

    if (!passed_params.empty()) {
      // A command that takes no parameters accepts no tokens either.
      if (!row->contains("params")) {
        info("a command without params was given params then print a warning and return");
        print_color_text(console_message("INCORRECT_PARAMS"), CONSOLE_COLORS["RED"]);
        return;
      }
      info("parse passed params to receive a param dict");
      std::optional<Map> parsed = is_short ? parse_short_params(passed_params) : parse_full_params(passed_params);
      if (!parsed || parsed->empty()) {
        info("an error occurred during parsing params then print a warning and return");
        return;
      }
      params = std::move(*parsed);
      if (is_short) {
        info("handle short parsed params to get full params for more convenient next work");
        params = convert_short_params_to_full(*row, params);
      }
    }
    if (check_required_params(*row, is_short, params)) {
      info("check if required params are missed, print warnings and do not go forward");
      return;
    }
    info("check if optional params are missed, get default value for them and go forward");
    params = check_optional_params(*row, std::move(params));

    const std::string long_form = (*row)["command"].get<std::string>();
    params = read_key_from_input(long_form, std::move(params));
    if (row->contains("params") && (*row)["params"].contains("conditional")) {
      info("check if command has conditional required params. if true then");
      Map checked = check_conditional_params(long_form, params);
      if (!checked.is_null()) {
        info("there are conditional params, add them to parsed params");
        params = std::move(checked);
      } else if (!passed_params.empty()) {
        info("there are no conditional params");
        return;
      }
    }
    info("try to prepare a parsed command and params");
    prepare_parsed_command_and_params(long_form, params);
  });
}

void ConsoleParser::prepare_parsed_command_and_params(const std::string& command, const Map& params) {
  handle_exceptions_of_class_method([&] {
    for (const Map& entry : commands_pattern()) {
      if (entry["command"] != command) continue;
      info("try to prepare a parsed command " + command);
      const Map& rest = required(entry, "local_rest_settings");
      Map request = Map::object();
      request["is_get_request"] = required(rest, "is_get_method");
      request["path"] = required(rest, "url");
      request["params"] = params;
      request["command"] = command;
      parsed_command_and_params = std::move(request);
      return;
    }
  });
}

const std::optional<Map>& ConsoleParser::get_parsed_command_and_params() {
  return handle_exceptions_of_class_method([&]() -> const std::optional<Map>& {
    info("get parsed command and params");
    return parsed_command_and_params;
  });
}

}  // namespace korvex
