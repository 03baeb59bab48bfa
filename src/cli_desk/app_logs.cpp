#include <cctype>
#include <cstdio>

#include "cli_desk/console_handler.h"
#include "cli_desk/log_upload.h"
#include "definitions/definitions.h"
#include "helper/console.h"
#include "helper/dynamic_settings.h"

namespace korvex {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void ConsoleHandler::set_logging(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to activate or deactivate app logs");
    registered_agent("set logs failed. an agent is not exists");
    const Map& action = required(params, "action");
    const std::string word = action.is_string() ? lower(action.get<std::string>()) : std::string();
    bool on = false;
    if (word == "y" || word == "yes" || word == "true") {
      on = true;
    } else if (word != "n" && word != "no" && word != "false") {
      end_failed_command(console_message("INCORRECT_PARAMS"));
    }
    update_dynamic_settings("is_logging_activated", std::string(on ? "True" : "False"));
    print_color_text(std::string("The app logging is ") + (on ? "activated" : "deactivated") + ".");
  });
}

void ConsoleHandler::upload_logs() {
  handle_exceptions_of_class_method([&] {
    info("try to upload app logs");
    const Map agent = registered_agent("upload logs failed. an agent is not exists");
    const std::string agent_key = text_of(required(agent, "AgentKey"), "the agent key");
    Map reply;
    try {
      reply = upload_app_log(remote_request, agent_key);
    } catch (const std::exception& e) {
      // A log file that cannot be read: a plain line, as the log may be the problem.
      const std::string line = std::string("error ") + e.what() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      throw ExitRequest{1};
    }
    if (truth(reply.value("IsSuccess", Map()))) {
      print_color_text("The app logs were uploaded.");
      return;
    }
    end_failed_command("The app logs were not uploaded: " + value_text(reply.value("ErrorMessage", Map())));
  });
}

}  // namespace korvex
