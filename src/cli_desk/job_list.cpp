// The console's job list: every stored job with the connection it uses.
#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "helper/console.h"

namespace korvex {

namespace {

Map field(const std::optional<Map>& row, const char* key) {
  return row && row->contains(key) ? (*row)[key] : Map();
}

}  // namespace

void ConsoleHandler::list_jobs() {
  handle_exceptions_of_class_method([&] {
    info("try to list jobs");
    if (!state_store.get_current_agent()) {
      info("agent is not find, print a message and stop a method invocation");
      print_color_text(console_message("UNREGISTERED_COMP"));
      throw ExitRequest{1};
    }
    info("get jobs list");
    const std::optional<std::vector<Map>> jobs = state_store.get_list_of_jobs();
    if (!jobs) {
      info("a jobs was not find, print a message and stop invocation");
      print_color_text(console_message("NO_JOBS"));
      return;
    }
    info("loop through a jobs list");
    std::string listing;
    bool has_orphan = false;
    for (const Map& job : *jobs) {
      info("try to get a connection by credentials id");
      const std::optional<Map> connection = state_store.get_connection_by_job_cred_id(field(job, "JobCredentialsId"));
      if (!connection) {
        info("a connection with a job credentials was not find");
        has_orphan = true;
      }
      listing += "\nJob-Id: " + value_text(field(job, "JobId")) + ", Job-Name: " + value_text(field(job, "JobName")) +
                 ", Connection-Id: " + value_text(field(connection, "ConnectionId")) +
                 ", Server-Type: " + value_text(field(connection, "ServerType")) +
                 ", Connection-Name: " + value_text(field(connection, "ConnectionName"));
    }
    print_color_text(listing);
    if (has_orphan) print_color_text(console_message("NO_JOB"));
  });
}

}  // namespace korvex
