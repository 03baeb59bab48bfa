// The endpoint operations: URL, verb and body of each endpoint.

#include "cloud_calls/cloud_calls.h"
#include "definitions/error.h"
#include "helper/machine_info.h"
#include "helper/transfer.h"

namespace korvex {

namespace {

constexpr const char* kRequestTag = "test";

bool has_key(const Map& map, const char* name) { return map.is_object() && map.contains(name); }

// A whole-number key; a missing one is named twice, as the endpoint's
// failure texts have always said.
long long integer_key(const Map& map, const char* name) {
  if (!has_key(map, name)) throw Error(std::string(name) + ": missing key: " + name);
  return whole_member(map, name, Fraction::cut);
}

// Size keys count as 0 when absent.
long long size_key(const Map& map, const char* name) { return has_key(map, name) ? integer_key(map, name) : 0; }

const Map& element(const Map& tuple, size_t count, size_t index) {
  if (!tuple.is_array() || tuple.size() != count) {
    // Named by kind and size only: the values may hold keys and passwords.
    const std::string got = tuple.is_array() ? std::to_string(tuple.size()) + " values" : tuple.type_name();
    throw Error("a tuple of " + std::to_string(count) + " values is needed, got: " + got);
  }
  return tuple[index];
}

std::string text(const Map& value) { return value_text(value); }
std::string quoted(const Map& value) { return url_quote(value_text(value)); }

Map object() { return Map::object(); }

}  // namespace

// ---- Listener, QuickListener, Receiver, Sender, Logging ---------------------

Map RemoteServerRequest::confirm_agent_messages(const Map& params) {
  const std::string agent_key = text(element(params, 6, 0));
  Map body = object();
  body["AgentId"] = whole_number(params[1]);
  body["HasMessages"] = truth(params[2]);
  Map request_parameters = object();
  request_parameters["CheckInterval"] = whole_number(params[4]);
  request_parameters["CheckDuration"] = whole_number(params[5]);
  body["RequestParameters"] = request_parameters;
  body["CreatedDateUtc"] = params[3];
  body["RequestTag"] = kRequestTag;
  return make_request(false, listener_service_url + "ConfirmCheck?agentKey=" + url_quote(agent_key), body);
}

Map RemoteServerRequest::quick_listener_check(const std::string& agent_key) {
  return make_request(true, quick_listener_service_url + "Check2?agentKey=" + url_quote(agent_key) +
                                "&requestTag=" + kRequestTag);
}

Map RemoteServerRequest::get_simple_receiver(const std::string& agent_key) {
  Map body = object();
  body["AgentKey"] = agent_key;
  body["IsToServer"] = true;
  return exchange(
      false, receiver_service_url + "GetSimple?requestTag=" + kRequestTag,
      [&] { return TransferBody::from_text(body.dump()); }, true);
}

Map RemoteServerRequest::send_message(const std::string& agent_key, const Map& message, const Map& receiver_id) {
  Map body = object();
  body["MessageId"] = required(message, "MessageId");
  body["MessageType"] = integer_key(message, "MessageType");
  body["AgentKey"] = agent_key;
  body["ReceiverId"] = receiver_id;
  body["IsToServer"] = has_key(message, "IsToServer") ? message["IsToServer"] : Map(true);
  body["Data"] = required(message, "MessageData");
  body["IsResponseExpected"] = has_key(message, "IsResponseExpected") ? message["IsResponseExpected"] : Map(false);
  body["CreatedDateUtc"] = nullptr;
  return make_request(false, sender_service_url + "SendMessage?agentKey=" + url_quote(agent_key), body);
}

Map RemoteServerRequest::send_messages(const std::string& agent_key) {
  return make_request(false, sender_service_url + "SendMessages?agentKey=" + url_quote(agent_key));
}

Map RemoteServerRequest::cancel_message(const std::string& agent_key, const Map& message_id) {
  return make_request(false, sender_service_url + "CancelMessage?agentKey=" + url_quote(agent_key) +
                                 "&messageId=" + quoted(message_id) + "&cancelProcess=True");
}

Map RemoteServerRequest::upload_log_chunk(const std::string& agent_key, const std::string& file_id,
                                          const std::string& file_name,
                                          const std::vector<std::string>& file_content) {
  return handle_exceptions_of_class_method([&] {
    Map body = object();
    body["SessionId"] = file_id;
    body["FileName"] = file_name;
    body["FileStream"] = file_content;
    return make_request(false, logger_url + "UploadLogChunk?agentKey=" + url_quote(agent_key), body);
  });
}

// ---- AccountContent, ClientContent, OAuth2 ---------------------------------

Map RemoteServerRequest::register_agent(const std::string& secret_key, const std::string& agent_name,
                                        const Map& agent_settings) {
  Map body = object();
  body["MajorVersion"] = required(agent_settings, "major_version");
  body["MinorVersion"] = required(agent_settings, "minor_version");
  body["PatchVersion"] = required(agent_settings, "patch_version");
  body["ApplicationType"] = 2;
  Map settings = object();
  settings["Paths"] = required(agent_settings, "utils_path");
  body["Settings"] = settings;
  body["SystemInfo"] = get_user_machine_info_in_xml();
  return make_request(false, agent_service_url + "RegisterAgent?secretKey=" + url_quote(secret_key) +
                                 "&agentName=" + url_quote(agent_name),
                      body);
}

Map RemoteServerRequest::update_agent_settings(const std::string& agent_key, const Map& agent_id,
                                               const std::string& agent_name) {
  Map body = object();
  body["AgentId"] = text(agent_id);
  body["AgentName"] = agent_name;
  return make_request(false, agent_service_url + "UpdateAgentSettings?agentKey=" + url_quote(agent_key), body);
}

Map RemoteServerRequest::get_agent_status(const std::string& agent_key) {
  return make_request(true, agent_service_url + "Get?agentKey=" + url_quote(agent_key));
}

Map RemoteServerRequest::get_ex(const std::string& secret_key, const std::string& agent_key) {
  return make_request(true, agent_service_url + "GetEx?secretKey=" + url_quote(secret_key) +
                                "&agentKey=" + url_quote(agent_key));
}

Map RemoteServerRequest::update_agent(const Map& agent, const Map& utils_path) {
  const std::string agent_key = text(required(agent, "AgentKey"));
  Map body = object();
  body["MajorVersion"] = integer_key(agent, "MajorVersion");
  body["MinorVersion"] = integer_key(agent, "MinorVersion");
  body["PatchVersion"] = integer_key(agent, "PatchVersion");
  Map settings = object();
  settings["Paths"] = utils_path;
  body["Settings"] = settings;
  body["SystemInfo"] = get_user_machine_info_in_xml();
  return make_request(false, agent_service_url + "UpdateAgent?agentKey=" + url_quote(agent_key), body);
}

Map RemoteServerRequest::set_agent_activity(const std::string& agent_key, bool is_active) {
  return make_request(false, agent_service_url + "SetIsActive?agentKey=" + url_quote(agent_key) +
                                 "&isActive=" + (is_active ? "True" : "False"));
}

Map RemoteServerRequest::update_agent_connection(const std::string& agent_key) {
  Map body = object();
  body["AccessToken"] = "(string)";
  return make_request(false, agent_service_url + "UpdateAgentConnection?agentKey=" + url_quote(agent_key), body);
}

Map RemoteServerRequest::check_update_status(const std::string& agent_key, const Map& mode) {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to check update status");
    Map body = object();
    body["Mode"] = mode;
    return make_request(false, agent_service_url + "CheckUpdateStatus2?agentKey=" + url_quote(agent_key), body);
  });
}

