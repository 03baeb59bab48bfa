// Which process a recorded process id names, and kills that reach only the
// agent's own processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace korvex {

// A process id with the start time of the process it named when recorded; a
// recycled id has another start time, so it is never mistaken for the old one.
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot, as /proc/<pid>/stat shows it

  bool operator==(const ProcessIdentity&) const = default;
};

// The start time of the live process `pid`; nullopt when no live process has
// that id (a zombie counts as ended) or the id is not positive.
std::optional<unsigned long long> process_start_time(pid_t pid);

// The identity of the live process `pid`; nullopt as above.
std::optional<ProcessIdentity> read_process_identity(pid_t pid);

// The identity of the calling process.
ProcessIdentity own_process_identity();

// True while the recorded process is alive with its recorded start time and
// runs the agent's own executable; false when it has ended or the id now names
// another process. Fails with an Error naming the pid when the process lives
// but what it runs cannot be read.
bool is_recorded_agent_process(const ProcessIdentity& recorded);

// Sends SIGKILL to the recorded process only while it is alive with the
// recorded start time, runs the agent's own executable (/proc/<pid>/exe is
// the file of /proc/self/exe) and belongs to the agent's user. The check and
// the signal go through one process handle, so both reach the same process.
// Fails with an Error giving the reason ("process <pid> is the caller
// itself", "... has already ended", "... is not the recorded process", "... is
// not a process of the agent").
void kill_process_checked(const ProcessIdentity& recorded);

// The same check on the recorded leader of a process group, which must still
// lead its group; then SIGKILL to the whole group. Fails like
// kill_process_checked, or with "... does not lead a process group".
void kill_group_checked(const ProcessIdentity& leader);

// Waits until process group `group` has no live member (zombies count as
// ended), for at most `limit`; true when none is left. A killed group's
// members may run on for a moment after the signal was sent.
bool wait_for_group_end(pid_t group, std::chrono::milliseconds limit);

}  // namespace korvex
