#include "helper/proc_control.h"

#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "definitions/definitions.h"
#include "helper/dynamic_settings.h"
#include "helper/logger.h"
#include "helper/process.h"

namespace korvex {

namespace {

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An extended regular expression that matches `text` literally.
std::string regex_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

void log_info(const LoggerPtr& logger, const std::string& text) {
  if (logger) logger->info(text);
}

}  // namespace

std::optional<ProcessIdentity> read_process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and parentheses itself.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state, field;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  // After the state: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime.
  for (int i = 0; i < 18 && fields >> field; ++i) {
  }
  ProcessIdentity identity;
  identity.pid = pid;
  if (!(fields >> identity.start_time)) return std::nullopt;
  std::ifstream cmd_file(dir + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmd_file)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    identity.cmdline.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return identity;
}

std::string agent_command() {
  return is_text_true(get_dynamic_settings("is_dev_mode")) ? CONFIG.text("DEV_COMMAND")
                                                          : CONFIG.text("PROD_COMMAND");
}

bool is_agent_command_line(const std::vector<std::string>& cmdline, const std::string& command) {
  return !cmdline.empty() && !command.empty() && base_name(cmdline[0]) == base_name(command);
}

void kill_process_checked(const ProcessIdentity& expected) {
  const std::string who = "process " + std::to_string(expected.pid);
  if (expected.pid <= 0) throw Error(who + " is no process id");
  int handle = pidfd_open(expected.pid, 0);
  if (handle < 0) throw Error(who + ": " + std::strerror(errno));
  // Read the identity after taking the handle, then make sure the handle's
  // process is still alive: what was read belongs to the handle's process.
  auto now = read_process_identity(expected.pid);
  bool alive = pidfd_send_signal(handle, 0, nullptr, 0) == 0;
  if (!now || !alive) {
    ::close(handle);
    throw Error(who + " has already ended");
  }
  if (now->start_time != expected.start_time || now->cmdline != expected.cmdline) {
    ::close(handle);
    throw Error(who + " is not the expected process any more");
  }
  int rc = pidfd_send_signal(handle, SIGKILL, nullptr, 0);
  int err = errno;
  ::close(handle);
  if (rc != 0) throw Error(who + ": " + std::strerror(err));
}

std::vector<std::string> get_processes_ids() {
  return handle_function_exceptions([] {
    const std::string command = agent_command();
    LoggerPtr logger = set_logger();
    log_info(logger, "check if processes with passed name exist");
    // The program (first word of the command line) must be the agent command,
    // by path or base name; an argument that merely mentions it does not count.
    const std::string pattern = "^([^ ]*/)?" + regex_escape(base_name(command)) + "( |$)";
    // No match is a failure too (pgrep's status 1, with an empty error text):
    // the daemon's stop and restart end there.
    const std::string found = run_command({"pgrep", "-f", pattern});
    log_info(logger, "return found processes ids");
    std::vector<std::string> ids;
    std::istringstream lines(found);
    std::string line;
    while (std::getline(lines, line)) {
      if (!trim(line).empty()) ids.push_back(line);
    }
    return ids;
  });
}

void stop_processes_except(const Map& process_id) {
  handle_function_exceptions([&] {
    LoggerPtr logger = set_logger();
    log_info(logger, "try to stop processes. passed pid - " + value_text(process_id));
    const std::vector<std::string> ids = get_processes_ids();
    const long long spared = whole_number(process_id);
    for (const auto& id : ids) {
      if (!id.empty() && whole_number(id) != spared) stop_process(id);
    }
  });
}

bool stop_process(const Map& pid) {
  return handle_function_exceptions([&] {
    LoggerPtr logger = set_logger();
    const std::string id = value_text(pid);
    log_info(logger, "try to stop process - " + id);
    try {
      long long number = whole_number(pid);
      if (number <= 0 || number > 0x3fffffff) throw Error("'" + id + "' is no process id");
      auto identity = read_process_identity(static_cast<pid_t>(number));
      if (!identity) throw Error("No such process");
      if (!is_agent_command_line(identity->cmdline, agent_command())) {
        throw Error("process " + id + " is not a process of the agent");
      }
      kill_process_checked(*identity);
    } catch (const std::exception& e) {
      if (logger) {
        logger->error(e.what());
        logger->warning("pid " + id + " was not stopped. error: " + e.what());
      }
      return false;
    }
    log_info(logger, "pid " + id + " was stopped");
    return true;
  });
}

void connect_to_docker_from_container() {
  LoggerPtr logger = set_logger();
  log_info(logger, "try to connect to docker from within a container");
  std::string gid = trim(run_command({"stat", "-c", "%g", "/var/run/docker.sock"}));
  if (gid.empty() || gid.find_first_not_of("0123456789") != std::string::npos) {
    throw Error("Unexpected group id of /var/run/docker.sock: '" + gid + "'");
  }
  run_command({"groupadd", "-for", "-g", gid, "docker"});
  run_command({"usermod", "-aG", "docker", "root"});
  // Standard input is /dev/null: the group's shell ends at once.
  run_command({"newgrp", "docker"});
}

}  // namespace korvex
