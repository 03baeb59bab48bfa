// The job messages: saving a job with its triggers, schedule, destinations and
// links; deleting it; running it at Korvex Cloud's request.
#include <unistd.h>

#include <optional>
#include <string>

#include "cli_desk/job_start.h"
#include "definitions/values.h"
#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "definitions/error.h"

namespace korvex {

namespace {

// The job row's columns, each of which a saved job must carry.
constexpr const char* kJobColumns[] = {"JobName", "JobInfo", "JobVersion", "IsScheduled",
                                       "ScheduleInfo", "JobCredentialsId", "MessageId"};

// The member when present and not null.
std::optional<long long> given_id(const Map& message, const char* key) {
  if (!message.contains(key) || message[key].is_null()) return std::nullopt;
  return whole_member(message, key);
}

// Runs body and answers exactly once: success, or the failure's text. An
// interruption rolled the work back: it is answered as failed with
// `interrupted`, then goes on.
template <class Body, class Answer>
void answer_once(Body&& body, Answer&& answer, const char* interrupted) {
  Map outcome = success_reply();
  try {
    body();
  } catch (const std::exception& e) {
    outcome = failure_reply(e.what());
  } catch (...) {
    answer(failure_reply(interrupted));
    throw;
  }
  answer(outcome);
}

}  // namespace

void ServerMessage::save_job(const Map& message) {
  info("try to save a job");
  answer_once(
      [&] {
        // The network work (tokens of the destinations) is done before the
        // transaction opens; then every row of the save goes in, or none.
        std::optional<ReceivedDestinations> destinations;
        if (message.contains("Destinations")) destinations = read_destinations(message);
        state_store.run_in_transaction([&] {
          if (message.contains("JobId")) add_job(message);
          if (destinations) store_destinations(*destinations, whole_member(message, "JobId"));
          if (message.contains("JobDestinations")) {
            save_job_destination(message["JobDestinations"], whole_member(message, "JobId"));
          }
        });
      },
      [&](const Map& outcome) { mark_message_as_read(message, outcome); },
      "the job was not saved: the save was interrupted");
}

void ServerMessage::add_job(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to add a job");
    const long long job_id = whole_member(message, "JobId");
    for (const char* key : kJobColumns) required(message, key);
    if (message.contains("JobTriggers")) {
      const Map& triggers = message["JobTriggers"];
      if (!triggers.is_array()) throw Error("JobTriggers is not a list");
      // The triggers as saved now are all the job's triggers.
      state_store.remove_job_triggers(job_id);
      for (const Map& trigger : triggers) {
        info("save a job trigger");
        state_store.add_trigger(trigger);
      }
    }
    handle_job_schedule(message);
    info("save job settings locally");
    Map row = message;
    row["JobId"] = job_id;
    state_store.add_job(row);
  });
}

void ServerMessage::delete_job(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to delete a job");
    answer_once(
        [&] {
          if (const std::optional<long long> job_id = given_id(message, "JobId")) {
            info("delete a job");
            state_store.delete_job(*job_id);
            info("delete a job schedule locally");
            state_store.remove_job_schedule(*job_id);
            info("delete a job destination");
            state_store.remove_job_destination(*job_id);
          }
          if (const std::optional<long long> credentials_id = given_id(message, "JobCredentialsId")) {
            info("delete a job credential");
            state_store.delete_job_credential_by_id(*credentials_id);
          }
        },
        [&](const Map& outcome) { mark_message_as_read(message, outcome); }, "the job deletion was interrupted");
  });
}

void ServerMessage::run_job(const Map& message) {
  handle_exceptions_of_class_method([&] {
    // The job runs in a child that leads its own process group, so cancelling
    // it ends the job and not the batch; the batch waits for it, so the
    // batch's later messages keep their order.
    SubprocessOptions options;
    options.new_process_group = true;
    ChildProcess job = run_subprocess(
        [this, &message] {
          bool answered = false;
          try {
            // The registry row names the process a cancellation must end.
            try {
              state_store.update_process_pid(required(message, "MessageId"), static_cast<long long>(::getpid()));
            } catch (const std::exception&) {
              // Logged by the store; the job runs all the same.
            }
            JobStartRequest request;
            if (message.contains("JobId")) request.params["JobId"] = message["JobId"];
            request.params["IsConsoleMode"] = false;
            request.params["JobBackupType"] = FULL_BACKUP_CONST;
            request.params["MessageId"] = required(message, "MessageId");
            request.CallBack = [this, &answered](const Map& answered_message, const Map& reply) {
              answered = true;
              mark_message_as_read(answered_message, reply);
            };
            request.Message = message;
            const std::optional<std::string> failure = JobStarter().handle_job(request);
            if (failure && !answered) mark_message_as_read(message, failure_reply(*failure));
          } catch (const std::exception& e) {
            if (!answered) mark_message_as_read(message, failure_reply(e.what()));
            throw;
          }
        },
        options);
    job.join();
  });
}

}  // namespace korvex
