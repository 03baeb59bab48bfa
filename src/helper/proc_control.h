// The agent's processes: lookup, identity-checked termination, and the
// container-group join.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/process_identity.h"

namespace korvex {

// The agent's command: CONFIG DEV_COMMAND in development mode, else
// PROD_COMMAND (the setting is read anew on every call).
std::string agent_command();

// Ids of the agent's processes (those whose program is the agent command), in
// the order the lookup printed them. Finding none fails (with an empty text).
std::vector<std::string> get_processes_ids();

// Kills every process of the agent except `process_id` (number or decimal
// text). A kill that fails is a warning; a lookup failure or an id that is no
// whole number raises.
void stop_processes_except(const Map& process_id);

// Kills process `pid` (number or decimal text) when it is a process of the
// agent (kill_process_checked): when `start_time` is given, only the process
// recorded with it; else the process that has the id now. True when it was
// killed, false (after an error and a warning line) otherwise.
bool stop_process(const Map& pid, std::optional<unsigned long long> start_time = std::nullopt);

// Kills the process group of the recorded leader when the leader is still the
// recorded process of the agent (kill_group_checked); true when killed, false
// (after an error and a warning line) otherwise.
bool stop_process_group(const ProcessIdentity& leader);

// Makes root a member of a group "docker" with the group id of
// /var/run/docker.sock; raises the first failing step's error.
void connect_to_docker_from_container();

}  // namespace korvex
