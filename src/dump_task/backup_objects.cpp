// The backup-object records: per destination an object result, a backup
// object and its files, stored locally and reported to Korvex Cloud.
#include <chrono>
#include <numeric>

#include "definitions/definitions.h"
#include "dump_task/dump_task.h"
#include "helper/oneshot.h"

namespace korvex {

namespace {

constexpr const char* kClient = "RemoteServerRequest";

// Wall-clock time since the Unix epoch, fit for a time stamp but not for measuring durations, as
// the system clock can be set back.
long long now_in_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An error count given by the caller replaces run.count_errors, so an object can succeed in a run
// that has errors: with errors 0 and run.count_errors 2, is_success is true and status 1. A
// nonzero count gives false and 3. Each call draws a new result key.
void BackupJob::get_backup_object_params(const Map& backup_name, const std::string& full_backup_name,
                                         int backup_type, std::optional<long long> errors) {
  handle_exceptions_of_class_method([&] {
    info("try to get backup object params");
    const long long counted = errors ? *errors : run.count_errors;
    run.object.object_type = backup_type;
    run.object.object_name = value_text(backup_name);
    run.object.backup_at = now_in_milliseconds();
    run.is_success = counted == 0;
    run.object.full_object_name = full_backup_name;
    run.status = counted == 0 ? 1 : 3;
    run.object.result_key = random_key();
  });
}

// The object row goes in first, because the file rows need the id it returns. The key is kept in
// run.object as well: the later report to the server uses it to update the local files.
void BackupJob::save_backup_object(const DestinationParams& destination_setting,
                                   const std::vector<std::string>& file_names) {
  handle_exceptions_of_class_method([&] {
    info("try to save a backup object locally");
    // The row's success follows the object's own, which the error count alone
    // may not give (a failure at another destination).
    Map object_params = job_params();
    object_params["CountErrors"] = held(run.is_success, "IsSuccess") ? 0 : 1;
    const Map saved = state_store.add_backup_object(object_params, required(destination_setting, "DestinationId"),
                                                    destination_setting.value("DestinationPath", Map("")));
    const long long object_id = whole_number(saved.at("BackupObjectId"));
    run.object.backup_object_id = object_id;
    run.object.backup_object_key = text_of(saved.at("BackupObjectKey"), "BackupObjectKey");
    // Without file names the object still gets one file row, under its full name.
    if (file_names.empty()) {
      state_store.add_backup_object_file(object_id, held(run.object.full_object_name, "FullObjectName"));
    }
    for (const std::string& name : file_names) state_store.add_backup_object_file(object_id, name);
  });
}

// An exception from the request and a reply without a true IsSuccess both end in catch_job_error
// instead of being thrown on, so a failed report is counted and the job goes on.
void BackupJob::send_backup_object_result_to_remote_server() {
  handle_exceptions_of_class_method([&] {
    info("send backup object result to a remote server");
    Map reply;
    try {
      reply = run_function_with_number_attempts_and_timeout(kClient, &RemoteServerRequest::trace_backup_object_result,
                                                            "trace_backup_object_result", job_params());
    } catch (const std::exception& e) {
      warning("sending a backup object result failed");
      catch_job_error(e);
      return;
    }
    if (truth(reply.value("IsSuccess", Map(false)))) {
      info("sending a backup object result was successful");
      return;
    }
    warning("sending a backup object result failed");
    catch_job_error(value_text(reply.value("ErrorMessage", Map())));
  });
}

void BackupJob::send_backup_object_to_remote_server(const DestinationParams& destination_setting) {
  handle_exceptions_of_class_method([&] {
    info("send a backup object to a remote server");
    // The three values travel as one array, in the order add_backup_object takes them; a
    // destination without a path sends an empty string.
    const Map argument = Map::array({job_params(), required(destination_setting, "DestinationId"),
                                     destination_setting.value("DestinationPath", Map(""))});
    Map reply;
    try {
      reply = run_function_with_number_attempts_and_timeout(kClient, &RemoteServerRequest::trace_backup_object,
                                                            "trace_backup_object", argument);
    } catch (const std::exception& e) {
      warning("sending a backup object failed");
      catch_job_error(e);
      return;
    }
    if (truth(reply.value("IsSuccess", Map(false)))) {
      info("sending a backup object was successful");
      const Map data = reply.value("Data", Map());
      run.object.out_id = data;
      // record_backup_object clears this before the reports and copies it into run.objects after
      // them, so an object whose report failed carries null and not the id of the object before
      // it.
      reported_out_id_ = data;
      state_store.update_backup_object_file(data, held(run.object.backup_object_key, "BackupObjectKey"));
      return;
    }
    warning("sending a backup object failed");
    catch_job_error(value_text(reply.value("ErrorMessage", Map())));
  });
}

// file_names must not be empty, since its first name becomes the object's full name, and an index
// outside destinations makes at() throw.
void BackupJob::record_backup_object(size_t index, const std::string& object_name, int object_type,
                                     const std::vector<std::string>& file_names, long long errors) {
  const DestinationParams& settings = destinations.at(index).settings;
  get_backup_object_params(object_name, file_names.front(), object_type, errors);
  run.object.file_names = file_names;
  // The result, the object and its files land together or not at all.
  state_store.run_in_transaction([&] {
    state_store.add_backup_object_result(job_params());
    save_backup_object(settings, file_names);
  });
  reported_out_id_ = nullptr;
  // The local settings are the destination's, so the job's own need this->. The reports follow the
  // transaction, so a failed one cannot undo the stored rows; silent mode stores the rows and
  // sends nothing.
  if (!this->settings.is_silent_mode) {
    send_backup_object_result_to_remote_server();
    send_backup_object_to_remote_server(settings);
  }
  run.objects.push_back({object_type, object_name, settings.at("DestinationId"), *run.object.backup_object_key,
                         *run.is_success, reported_out_id_});
}

void BackupJob::record_backup_objects(const BackupFiles& files) {
  if (files.archives.empty()) return;
  const int object_type = static_cast<int>(whole_number(BACKUP_TYPES[text_of(settings.backup_type, "BackupType")]));
  const size_t count = destinations.size();
  // Report failures of this database's earlier objects count against the later ones.
  const long long errors_before = run.count_errors;
  for (size_t i = 0; i < count; ++i) {
    const long long at_destination = i < files.errors_at.size() ? files.errors_at[i] : 0;
    const bool uploaded = i < files.uploaded.size() && files.uploaded[i];
    const long long reports = run.count_errors - errors_before;
    // Only zero or nonzero matters to the object's status. With two good uploads and no other
    // errors the first object gets 0; if its report then adds one error, the second gets 1 and
    // fails. A missing upload flag counts as not uploaded.
    const long long errors = files.step_errors + at_destination + (uploaded ? 0 : 1) + reports;
    record_backup_object(i, files.database, object_type, files.archives, errors);
  }
}

// The list grows on demand: a first error at index 2 makes it {0, 0, count}. run_database empties
// it for each database.
void BackupJob::note_destination_errors(size_t index, long long count) {
  if (errors_at_destination_.size() <= index) errors_at_destination_.resize(index + 1, 0);
  errors_at_destination_[index] += count;
}

// With {1, 0, 2} index 0 gives 2 and index 1 gives 3; an index past the end leaves nothing out.
long long BackupJob::errors_elsewhere(size_t index) const {
  long long total = 0;
  for (size_t j = 0; j < errors_at_destination_.size(); ++j) {
    if (j != index) total += errors_at_destination_[j];
  }
  return total;
}

// The triggers run first so that errors they count are seen by the check below.
void BackupJob::before_end_report() {
  run_job_triggers();
  // A counted error since the last database began fails the run whatever the
  // last object's own status was.
  if (run.count_errors > 0 && run.status) run.status = 3;
}

}  // namespace korvex