Map RemoteServerRequest::save_job_credentials(const std::string& agent_key, const Map& server_type, const Map& name,
                                              const Map& version, const Map& job_credential_id) {
  Map body = object();
  body["JobCredentialsId"] = job_credential_id;
  body["Name"] = name;
  body["Version"] = version;
  body["JobIds"] = nullptr;
  body["ServerType"] = server_type;
  return make_request(false, client_service_url + "SaveJobCredentials?agentKey=" + url_quote(agent_key), body);
}

Map RemoteServerRequest::delete_job_credentials(const std::string& agent_key, const Map& connection_id) {
  return make_request(false, client_service_url + "DeleteJobCredentials?agentKey=" + url_quote(agent_key) +
                                 "&connectionId=" + quoted(connection_id));
}

Map RemoteServerRequest::get_token_info(const std::string& agent_key, const Map& destination_id) {
  return make_request(true, oauth2_service_url + "GetTokenInfo?agentKey=" + url_quote(agent_key) +
                                "&destinationId=" + quoted(destination_id));
}

// ---- JobTrace ---------------------------------------------------------------

Map RemoteServerRequest::trace_begin_job(const Map& params) {
  const Map& message_id = element(params, 6, 0);
  Map body = object();
  body["MessageId"] = message_id.is_null() ? Map(nullptr) : Map(whole_number(message_id));
  body["JobId"] = whole_number(params[2]);
  body["BackupType"] = params[3];
  body["BeginAt"] = web_time_stamp();
  body["BackupKey"] = text(params[4]);
  body["Mode"] = nullptr;
  body["JobCredentialsId"] = params[5];
  return make_request(false, job_trace_service_url + "BeginJob?agentKey=" + quoted(params[1]), body);
}

