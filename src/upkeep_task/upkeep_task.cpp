#include "upkeep_task/upkeep_task.h"

#include <exception>

#include "engine_hub/db_server.h"
#include "helper/files.h"

namespace korvex {

MaintenanceJob::MaintenanceJob() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void MaintenanceJob::handle_upkeep_task(const JobStartRequest& request) {
  handle_exceptions_of_class_method([&] {
    info("try to handle a maintenance job");
    bool is_success = true;
    std::string message;
    Map failure = nullptr;
    auto answer = [&] {
      if (!request.CallBack) return;
      Map reply = Map::object();
      reply["IsSuccess"] = is_success;
      reply["Message"] = message;
      reply["Error"] = failure;
      request.CallBack(request.Message, reply);
    };
    try {
      set_job_settings(request);
    } catch (const std::exception& e) {
      is_success = false;
      message = e.what();
      failure = message;
    } catch (...) {
      // An interruption of the load: the message still gets its one answer.
      is_success = false;
      message = "the job was interrupted while it loaded";
      failure = message;
      answer();
      throw;
    }
    answer();
    if (!is_success) return;

    std::exception_ptr interrupted;
    try {
      try {
        trace_begin_job(request);
        create_directory(text_of(required(params, "PathToBackup"), "PathToBackup"), 0700);
        run_upkeep_task();
      } catch (const std::exception& e) {
        catch_job_error(e);
      }
    } catch (...) {
      interrupted = std::current_exception();
    }
    // The end runs in every case; its own failure takes the place of one
    // still under way.
    end_job();
    if (interrupted) std::rethrow_exception(interrupted);
  });
}

void MaintenanceJob::run_upkeep_task() {
  handle_exceptions_of_class_method([&] {
    info("try to run a maintenance job");
    run_journal.start_upkeep_task_log(params);
    DbServer server(params);
    server.run_scripts_before_backup();
  });
}

}  // namespace korvex
