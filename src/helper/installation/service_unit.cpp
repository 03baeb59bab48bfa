#include "helper/installation/service_unit.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <vector>

#include "definitions/definitions.h"
#include "helper/dynamic_settings.h"
#include "helper/logger.h"
#include "helper/process.h"

namespace korvex {

namespace {

// One step whose ordinary failure is logged and does not end the function.
void guarded(const LoggerPtr& logger, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (logger) logger->error(e.what());
  }
}

void info(const LoggerPtr& logger, const std::string& text) {
  if (logger) logger->info(text);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void write_unit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::out | std::ios::app);
  if (!out) throw Error("Cannot create " + path);
  out << text;
  out.close();
  if (!out) throw Error("Cannot write " + path);
}

bool dev_mode() { return is_text_true(get_dynamic_settings("is_dev_mode")); }

}  // namespace

std::string service_unit_text(UnitText which, const std::string& command) {
  const bool service = which == UnitText::kService;
  const std::string indent(service ? 20 : 12, ' ');
  // Lines of the text after its first, empty line; "" is an empty line, "-" a
  // line of indentation only.
  std::vector<std::string> lines = {
      "[Unit]",
      service ? "Description=Korvex for Linux" : "Description=Korvex",
      "",
      "Wants=network.target",
      "After=syslog.target network-online.target",
      service ? "" : "-",
      "[Service]",
      "Type=simple",
      // "--init" runs the service in the foreground; any other start returns
      // at once and would leave systemd restarting it.
      "ExecStart=" + command + " --init",
  };
  if (service) lines.push_back("ExecStop=" + command + " --stop");
  lines.push_back(service ? "Restart=always" : "Restart=on-failure");
  lines.push_back(service ? "RestartSec=1" : "RestartSec=10");
  // The whole control group: a stop ends the workers too.
  lines.push_back(service ? "KillMode=control-group" + std::string(20, ' ') : "KillMode=control-group");
  lines.push_back(service ? "" : "-");
  lines.push_back("[Install]");
  lines.push_back("WantedBy=multi-user.target");
  std::string text;
  for (const auto& line : lines) {
    text += "\n";
    if (line == "-") text += indent;
    else if (!line.empty()) text += indent + line;
  }
  return text + "\n" + indent;
}

std::string service_unit_path() { return "/etc/systemd/system/" + CONFIG.text("APP_NAME") + ".service"; }

namespace detail {

void add_app_to_systemctl_at(const std::string& unit_path, const std::string& run_command) {
  handle_function_exceptions([&] {
    LoggerPtr logger = set_logger();
    info(logger, "try to add app to systemctl");
    const std::string prod = CONFIG.text("PROD_COMMAND");
    if (exists(unit_path) || run_command != prod) return;
    info(logger, "add app to a list of programs to auto run");
    write_unit(unit_path, service_unit_text(UnitText::kAutoRun, prod));
    const std::string app = CONFIG.text("APP_NAME");
    guarded(logger, [] { korvex::run_command({"systemctl", "daemon-reload"}); });
    guarded(logger, [&] { korvex::run_command({"systemctl", "enable", app}); });
    guarded(logger, [&] { korvex::run_command({"systemctl", "start", app}); });
  });
}

void add_app_to_services_list_at(const std::string& unit_path) {
  handle_function_exceptions([&] {
    LoggerPtr logger = set_logger();
    info(logger, "try to add app to system_services");
    if (dev_mode()) {
      info(logger, "app is using in a dev mode");
      return;
    }
    if (exists(unit_path)) return;
    info(logger, "add app to a list of programs");
    write_unit(unit_path, service_unit_text(UnitText::kService, CONFIG.text("PROD_COMMAND")));
    const std::string app = CONFIG.text("APP_NAME");
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"systemctl", "daemon-reload"}, {"systemctl", "enable", app}, {"systemctl", "start", app}}) {
      std::string shown = argv[0];
      for (size_t i = 1; i < argv.size(); ++i) shown += " " + argv[i];
      guarded(logger, [&] {
        info(logger, "run \"" + shown + "\" command");
        korvex::run_command(argv);
      });
    }
  });
}

}  // namespace detail

void add_app_to_systemctl(const std::string& run_command) {
  detail::add_app_to_systemctl_at(service_unit_path(), run_command);
}

void add_app_to_services_list() { detail::add_app_to_services_list_at(CONFIG.text("PATH_TO_APP_SERVICE")); }

void start_app_as_service() {
  handle_function_exceptions([] {
    LoggerPtr logger = set_logger();
    const std::string app = CONFIG.text("APP_NAME");
    for (const char* verb : {"stop", "start"}) {
      guarded(logger, [&] {
        info(logger, "run \"systemctl " + std::string(verb) + " " + app + "\" command");
        run_command({"systemctl", verb, app});
      });
    }
  });
}

void stop_app_as_service() {
  handle_function_exceptions([] {
    LoggerPtr logger = set_logger();
    const std::string app = CONFIG.text("APP_NAME");
    guarded(logger, [&] {
      info(logger, "run \"systemctl stop " + app + "\" command");
      run_command({"systemctl", "stop", app});
    });
  });
}

void restart_app() {
  handle_function_exceptions([] {
    LoggerPtr logger = set_logger();
    info(logger, "try to restart the app");
    // The agent is its own program: no interpreter stands before it. The
    // development start script lies in the working directory.
    std::vector<std::string> argv =
        dev_mode() ? std::vector<std::string>{"sudo", "./" + CONFIG.text("DEV_COMMAND"), "--restart"}
                   : std::vector<std::string>{CONFIG.text("PROD_COMMAND"), "--restart"};
    run_command(argv);
  });
}

}  // namespace korvex
