#include "helper/proc_control.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "definitions/definitions.h"
#include "definitions/values.h"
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

void log_info(const LoggerPtr& logger, const std::string& text) {
  if (logger) logger->info(text);
}

// Runs `kill` between the log lines of a stop: "try to stop <what>" before,
// "<who> was stopped" after, or, when it fails, its error and the warning
// "<who> was not stopped. error: <text>". True when `kill` succeeded.
bool logged_stop(const std::string& what, const std::string& who, const std::function<void()>& kill) {
  LoggerPtr logger = set_logger();
  log_info(logger, "try to stop " + what);
  try {
    kill();
  } catch (const std::exception& e) {
    if (logger) {
      logger->error(e.what());
      logger->warning(who + " was not stopped. error: " + e.what());
    }
    return false;
  }
  log_info(logger, who + " was stopped");
  return true;
}

}  // namespace

std::string agent_command() {
  return is_text_true(get_dynamic_settings("is_dev_mode")) ? CONFIG.text("DEV_COMMAND")
                                                          : CONFIG.text("PROD_COMMAND");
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
      if (!trimmed(line).empty()) ids.push_back(line);
    }
    return ids;
  });
}

void stop_processes_except(const Map& process_id) {
  handle_function_exceptions([&] {
    LoggerPtr logger = set_logger();
    log_info(logger, "try to stop processes. passed pid - " + value_text(process_id));
    const std::vector<std::string> ids = get_processes_ids();
    const long long spared = whole_number(process_id, Fraction::refuse);
    for (const auto& id : ids) {
      if (!id.empty() && whole_number(id) != spared) stop_process(id);
    }
  });
}

bool stop_process(const Map& pid, std::optional<unsigned long long> start_time) {
  return handle_function_exceptions([&] {
    const std::string id = value_text(pid);
    return logged_stop("process - " + id, "pid " + id, [&] {
      long long number = whole_number(pid, Fraction::refuse);
      if (number <= 0 || number > 0x3fffffff) throw Error("'" + id + "' is no process id");
      std::optional<ProcessIdentity> identity = read_process_identity(static_cast<pid_t>(number));
      if (!identity) throw Error("No such process");
      if (start_time) identity->start_time = *start_time;
      kill_process_checked(*identity);
    });
  });
}

bool stop_process_group(const ProcessIdentity& leader) {
  return handle_function_exceptions([&] {
    const std::string id = std::to_string(leader.pid);
    return logged_stop("process group - " + id, "process group " + id, [&] { kill_group_checked(leader); });
  });
}

void connect_to_docker_from_container() {
  LoggerPtr logger = set_logger();
  log_info(logger, "try to connect to docker from within a container");
  std::string gid = trimmed(run_command({"stat", "-c", "%g", "/var/run/docker.sock"}));
  if (gid.empty() || gid.find_first_not_of("0123456789") != std::string::npos) {
    throw Error("Unexpected group id of /var/run/docker.sock: '" + gid + "'");
  }
  run_command({"groupadd", "-for", "-g", gid, "docker"});
  run_command({"usermod", "-aG", "docker", "root"});
  // Standard input is /dev/null: the group's shell ends at once.
  run_command({"newgrp", "docker"});
}

}  // namespace korvex
