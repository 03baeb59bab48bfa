// The console's restore of a job's databases from their last full backups.
#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "engine_hub/db_server.h"
#include "helper/console.h"

namespace korvex {

void ConsoleHandler::restore_db(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to restore a database");
    const Map& job_id = required(params, "job_id");
    const std::optional<Map> job = state_store.get_job_by_id(job_id);
    if (!job) {
      end_failed_command("Job with id <" + value_text(job_id) +
                         "> does not exist. Please, run command with correct job id");
    }
    info("get a connection");
    const Map credentials_id = job->contains("JobCredentialsId") ? (*job)["JobCredentialsId"] : Map();
    const std::optional<Map> connection = state_store.get_connection_by_job_cred_id(credentials_id);
    if (!connection) end_failed_command(console_message("CONNECTION_NOT_FOUND", {value_text(credentials_id)}));
    Map restore_params = params;
    restore_params["ServerType"] = connection->contains("ServerType") ? (*connection)["ServerType"] : Map();
    info("restore a database");
    DbServer().restore_from_console(restore_params);
  });
}

}  // namespace korvex
