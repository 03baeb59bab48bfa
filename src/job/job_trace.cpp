// The job's begin report, its error count and its end.
#include <cctype>
#include <exception>

#include "definitions/definitions.h"
#include "helper/oneshot.h"
#include "job/job.h"

namespace korvex {

namespace {

constexpr const char* kClient = "RemoteServerRequest";

// "f", "d", "t": the first letter of a backup-type name, lower case.
std::string backup_type_letter(const std::string& backup_type) {
  if (backup_type.empty()) return "";
  return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(backup_type[0]))));
}

}  // namespace

void Job::trace_begin_job(const JobStartRequest& request) {
  handle_exceptions_of_class_method([&] {
    info("trace a begin job");
    Map begin = Map::array({required(request.params, "MessageId"), settings.agent_key,
                            required(request.params, "JobId"),
                            backup_type_letter(text_of(settings.backup_type, "BackupType")),
                            held(run.backup_key, "BackupKey"), settings.job_credentials_id});
    Map reply = run_function_with_number_attempts_and_timeout(kClient, &RemoteServerRequest::trace_begin_job,
                                                              "trace_begin_job", begin);
    if (!truth(required(reply, "IsSuccess"))) throw Error(value_text(reply.value("ErrorMessage", Map())));
    info("try to get a remote backup id from a requests result");
    const Map data = reply.value("Data", Map());
    if (!data.is_object() || !data.contains("BackupId")) {
      throw Error("a data was not returned from a remote server " + reply.dump());
    }
    run.backup_remote_id = data.at("BackupId");
    info("try to update a backup remote id");
    state_store.update_backup_remote_id(held(run.backup_id, "BackupId"), *run.backup_remote_id);
  });
}

void Job::catch_job_error(const std::exception& failure) { catch_job_error(std::string(failure.what())); }

void Job::catch_job_error(const std::string& failure) {
  handle_exceptions_of_class_method([&] {
    info("a job error was catch");
    ++run.count_errors;
    warning(failure);
    run.severity = Severity::Error;
    hand_over([&](Map& job) { run_journal.send_error_log(job, failure); });
  });
}

void Job::end_job(const std::optional<Map>& replacement) {
  handle_exceptions_of_class_method([&] {
    info("try to end a job");
    if (replacement) {
      params = *replacement;
      run = JobRun::from_params(params);
    }
    // A replacement map stands for a job that was not loaded here (a
    // cancellation's): its own IsSilentMode and AgentKey count.
    const auto agent_key = [&] { return replacement ? required(params, "AgentKey") : settings.agent_key; };

    const Map backup_id = held(run.backup_id, "BackupId");
    const bool is_silent = replacement ? truth(required(params, "IsSilentMode")) : settings.is_silent_mode;
    if (is_silent || state_store.are_there_unsent_logs_for_backup_with_id(backup_id)) {
      // The end is reported whatever becomes of the upload; its failure is a
      // job error like a record that could not be forwarded.
      bool uploaded = false;
      try {
        uploaded = run_journal.push_unsent_logs_to_server(backup_id, text_of(agent_key(), "AgentKey"));
        if (!uploaded) error("the backup record was not uploaded - the service refused it");
      } catch (const std::exception& e) {
        error("the backup record was not uploaded - " + std::string(e.what()));
      }
      if (!uploaded) ++run.count_errors;
    } else {
      state_store.update_backup_as_sent(backup_id);
    }
    before_end_report();

    const long long count_errors = run.count_errors;
    // A job that recorded no backup object has no Status of its own.
    if (!run.status) run.status = count_errors == 0 ? 1 : 3;

    Map reply;
    try {
      reply = run_function_with_number_attempts_and_timeout(kClient, &RemoteServerRequest::trace_end_job,
                                                            "trace_end_job", job_params());
    } catch (const std::exception& e) {
      // Only a backup the service saw begin misses its end.
      if (run.backup_remote_id) note_unreported_end(count_errors == 0, e.what());
      throw;
    }
    if (truth(required(reply, "IsSuccess"))) {
      state_store.end_backup(backup_id, count_errors == 0);
      state_store.clean_backup_logs(backup_id);
      return;
    }
    const std::string refusal = value_text(reply.value("ErrorMessage", Map()));
    error("a job was not finished - " + refusal);
    note_unreported_end(count_errors == 0, refusal);
  });
}

void Job::note_unreported_end(bool is_success, const std::string& reason) {
  state_store.set_backup_outcome(held(run.backup_id, "BackupId"), is_success);
  // Stored only: the service that missed the end report gets it with the
  // record the collector delivers.
  // A cancellation's small map lacks the record keys: a warning, not console
  // output. The note never changes how end_job ends.
  Map note = job_params();
  note["IsSilentMode"] = true;
  note["Severity"] = severity_code(Severity::Warning);
  if (!note.contains("IsConsoleMode")) note["IsConsoleMode"] = false;
  note["ActionType"] = "Job_RunError1";
  note["LogParams"] = Map{{"Error", "the end of the job was not reported: " + reason}};
  try {
    run_journal.run_journal(note);
  } catch (const std::exception& e) {
    warning(std::string("the missing end report was not noted: ") + e.what());
  }
}

bool Job::load_and_answer(const JobStartRequest& request, const std::function<void()>& check) {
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
    if (check) check();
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
  return is_success;
}

void Job::run_then_end(const std::function<void()>& body) {
  std::exception_ptr interrupted;
  try {
    try {
      body();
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
}

}  // namespace korvex
