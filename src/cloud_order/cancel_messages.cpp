// CANCEL_RESTORE_BACKUP, CANCEL_DOWNLOAD, CANCEL_JOB and CANCEL_PROCESS: the
// web interface stops work that another message started on this agent.
//
// The work runs in a process that leads its own group and that the message's
// MessageProcess row names with its start time. A cancellation looks only at
// rows of the kind of message it stops, kills the whole group (database
// clients, archivers and tunnels included) only while the recorded leader is
// still the agent's recorded process, removes the private folder the killed
// work left, and then reports the end that the killed process can no longer
// report.
#include <string>
#include <vector>

#include "cloud_order/backup_fetch.h"
#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "definitions/json_reading.h"
#include "helper/proc_control.h"
#include "helper/process_identity.h"
#include "helper/times.h"
#include "job/job.h"

namespace korvex {

namespace {

// How long a killed group's members may take to be gone before their folder
// is removed regardless.
constexpr std::chrono::seconds kGroupEndLimit{10};

long long message_type(const char* name) { return whole_number(MESSAGE_TYPES_CONSTS[name]); }

// The recorded leader of a registry row. Fails for a Pid that is no process
// id (0, 1 and negative ids included: the first two name no agent process,
// the others process groups) and for a row without the start time that tells
// the recorded process from a later one with the same id.
ProcessIdentity recorded_leader(const Map& row) {
  const std::string pid = value_text(row.at("Pid"));
  const long long number = whole_number(row.at("Pid"), Fraction::refuse);
  if (number <= 1 || number > 0x3fffffff) throw Error("'" + pid + "' is no process id of the agent");
  const Map& start_time = row.at("PidStartTime");
  if (start_time.is_null()) throw Error("process " + pid + " has no recorded start time");
  return ProcessIdentity{static_cast<pid_t>(number), static_cast<unsigned long long>(whole_number(start_time))};
}

}  // namespace

bool ServerMessage::stop_message_process(const Map& row) {
  ProcessIdentity leader;
  try {
    leader = recorded_leader(row);
  } catch (const std::exception& e) {
    warning("pid " + value_text(row.at("Pid")) + " was not stopped. error: " + e.what());
    return false;
  }
  if (!stop_process_group(leader)) return false;
  if (!wait_for_group_end(leader.pid, kGroupEndLimit)) {
    warning("process group " + std::to_string(leader.pid) + " has not ended yet");
  }
  return true;
}

void ServerMessage::remove_killed_work_folder(const std::string& name) {
  try {
    for (const std::string& path : remove_work_folders(state_store.get_working_dir(), name)) {
      info("the folder of the stopped work was removed - " + path);
    }
  } catch (const std::exception& e) {
    warning("the folder of the stopped work was not removed - " + std::string(e.what()));
  }
}

void ServerMessage::cancel_restore_backup(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to cancel a backup restore");
    const Map& restore_id = required(message, "RestoreId");
    const std::optional<Map> row =
        state_store.get_message_process_id_by_param(restore_id, {message_type("RESTORE_BACKUP")});
    mark_message_as_read(message, success_reply());
    const std::optional<Map> agent = state_store.get_current_agent();
    if (!agent) {
      warning("a restore was not canceled. an agent is not exists");
      return;
    }
    if (!row) throw Error("a restore was not canceled. there is no process for the restore id " + value_text(restore_id));
    if (!stop_message_process(*row)) return;
    remove_killed_work_folder("restore-" + std::to_string(whole_number(row->at("MessageParam"))));
    // A process that had not recorded its object yet has no restore to end.
    if (row->at("BackupObjectId").is_null()) return;
    remote_request.trace_end_restore(text_of(required(*agent, "AgentKey"), "AgentKey"), restore_id,
                                     row->at("BackupObjectId"), RESTORE_STATUSES["CANCELED"],
                                     DOWNLOAD_STATUSES["FAILED"], "a restoration was canceled", "");
  });
}

void ServerMessage::cancel_download(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to cancel an downloading");
    mark_message_as_read(message, success_reply());
    const Map& download_id = required(message, "DownloadId");
    const std::optional<Map> row = state_store.get_message_process_id_by_param(
        download_id, {message_type("DOWNLOAD_BACKUP"), message_type("DOWNLOAD_FOLDER_BACKUP")});
    const std::optional<Map> agent = state_store.get_current_agent();
    if (!agent) {
      warning("downloading a backup has failed. an agent is not exists");
      return;
    }
    if (!row) {
      throw Error("a download was not canceled. there is no process for the download id " + value_text(download_id));
    }
    if (!stop_message_process(*row)) return;
    // The partial file goes with the private folder; a download that had
    // completed lies outside it and stays.
    remove_killed_work_folder("download-" + std::to_string(whole_number(row->at("MessageParam"))));
    if (row->at("BackupObjectId").is_null()) return;
    remote_request.end_download(text_of(required(*agent, "AgentKey"), "AgentKey"), download_id,
                                row->at("BackupObjectId"), DOWNLOAD_STATUSES["FAILED"], "a downloading was cancelled",
                                nullptr, "/Date(" + std::to_string(get_time_in_milliseconds()) + ")/");
  });
}

void ServerMessage::cancel_job(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to cancel a backup job");
    mark_message_as_read(message, success_reply());
    const Map& backup_id = required(message, "BackupId");
    if (!state_store.get_backup_by_remote_id(backup_id)) {
      warning("job was not canceled. there is no a backup with remote id - " + value_text(backup_id));
      return;
    }
    const std::optional<Map> agent = state_store.get_current_agent();
    if (!agent) {
      warning("job was not canceled. there is no an agent");
      return;
    }
    const Map inner = parse_json(text_of(required(message, "Data"), "Data"), "the Data of a job cancellation");
    if (!inner.is_object()) throw Error("the Data of a job cancellation is not a JSON object");
    const Map& inner_message_id = required(inner, "MessageId");
    const Map& inner_backup_id = required(inner, "BackupId");
    // The job is killed only when it can be ended afterwards.
    const std::optional<Map> backup = state_store.get_backup_by_remote_id(inner_backup_id);
    if (!backup) {
      warning("job was not canceled. there is no a backup with remote id - " + value_text(inner_backup_id));
      return;
    }
    const std::string agent_key = text_of(required(*agent, "AgentKey"), "AgentKey");
    const Map reply = remote_request.cancel_message(agent_key, inner_message_id);
    const std::optional<Map> row =
        state_store.get_message_process_by_message_id(inner_message_id, {message_type("RUN_JOB")});
    if (!truth(reply.value("IsSuccess", Map(false))) || !row || !stop_message_process(*row)) {
      warning("job was not canceled - " + value_text(reply.value("ErrorMessage", Map())));
      return;
    }
    // A cancelled job did not succeed: one counted error makes the end report
    // say so and closes the local record as failed.
    Map ending = Map::object();
    ending["IsSilentMode"] = false;
    ending["BackupId"] = required(*backup, "Id");
    ending["AgentKey"] = agent_key;
    ending["CountErrors"] = 1;
    ending["Status"] = 3;
    ending["JobId"] = required(*backup, "JobId");
    ending["BackupRemoteId"] = inner_backup_id;
    ending["Size"] = 0;
    ending["ArchiveSize"] = 0;
    ending["EmailInfoEnabled"] = 1;
    ending["SuccessMailAddressTo"] = "";
    Job().end_job(ending);
  });
}

void ServerMessage::cancel_process(const Map& message) {
  handle_exceptions_of_class_method([&] { mark_message_as_read(message, success_reply()); });
}

}  // namespace korvex
