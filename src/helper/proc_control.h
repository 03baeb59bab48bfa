// The agent's processes: lookup, identity-checked termination, and the
// container-group join.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"

namespace korvex {

// What names one process beyond its id: with the start time a recycled id is
// never mistaken for the process it used to name.
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot, /proc/<pid>/stat
  std::vector<std::string> cmdline;   // /proc/<pid>/cmdline, one text per argument
};

// The process as it is now; nullopt when no live process has that id (a
// zombie counts as ended).
std::optional<ProcessIdentity> read_process_identity(pid_t pid);

// The agent's command: CONFIG DEV_COMMAND in development mode, else
// PROD_COMMAND (the setting is read anew on every call).
std::string agent_command();

// True when the command line's program has the agent command's base name.
bool is_agent_command_line(const std::vector<std::string>& cmdline, const std::string& command);

// Sends SIGKILL to the process only while it still has the recorded start time
// and command line (checked through a process handle, so the check and the
// signal reach the same process). Fails with an Error giving the reason.
void kill_process_checked(const ProcessIdentity& expected);

// Ids of the agent's processes (those whose program is the agent command), in
// the order the lookup printed them. Finding none fails (with an empty text).
std::vector<std::string> get_processes_ids();

// Kills every process of the agent except `process_id` (number or decimal
// text). A kill that fails is a warning; a lookup failure or an id that is no
// whole number raises.
void stop_processes_except(const Map& process_id);

// Kills process `pid` (number or decimal text) when it is a process of the
// agent; true when it was killed, false (after a warning) otherwise.
bool stop_process(const Map& pid);

// Makes root a member of a group "docker" with the group id of
// /var/run/docker.sock; raises the first failing step's error.
void connect_to_docker_from_container();

}  // namespace korvex
