#include "cli_catalog/commands_pattern.h"
#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "helper/console.h"

namespace korvex {

namespace {

std::string text(const Map& map, const char* key) { return text_of(required(map, key), key); }

// "[--run-job] [-rj] : run a job"
std::string command_line(const Map& entry) {
  return "[" + text(entry, "command") + "] [" + text(entry, "short_command") + "] : " + text(entry, "description");
}

}  // namespace

void ConsoleHandler::print_command_with_params(const Map& command) {
  handle_exceptions_of_class_method([&] {
    info("print a message with a command description");
    print_color_text(command_line(command));
    if (!command.contains("params")) return;
    info("print a message with a params description");
    const Map& params = command["params"];
    if (params.contains("required")) {
      info("print a message with required params description");
      print_color_text("  Required params:");
      for (const Map& record : params["required"]) {
        const auto [full, short_name] = parameter_names(record);
        print_color_text("  [--" + full + "] [-" + short_name + "] : " + text(record, "description"));
      }
    }
    if (params.contains("optional")) {
      info("print a message with optional params description");
      print_color_text("  Optional params:");
      for (const Map& record : params["optional"]) {
        const auto [full, short_name] = parameter_names(record);
        print_color_text("  --" + full + " [-" + short_name + "] : " + text(record, "description"));
      }
    }
  });
}

void ConsoleHandler::show_cli_catalog(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to show console commands");
    const std::string wanted = text(params, "command");
    if (wanted == "all") {
      info("print a message with all the commands");
      for (const Map& entry : commands_pattern()) print_color_text(command_line(entry));
      print_color_text("\nIn order to get a command description use:");
      const std::string app = CONFIG.text("APP_NAME");
      print_color_text(app + " --help --command=<command name> or " + app + " -h -c <command name>");
      return;
    }
    info("print a message with a special command");
    bool found = false;
    for (const Map& entry : commands_pattern()) {
      const std::string long_form = text(entry, "command");
      const std::string short_form = text(entry, "short_command");
      if (long_form == wanted || short_form == wanted || long_form == "--" + wanted || short_form == "-" + wanted) {
        print_command_with_params(entry);
        found = true;
      }
    }
    if (!found) {
      info("a command was not find");
      end_failed_command("There is not such a command");
    }
  });
}

}  // namespace korvex
