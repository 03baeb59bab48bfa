// The start of every job: from the console, from a due schedule row and from
// a RUN_JOB message.
#include "cli_desk/job_start.h"
#include "definitions/definitions.h"
#include "helper/codes.h"
#include "helper/console.h"

namespace korvex {

JobStarter::JobStarter() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void JobStarter::info(std::string_view text, std::source_location loc) {
  if (logger) logger->info(text, loc);
}

void JobStarter::run_job(const Map& job) {
  handle_exceptions_of_class_method([&] {
    info("try to run a job");
    const bool is_console = job.contains("job-id");
    if (!state_store.get_current_agent()) {
      info("agent is not find, print a message and stop a method invocation");
      print_color_text(console_message("UNREGISTERED_COMP"));
      if (is_console) throw ExitRequest{1};
      return;
    }
    JobStartRequest request;
    if (is_console) {
      request.params["JobId"] = job["job-id"];
      request.params["JobBackupType"] = FULL_BACKUP_CONST;
    } else {
      request.params["JobId"] = required(job, "JobId");
      request.params["JobBackupType"] = get_backup_type(required(job, "JobBackupType"));
    }
    request.params["MessageId"] = job.contains("MessageId") ? job["MessageId"] : Map();
    request.params["IsConsoleMode"] = is_console;
    if (handle_job(request) && is_console) throw ExitRequest{1};
  });
}

std::optional<std::string> JobStarter::handle_job(const JobStartRequest& job_params) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    const Map& params = job_params.params;
    const bool is_console = params.contains("IsConsoleMode") && truth(params["IsConsoleMode"]);
    try {
      info("try to handle a job");
      if (!params.contains("JobId")) throw Error("Failed to run a job. A job id was not passed.");
      const std::optional<Map> job = state_store.get_job_by_id(params["JobId"]);
      if (!job) {
        const std::string missing = "Job with id <" + value_text(params["JobId"]) +
                                    "> does not exist. Please, run command with correct job id";
        if (!is_console) throw Error(missing);
        if (logger) logger->warning(missing);
        print_color_text(missing, CONSOLE_COLORS["RED"]);
        return missing;
      }
      // The job gets the row and its description as read here.
      StoredJob stored{*job, read_job_info(job->contains("JobInfo") ? (*job)["JobInfo"] : Map())};
      const std::optional<std::string> job_type = stored.description.job_type;
      const auto job_class = job_type ? job_classes.find(*job_type) : job_classes.end();
      if (job_class == job_classes.end()) throw Error("Failed to run a job. A job type is undefined.");
      job_class->second(job_params, std::move(stored));
      return std::nullopt;
    } catch (const std::exception& e) {
      const std::string failure = e.what();
      if (logger) logger->error("running a job has failed - " + failure);
      if (is_console) print_color_text(failure, CONSOLE_COLORS["RED"]);
      return failure;
    }
  });
}

std::optional<std::string> JobStarter::get_job_type_from_job_info(const Map& job_info) {
  // read_job_info runs under the wrapper: a failure is logged once.
  return read_job_info(job_info).job_type;
}

JobDescription JobStarter::read_job_info(const Map& job_info) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a job type from a job info");
    return read_job_description(text_of(job_info, "job description"));
  });
}

}  // namespace korvex