Map RemoteServerRequest::trace_end_job(const Map& params) {
  Map body = object();
  body["JobId"] = integer_key(params, "JobId");
  body["BackupId"] = integer_key(params, "BackupRemoteId");
  body["IsSuccess"] = integer_key(params, "CountErrors") == 0;
  body["Status"] = integer_key(params, "Status");
  body["Size"] = size_key(params, "Size");
  body["ArchiveSize"] = size_key(params, "ArchiveSize");
  body["EndAt"] = web_time_stamp();
  Map mail = object();
  mail["Enabled"] = truth(required(params, "EmailInfoEnabled"));
  Map smtp = object();
  smtp["MailTo"] = required(params, "SuccessMailAddressTo");
  smtp["MailFrom"] = "";
  mail["SmtpInfo"] = smtp;
  mail["ServiceName"] = "";
  Map failure_condition = object();
  failure_condition["Enabled"] = true;
  failure_condition["FailureCount"] = nullptr;
  failure_condition["Interval"] = nullptr;
  mail["FailureMailCondition"] = failure_condition;
  body["MailLogInfo"] = mail;
  Map next = object();
  next["JobId"] = integer_key(params, "JobId");
  next["BackupTime"] = nullptr;
  next["BackupType"] = nullptr;
  body["NextScheduledBackup2"] = next;
  return make_request(false, job_trace_service_url + "EndJob?agentKey=" + quoted(required(params, "AgentKey")), body);
}

Map RemoteServerRequest::trace_backup_object(const Map& settings) {
  const Map& params = element(settings, 3, 0);
  Map body = object();
  body["BackupObjectId"] = nullptr;
  body["BackupId"] = required(params, "BackupRemoteId");
  body["DestinationId"] = whole_number(settings[1]);
  body["ObjectType"] = required(params, "ObjectType");
  body["ObjectName"] = required(params, "ObjectName");
  body["IsSuccess"] = required(params, "IsSuccess");
  body["Folder"] = text(settings[2]);
  body["BackupAt"] = web_time_stamp(required(params, "BackupAt"));
  // One entry, or one per part of a split archive (ObjectFileNames).
  const Map parts = params.value("ObjectFileNames", Map::array());
  const Map names = parts.is_array() && parts.size() > 1 ? parts : Map::array({required(params, "FullObjectName")});
  body["ObjectFileInfos"] = Map::array();
  for (const Map& name : names) {
    Map file = object();
    file["BackupObjectFileId"] = 0;
    file["FileName"] = name;
    file["OutId"] = "";
    file["Exist"] = true;
    body["ObjectFileInfos"].push_back(std::move(file));
  }
  body["BackupObjectKey"] = text(required(params, "BackupObjectKey"));
  body["Size"] = size_key(params, "Size");
  body["ArchiveSize"] = size_key(params, "ArchiveSize");
  return make_request(false,
                      job_trace_service_url + "TraceBackupObject?agentKey=" + quoted(required(params, "AgentKey")), body);
}

Map RemoteServerRequest::trace_backup_object_result(const Map& params) {
  Map body = object();
  body["BackupObjectResultId"] = nullptr;
  body["BackupId"] = required(params, "BackupRemoteId");
  body["ObjectType"] = required(params, "ObjectType");
  body["ObjectName"] = required(params, "ObjectName");
  body["FullObjectName"] = required(params, "FullObjectName");
  body["BackupAt"] = web_time_stamp(required(params, "BackupAt"));
  body["IsSuccess"] = required(params, "IsSuccess");
  body["Status"] = required(params, "Status");
  body["BackupObjectResultKey"] = text(required(params, "BackupObjectResultKey"));
  return make_request(
      false, job_trace_service_url + "TraceBackupObjectResult?agentKey=" + quoted(required(params, "AgentKey")), body);
}

