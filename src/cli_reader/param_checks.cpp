#include <cctype>

#include <string>

#include "cli_catalog/commands_pattern.h"
#include "cli_reader/console_parser.h"
#include "definitions/definitions.h"
#include "helper/console.h"

namespace korvex {

namespace {

bool is_blank(const Map& value) { return value.is_string() && trimmed(value.get<std::string>()).empty(); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void print_conditional_failure(const Map& typed_use_ssh, const std::string& missing) {
  print_color_text(console_message("INCORRECT_CONDITIONAL_PARAMS", {"use-ssh", value_text(typed_use_ssh), missing}),
                   CONSOLE_COLORS["RED"]);
}

// The stored value of an alias entry "<Column>:<value>": the text after the first ":".
std::string stored_value(const Map& entry) {
  const std::string text = value_text(entry);
  const size_t colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

}  // namespace

bool ConsoleParser::check_required_params(const Map& command, bool is_command_short, const Map& params) {
  return handle_exceptions_of_class_method([&] {
    info("detect if a command has required params");
    if (!command.contains("params") || !command["params"].contains("required") ||
        command["params"]["required"].empty()) {
      return false;
    }
    info("a command has required params");
    std::string usage;
    bool missing = false;
    info("loop through required params to find out missed one");
    for (const Map& record : command["params"]["required"]) {
      const auto [full, short_name] = parameter_names(record);
      usage += is_command_short ? "-" + short_name + " value " : "--" + full + "=value ";
      if (!params.is_object() || !params.contains(full)) {
        info("user did not pass params at all or missed some required params then");
        missing = true;
      }
    }
    if (!missing) return false;
    info("print error, required params were not passed via console line");
    const std::string form =
        text_of(required(command, is_command_short ? "short_command" : "command"), "a command form");
    print_color_text(console_message("INCORRECT_REQUIRED_PARAMS", {program_name_, form, usage}));
    return true;
  });
}

Map ConsoleParser::check_optional_params(const Map& command, Map params) {
  return handle_exceptions_of_class_method([&] {
    info("detect if a command has optional params");
    if (!command.contains("params") || !command["params"].contains("optional") ||
        command["params"]["optional"].empty()) {
      return params;
    }
    info("a command has optional params, loop them");
    for (const Map& record : command["params"]["optional"]) {
      const std::string full = parameter_names(record).first;
      if (params.is_object() && params.contains(full)) continue;
      if (!record.contains("value")) continue;
      info("passed params missed an optional param, add it to the list");
      if (params.is_null()) params = Map::object();
      params[full] = record["value"];
    }
    return params;
  });
}

std::string ConsoleParser::prompt_until_answered(const std::string& param) {
  for (;;) {
    if (std::optional<std::string> answer = handle_entered_text(param)) return *answer;
  }
}

Map ConsoleParser::check_conditional_params(const std::string& command, Map params) {
  return handle_exceptions_of_class_method([&]() -> Map {
    if (command == "--add-connection") {
      info("check --add-connection command");
      if (!params.contains("password") || params["password"] == "") {
        info("param password was not passed, ask enter a password");
        const std::string answer = prompt_until_answered("password");
        info("set a param password");
        params["password"] = answer;
      }
      if (params.contains("use-ssh")) {
        info("get use-ssh param value");
        const Map typed = params["use-ssh"];
        const std::string word = typed.is_string() ? lower(typed.get<std::string>()) : std::string();
        // "true" counts as yes, as the parameter's help text promises.
        if (word == "yes" || word == "y" || word == "true") {
          params["use-ssh"] = 1;
          for (const char* name : {"ssh-host", "ssh-user"}) {
            if (!params.contains(name) || params[name].is_null() || is_blank(params[name])) {
              print_conditional_failure(typed, name);
              return nullptr;
            }
          }
          if (!params.contains("ssh-password") || params["ssh-password"].is_null() ||
              is_blank(params["ssh-password"])) {
            info("param ssh-password was not passed");
            const std::string answer = prompt_until_answered("ssh-password");
            info("get ssh-password param");
            params["ssh-password"] = answer;
          }
        } else {
          params["use-ssh"] = 0;
        }
      }
      return params;
    }
    if (command == "--change-connection") {
      info("handle change-connection command");
      if (!params.contains("use-ssh")) return params;
      info("checked param is in passed params then take it value");
      const Map typed = params["use-ssh"];
      // Not typed: the stored setting stays as it is.
      if (typed.is_null()) return params;
      info("parse a param value to lowercase");
      const std::string word = typed.is_string() ? lower(typed.get<std::string>()) : std::string();
      if (word != "yes" && word != "y" && word != "true") {
        params["use-ssh"] = 0;
        return params;
      }
      params["use-ssh"] = 1;
      const Map connection_id = params.contains("connection-id") ? params["connection-id"] : Map();
      const std::optional<Map> stored = state_store.get_connection_by_id_with_alias_params(connection_id);
      if (!stored) throw Error(console_message("CONNECTION_NOT_FOUND", {value_text(connection_id)}));
      for (const char* name : {"ssh-host", "ssh-user", "ssh-password"}) {
        std::string alias = name;
        for (char& c : alias) c = c == '-' ? '_' : c;
        if (!params.contains(name) || params[name].is_null()) {
          info("set param value from local db");
          params[name] = stored_value(stored->contains(alias) ? (*stored)[alias] : Map());
        }
        const Map& value = params[name];
        const bool unusable = value.is_null() || value == "None" || is_blank(value);
        if (!unusable) continue;
        if (std::string(name) != "ssh-password") {
          print_conditional_failure(typed, name);
          return nullptr;
        }
        const std::string answer = prompt_until_answered("ssh-password");
        info("get ssh-password param");
        params["ssh-password"] = answer;
      }
      return params;
    }
    return params;
  });
}

}  // namespace korvex
