#include "cli_reader/console_parser.h"

#include "cli_catalog/commands_pattern.h"

#include "definitions/definitions.h"
#include "helper/console.h"

namespace korvex {

namespace {

std::string without_leading_dashes(const std::string& text) {
  const size_t first = text.find_first_not_of('-');
  return first == std::string::npos ? std::string() : text.substr(first);
}

void print_incorrect_params() {
  print_color_text(console_message("INCORRECT_PARAMS"), CONSOLE_COLORS["RED"]);
}

}  // namespace

ConsoleParser::ConsoleParser() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void ConsoleParser::info(std::string_view text) {
  if (logger) logger->info(text);
}

std::optional<Map> ConsoleParser::parse_full_params(const std::vector<std::string>& params) {
  return handle_exceptions_of_class_method([&]() -> std::optional<Map> {
    Map parsed = Map::object();
    for (const std::string& token : params) {
      const size_t eq = token.find('=');
      const char* rejected = nullptr;
      if (eq == std::string::npos) {
        rejected = "param does not contain = sign";
      } else if (eq < 3) {
        rejected = "param name less then 3 characters";
      } else if (token.compare(0, 2, "--") != 0) {
        rejected = "param does not contain -- in first two positions";
      } else if (eq + 1 == token.size()) {
        rejected = "param value is less then one character";
      }
      if (rejected) {
        info(rejected);
        print_incorrect_params();
        return std::nullopt;
      }
      const std::string name = without_leading_dashes(token.substr(0, eq));
      if (parsed.contains(name)) {
        info("param name already is in dict, miss it");
        continue;
      }
      parsed[name] = token.substr(eq + 1);
    }
    info("return params");
    return parsed;
  });
}

std::optional<Map> ConsoleParser::parse_short_params(const std::vector<std::string>& params) {
  return handle_exceptions_of_class_method([&]() -> std::optional<Map> {
    if (params.size() % 2 != 0) {
      info("a count of parameters and values are not equal");
      print_incorrect_params();
      return std::nullopt;
    }
    Map parsed = Map::object();
    for (size_t i = 0; i < params.size(); i += 2) {
      const std::string& name_token = params[i];
      if (name_token.empty() || name_token.front() != '-') {
        // The position only: a misplaced token may be a password.
        info("a parameter name at position " + std::to_string(i + 1) + " does not contain - sign");
        print_incorrect_params();
        return std::nullopt;
      }
      const std::string name = without_leading_dashes(name_token);
      if (!parsed.contains(name)) parsed[name] = params[i + 1];
    }
    info("return params dict");
    return parsed;
  });
}

Map ConsoleParser::convert_short_params_to_full(const Map& existed_command, const Map& params) {
  return handle_exceptions_of_class_method([&] {
    Map converted = Map::object();
    if (existed_command.contains("params")) {
      info("loop through a command params");
      for (const auto& [group, records] : existed_command["params"].items()) {
        for (const Map& record : records) {
          const auto [full, short_name] = parameter_names(record);
          if (params.is_object() && params.contains(short_name)) {
            info("a short param " + short_name + " passed");
            converted[full] = params[short_name];
          }
        }
      }
    }
    info("return new params dict");
    return converted;
  });
}

}  // namespace korvex