Map RemoteServerRequest::trace_backup_log(const Map& params) {
  Map body = object();
  body["BackupId"] = integer_key(params, "BackupRemoteId");
  body["ActionType"] = required(params, "ActionType");
  body["Parameters"] = Map::array({required(params, "LogParams")});
  body["CreatedAt"] = web_time_stamp();
  body["Severity"] = integer_key(params, "Severity");
  body["BackupLogKey"] = text(required(params, "BackupLogKey"));
  return make_request(false, job_trace_service_url + "TraceBackupLog?agentKey=" + quoted(required(params, "AgentKey")),
                      body);
}

Map RemoteServerRequest::trace_backup_logs(const std::string& agent_key) {
  return make_request(false, job_trace_service_url + "TraceBackupLogs?agentKey=" + url_quote(agent_key));
}

Map RemoteServerRequest::get_backup_items(const std::string& agent_key) {
  return make_request(false, job_trace_service_url + "GetBackupItems?agentKey=" + url_quote(agent_key));
}

Map RemoteServerRequest::get_backup_item(const std::string& agent_key) {
  return make_request(false, job_trace_service_url + "GetBackupItem?agentKey=" + url_quote(agent_key));
}

Map RemoteServerRequest::append_log_records(const Map& params) {
  const Map& agent_key = element(params, 2, 0);
  return make_request(false, job_trace_service_url + "AppendLogRecords?agentKey=" + quoted(agent_key), params[1]);
}

Map RemoteServerRequest::upload_job_backup_x(const Map& params) {
  const Map& agent_key = element(params, 2, 0);
  Map body = object();
  body["backupRecord"] = text(params[1]);
  return make_request(false, job_trace_service_url + "UploadJobBackupX?agentKey=" + quoted(agent_key), body);
}

Map RemoteServerRequest::validate_emails(const std::string& agent_key) {
  return make_request(false, job_trace_service_url + "ValidateEmails?agentKey=" + url_quote(agent_key));
}

// ---- BackupLog, RestoreTrace, DownloadTrace ----------------------------------

namespace {

Map restore_backup_entry(const Map& object_id, const Map& status, const Map& message) {
  Map entry = object();
  entry["BackupObjectId"] = object_id;
  entry["DownloadId"] = nullptr;
  entry["Status"] = status;
  entry["Message"] = message;
  return entry;
}

}  // namespace

Map RemoteServerRequest::get_backups_for_restore(const std::string& agent_key, const Map& backup_object_id,
                                                 const Map& destination_id) {
  return make_request(true, backup_service_url + "GetBackupsForRestoreEx?agentKey=" + url_quote(agent_key) +
                                "&backupObjectId=" + quoted(backup_object_id) +
                                "&destinationId=" + quoted(destination_id));
}

Map RemoteServerRequest::get_backup_object_info(const std::string& agent_key, const Map& backup_object_id) {
  return make_request(true, backup_service_url + "GetBackupObjectInfo?agentKey=" + url_quote(agent_key) +
                                "&backupObjectId=" + quoted(backup_object_id));
}

Map RemoteServerRequest::trace_begin_restore(const std::string& agent_key, const Map& message_id,
                                             const Map& object_id, const Map& object_name,
                                             const Map& restore_status, const Map& message) {
  return handle_exceptions_of_class_method([&] {
    Map body = object();
    body["MessageId"] = message_id;
    body["BackupObjectId"] = object_id;
    body["ConnectionInfo"] = "";
    body["ObjectName"] = object_name;
    body["Status"] = restore_status;
    body["Message"] = message;
    body["StartTime"] = web_time_stamp();
    body["Backups"] = Map::array({restore_backup_entry(object_id, 0, nullptr)});
    return make_request(false, restore_trace_service_url + "BeginRestore?agentKey=" + url_quote(agent_key), body);
  });
}

Map RemoteServerRequest::trace_restore(const std::string& agent_key, const Map& restore_id, const Map& object_id,
                                       const Map& restore_status, const Map& download_status, const Map& message,
                                       const Map& download_message, const Map& date_time) {
  return handle_exceptions_of_class_method([&] {
    Map body = object();
    body["RestoreId"] = restore_id;
    body["BackupObjectId"] = object_id;
    body["Status"] = restore_status;
    body["Message"] = message;
    body["EndTime"] = date_time;
    body["Backups"] = Map::array({restore_backup_entry(object_id, download_status, download_message)});
    return make_request(false, restore_trace_service_url + "TraceRestore?agentKey=" + url_quote(agent_key), body);
  });
}

