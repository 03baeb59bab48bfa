#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "helper/console.h"
#include "helper/dynamic_settings.h"
#include "helper/machine_info.h"
#include "helper/process.h"

namespace korvex {

namespace {

// The red failure text of a package-tool step: an empty error text means the
// package is not there.
std::string package_failure(const std::string& error, const std::string& what) {
  if (error.empty()) return CONFIG.text("APP_NAME") + " app is not installed yet";
  return "An error was occurred during getting app " + what + " " + error;
}

}  // namespace

void ConsoleHandler::get_app_info() {
  handle_exceptions_of_class_method([&] {
    info("try to get an app info");
    std::string description;
    try {
      description = run_command({"dpkg-query", "-s", CONFIG.text("APP_NAME")});
    } catch (const std::exception& e) {
      // The failed query printed no description, so no version either.
      if (logger) logger->warning(std::string("the package tool failed: ") + e.what());
      const std::string failure = package_failure("", "info");
      if (logger) logger->error(failure);
      end_failed_command(failure);
    }
    if (description.empty()) end_failed_command("Korvex app is not installed yet");
    print_color_text(description);
  });
}

void ConsoleHandler::print_app_version() {
  handle_exceptions_of_class_method([&] {
    info("try to print an app version");
    std::string version;
    try {
      version = get_installed_app_version();
    } catch (const std::exception& e) {
      const std::string failure = package_failure(e.what(), "version");
      if (logger) logger->error(failure);
      end_failed_command(failure);
    }
    print_color_text("Current " + CONFIG.text("APP_NAME") + " version: " + version);
  });
}

void ConsoleHandler::get_agent_info() {
  handle_exceptions_of_class_method([&] {
    info("try to get an agent info");
    const Map agent = registered_agent("try to get agent info failed. an agent is not exists");
    auto field = [&](const char* key) { return agent.contains(key) ? agent[key] : Map(); };
    const bool logging = is_text_true(get_dynamic_settings("is_logging_activated"));
    print_color_text("Current agent info:\nagent name: " + value_text(field("AgentName")) +
                     "\naccount name: " + value_text(field("AccountName")) + "\nagent status: the computer is " +
                     (truth(field("IsActive")) ? "connected" : "unconnected") +
                     " Korvex Cloud service\nlogging status: the app logging is " +
                     (logging ? "activated" : "deactivated"));
  });
}

}  // namespace korvex
