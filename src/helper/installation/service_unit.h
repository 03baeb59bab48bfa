// Installation of the agent as a systemd service, and its control.
#pragma once

#include <string>

namespace korvex {

// The two unit texts: kAutoRun is written by add_app_to_systemctl, kService by
// add_app_to_services_list; `command` is the installed command.
enum class UnitText { kAutoRun, kService };
std::string service_unit_text(UnitText which, const std::string& command);

// Path of the unit file, "/etc/systemd/system/<APP_NAME>.service".
std::string service_unit_path();

// When no unit file exists and `run_command` is CONFIG PROD_COMMAND: writes
// the auto-run unit, then daemon-reload, enable and start (each failure logged,
// the next step still runs).
void add_app_to_systemctl(const std::string& run_command);
// Outside development mode, when no unit file exists at PATH_TO_APP_SERVICE:
// writes the service unit, then daemon-reload, enable and start.
void add_app_to_services_list();
// systemctl stop, then systemctl start of the service; failures are logged.
void start_app_as_service();
// systemctl stop of the service; a failure is logged.
void stop_app_as_service();
// Runs the agent's own "--restart" command line and waits for it; its failure
// is raised.
void restart_app();

namespace detail {
// The writers with the unit file's path given (tests use a scratch path).
void add_app_to_systemctl_at(const std::string& unit_path, const std::string& run_command);
void add_app_to_services_list_at(const std::string& unit_path);
}  // namespace detail

}  // namespace korvex