Map RemoteServerRequest::trace_end_restore(const std::string& agent_key, const Map& restore_id,
                                           const Map& object_id, const Map& restore_status,
                                           const Map& download_status, const Map& message,
                                           const Map& download_message) {
  return handle_exceptions_of_class_method([&] {
    Map body = object();
    body["RestoreId"] = restore_id;
    body["BackupObjectId"] = object_id;
    body["Status"] = restore_status;
    body["Message"] = message;
    body["EndTime"] = web_time_stamp();
    body["Backups"] = Map::array({restore_backup_entry(object_id, download_status, download_message)});
    return make_request(false, restore_trace_service_url + "EndRestore?agentKey=" + url_quote(agent_key), body);
  });
}

Map RemoteServerRequest::begin_download(const std::string& agent_key, const Map& message_id, const Map& object_id,
                                        const Map& work_dir, const Map& size, const Map& start_time) {
  return handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to begin a download request");
    Map body = object();
    body["MessageId"] = whole_number(message_id);
    body["BackupObjectId"] = whole_number(object_id);
    body["WorkingDir"] = text(work_dir);
    body["TotalSize"] = whole_number(size);
    body["StartTime"] = start_time;
    return make_request(false, download_trace_service_url + "BeginDownload?agentKey=" + url_quote(agent_key),
                        body);
  });
}

Map RemoteServerRequest::end_download(const std::string& agent_key, const Map& download_id, const Map& object_id,
                                      const Map& status, const Map& progress_size, const Map& total_size,
                                      const Map& end_time) {
  return handle_exceptions_of_class_method([&] {
    Map body = object();
    body["BackupObjectId"] = whole_number(object_id);
    body["DownloadId"] = whole_number(download_id);
    body["Status"] = whole_number(status);
    body["EndTime"] = end_time;
    body["ProgressSize"] = progress_size;
    body["TotalSize"] = total_size;
    return make_request(false, download_trace_service_url + "EndDownload?agentKey=" + url_quote(agent_key), body);
  });
}

Map RemoteServerRequest::begin_file_download(const std::string& agent_key, const Map& download_id,
                                             const Map& object_id, const Map& total_size, const Map& start_time) {
  return handle_exceptions_of_class_method([&] {
    Map body = object();
    body["BackupObjectFileId"] = whole_number(object_id);
    body["DownloadId"] = whole_number(download_id);
    body["StartTime"] = start_time;
    body["TotalSize"] = whole_number(total_size);
    return make_request(false, download_trace_service_url + "BeginFileDownload?agentKey=" + url_quote(agent_key),
                        body);
  });
}

Map RemoteServerRequest::trace_download(const std::string& agent_key, const Map& download_id, const Map& object_id,
                                        const Map& object_file_id, const Map& total_size,
                                        const Map& progress_size) {
  return handle_exceptions_of_class_method([&] {
    Map body = object();
    body["BackupObjectId"] = whole_number(object_id);
    body["DownloadId"] = whole_number(download_id);
    body["TotalSize"] = whole_number(total_size);
    body["ProgressSize"] = "";
    Map file = object();
    file["BackupObjectFileId"] = whole_number(object_file_id);
    file["TotalSize"] = whole_number(total_size);
    file["ProgressSize"] = whole_number(progress_size);
    body["Files"] = Map::array({file});
    return make_request(false, download_trace_service_url + "TraceDownload?agentKey=" + url_quote(agent_key),
                        body);
  });
}

Map RemoteServerRequest::end_file_download(const std::string& agent_key, const Map& download_id,
                                           const Map& object_id, const Map& progress_size, const Map& total_size,
                                           const Map& status, const Map& message, const Map& end_time) {
  return handle_exceptions_of_class_method([&] {
    Map body = object();
    body["BackupObjectFileId"] = whole_number(object_id);
    body["DownloadId"] = whole_number(download_id);
    body["Status"] = whole_number(status);
    body["EndTime"] = end_time;
    body["ProgressSize"] = whole_number(progress_size);
    body["TotalSize"] = whole_number(total_size);
    body["Message"] = text(message);
    return make_request(false, download_trace_service_url + "EndFileDownload?agentKey=" + url_quote(agent_key),
                        body);
  });
}

Map RemoteServerRequest::get_backups_for_cleanup(const std::string& agent_key, const Map& data) {
  return make_request(false, download_trace_service_url + "GetBackupsForCleanup?agentKey=" + url_quote(agent_key),
                      data);
}

}  // namespace korvex
