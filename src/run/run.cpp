#include "run/run.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "helper/app_dir.h"
#include "helper/console.h"
#include "helper/dynamic_settings.h"
#include "helper/logger.h"
#include "helper/proc_control.h"
#include "run/program_arguments.h"
#include "service/service.h"

namespace korvex {

namespace {

constexpr std::array<std::string_view, 4> kServiceVerbs{"--stop", "--restart", "--start", "--init"};

// The container runtime's socket; the app self-update works only through it.
constexpr const char* kDockerSocket = "/var/run/docker.sock";

bool is_service_verb(const std::string& command) {
  for (std::string_view verb : kServiceVerbs) {
    if (command == verb) return true;
  }
  return false;
}

void act_on_service_verb(const std::string& verb, bool is_dev_mode, Logger& logger) {
  Service service(is_dev_mode);
  logger.info(verb + " command passed");
  if (is_dev_mode && verb == "--stop") {
    service.stop(::getpid());
  } else if (!is_dev_mode && verb == "--init") {
    logger.info("app is initiated");
    // Without the socket there is no group to join: the service still runs
    // its jobs, only the self-update is missing.
    if (std::filesystem::exists(kDockerSocket)) {
      connect_to_docker_from_container();
    } else {
      logger.warning("no container runtime socket, the app self-update is not available");
    }
    service.start();
  } else if (is_dev_mode) {
    service.restart(::getpid());
  }
}

}  // namespace

int main() {
  // The hub works on this copy; the process's own memory loses its secrets
  // before anything else runs.
  const std::vector<std::string> args = program_arguments();
  hide_secret_arguments();

  LoggerPtr logger;
  try {
    if (!create_app_directory(args.empty() ? std::string() : args.front())) {
      print_color_text("Permission error: You should use Korvex app with root privileges", CONSOLE_COLORS["RED"]);
      return 1;
    }
    logger = set_logger();
    if (!logger) throw Error("the log file " + CONFIG.text("PathToApp") + CONFIG.text("LogFile") + " is missing");
    if (args.size() < 2) {
      print_color_text("You should use a " + CONFIG.text("APP_NAME") + " command with params.");
      return 0;
    }
    logger->info("run console commands handler");
    const std::string& command = args[1];
    const bool is_dev_mode = is_text_true(get_dynamic_settings("is_dev_mode"));
    if (is_service_verb(command)) {
      act_on_service_verb(command, is_dev_mode, *logger);
      return 0;
    }
    ConsoleHandler handler;
    logger->info("handle console command with params");
    handler.handle_console_command_with_params(args);
    return 0;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // Before the logger exists only the console line can tell.
    if (logger) {
      logger->info("main method is stopped");
      logger->critical("main method, fatal error - " + text);
    }
    print_color_text(text + ". Please, contact Support.", CONSOLE_COLORS["RED"]);
    return 1;
  }
}

}  // namespace korvex
