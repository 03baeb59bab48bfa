// Installed version of the agent and a description of the machine.
#pragma once

#include <optional>
#include <string>

namespace korvex {

// The installed version of the package CONFIG APP_NAME as the package tool
// reports it. Fails with the tool's error output, or with "Failed to get
// korvex version." when it reports no version.
std::string get_installed_app_version();
// Release kind of the installed version: the first of "dev", "a", "rc", "b"
// that the version text contains, else "fr"; nullopt (after the warning "app
// is not installed yet") when the version cannot be obtained.
std::optional<std::string> get_installed_app_mode();
// The package tool's details of the agent's package, or "" (with a warning).
std::string get_app_info();

// Each yields its command's standard output unchanged, or "" (with a warning)
// when the command fails.
std::string get_time_zone();               // date
std::string get_memory_info();             // free -h
std::string get_operating_system_info();   // uname -o
std::string get_hardware_platform_info();  // uname -i
std::string get_node_name_info();          // uname -n
std::string get_processor_info();          // uname -p
std::string get_machine_info();            // uname -m
std::string get_kernel_version();          // uname -v
std::string get_kernel_release();          // uname -r
std::string get_kernel_name();             // uname -s

// The machine-information XML document (root SystemInfo) sent when the agent
// registers or updates its record.
std::string get_user_machine_info_in_xml();

// Name of the host's Linux distribution (NAME of os-release), "" when unknown.
std::string get_linux_distribution_type();

}  // namespace korvex
