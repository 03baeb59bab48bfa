// Installed version of the agent and a description of the machine.
#pragma once

#include <string>

namespace korvex {

// The machine-information XML document (root SystemInfo) sent when the agent
// registers or updates its record.
std::string get_user_machine_info_in_xml();

}  // namespace korvex
