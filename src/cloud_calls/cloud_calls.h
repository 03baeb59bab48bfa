// The agent's client of the Korvex Cloud web API: one operation per endpoint.
//
// Every operation builds one URL (service address, endpoint, percent-encoded
// query) and, where the endpoint takes one, one JSON body with its keys in a
// fixed order, makes one HTTP exchange and returns the reply envelope: the
// service's own reply for a 2xx status, else a failure envelope
// {Data: null, IsSuccess: false, ErrorMessage: "..."} built here. Failures of
// the exchange never escape as errors; invalid arguments (a missing key, a
// value that is not a whole number, a tuple of the wrong length) raise an
// Error before anything is sent.
//
// Tuples of the operations reached through the one-shot call are JSON arrays
// whose element order the operation fixes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/logger.h"

namespace korvex {

struct TransferBody;

// The web-service root used while the installation sets no WebApiPath.
inline constexpr const char* kDefaultWebApiRoot = "https://cloud.korvex.net/";
// Time allowed to open a connection, and the upper limit of one exchange.
inline constexpr std::chrono::milliseconds kWebConnectTimeout{15000};
inline constexpr std::chrono::milliseconds kWebCallTimeLimit{300000};

class RemoteServerRequest {
 public:
  // Root from WebApiPath, else kDefaultWebApiRoot. A CA file named by the
  // installation setting WebApiCaFile replaces the system's trusted CAs.
  RemoteServerRequest();
  // The same client for an explicitly given root (joined as is).
  explicit RemoteServerRequest(const std::string& web_root);

  LoggerPtr logger;  // nullptr while the log file does not exist
  std::string listener_service_url;
  std::string agent_service_url;
  std::string backup_service_url;
  std::string client_service_url;
  std::string download_trace_service_url;
  std::string job_trace_service_url;
  std::string oauth2_service_url;
  std::string quick_listener_service_url;
  std::string receiver_service_url;
  std::string restore_trace_service_url;
  std::string sender_service_url;
  std::string logger_url;

  // GET url, or POST url with payload as JSON body (null: an empty body).
  Map make_request(bool is_get_request, const std::string& url, const Map& payload = nullptr);
  // True when the last reply is the web service's own (a decoded 2xx reply),
  // false when it is a failure envelope built here (no connection, time-out,
  // a status outside 2xx, a reply that does not decode) or nothing was sent.
  // The envelope's keys are the same either way; this tells them apart.
  bool last_reply_from_service() const { return last_reply_from_service_; }
  // The same with the POST body given as is (JSON text or a descriptor).
  Map make_request_from(bool is_get_request, const std::string& url, const TransferBody& body);

  // Listener / QuickListener / Receiver / Sender / Logging.
  // params: [agent_key, agent_id, has_messages, date_time, check_interval, check_duration]
  Map confirm_agent_messages(const Map& params);
  Map quick_listener_check(const std::string& agent_key);
  Map get_simple_receiver(const std::string& agent_key);
  // message: MessageId, MessageType, MessageData [, IsToServer, IsResponseExpected]
  Map send_message(const std::string& agent_key, const Map& message, const Map& receiver_id = nullptr);
  Map send_messages(const std::string& agent_key);
  Map cancel_message(const std::string& agent_key, const Map& message_id);
  Map upload_log_chunk(const std::string& agent_key, const std::string& file_id, const std::string& file_name,
                       const std::vector<std::string>& file_content);
  // UploadLogChunk with the lines of the text file at log_path, streamed: the
  // body is written to an unnamed private file beside the log as the log is
  // read and sent from it, so memory stays flat whatever the log's size.
  // Lines end in "\n" ("\r\n" and a lone "\r" end a line too); bytes that
  // are not UTF-8 travel as U+FFFD. Fails, sending nothing, when the log
  // cannot be opened or read ("can't open '<path>': <reason>") or the body
  // cannot be written.
  Map upload_log_file(const std::string& agent_key, const std::string& file_id, const std::string& file_name,
                      const std::string& log_path);

  // AccountContent / ClientContent / OAuth2.
  // agent_settings: major_version, minor_version, patch_version, utils_path
  Map register_agent(const std::string& secret_key, const std::string& agent_name, const Map& agent_settings);
  Map update_agent_settings(const std::string& agent_key, const Map& agent_id, const std::string& agent_name);
  Map get_agent_status(const std::string& agent_key);
  Map get_ex(const std::string& secret_key, const std::string& agent_key);
  // agent: AgentKey, MajorVersion, MinorVersion, PatchVersion
  Map update_agent(const Map& agent, const Map& utils_path);
  // The deactivation sends "False"; registration may re-activate with true.
  Map set_agent_activity(const std::string& agent_key, bool is_active = false);
  Map update_agent_connection(const std::string& agent_key);
  Map check_update_status(const std::string& agent_key, const Map& mode);
  Map save_job_credentials(const std::string& agent_key, const Map& server_type, const Map& name,
                           const Map& version, const Map& job_credential_id = nullptr);
  Map delete_job_credentials(const std::string& agent_key, const Map& connection_id);
  Map get_token_info(const std::string& agent_key, const Map& destination_id);

  // JobTrace.
  // params: [message_id, agent_key, job_id, backup_type, backup_key, job_credentials_id]
  Map trace_begin_job(const Map& params);
  Map trace_end_job(const Map& params);  // JobParams
  // settings: [JobParams, destination_id, destination_path]; one file entry,
  // or one per name of JobParams ObjectFileNames when it lists several.
  Map trace_backup_object(const Map& settings);
  Map trace_backup_object_result(const Map& params);  // JobParams
  Map trace_backup_log(const Map& params);            // JobParams
  Map trace_backup_logs(const std::string& agent_key);
  Map get_backup_items(const std::string& agent_key);
  Map get_backup_item(const std::string& agent_key);
  // params: [agent_key, body]
  Map append_log_records(const Map& params);
  // params: [agent_key, xml_string]
  Map upload_job_backup_x(const Map& params);
  Map validate_emails(const std::string& agent_key);

  // BackupLog / RestoreTrace / DownloadTrace.
  Map get_backups_for_restore(const std::string& agent_key, const Map& backup_object_id,
                              const Map& destination_id);
  Map get_backup_object_info(const std::string& agent_key, const Map& backup_object_id);
  Map trace_begin_restore(const std::string& agent_key, const Map& message_id, const Map& object_id,
                          const Map& object_name, const Map& restore_status, const Map& message);
  Map trace_restore(const std::string& agent_key, const Map& restore_id, const Map& object_id,
                    const Map& restore_status, const Map& download_status, const Map& message,
                    const Map& download_message, const Map& date_time);
  Map trace_end_restore(const std::string& agent_key, const Map& restore_id, const Map& object_id,
                        const Map& restore_status, const Map& download_status, const Map& message,
                        const Map& download_message);
  Map begin_download(const std::string& agent_key, const Map& message_id, const Map& object_id,
                     const Map& work_dir, const Map& size, const Map& start_time);
  Map end_download(const std::string& agent_key, const Map& download_id, const Map& object_id, const Map& status,
                   const Map& progress_size, const Map& total_size, const Map& end_time);
  Map begin_file_download(const std::string& agent_key, const Map& download_id, const Map& object_id,
                          const Map& total_size, const Map& start_time);
  Map trace_download(const std::string& agent_key, const Map& download_id, const Map& object_id,
                     const Map& object_file_id, const Map& total_size, const Map& progress_size);
  Map end_file_download(const std::string& agent_key, const Map& download_id, const Map& object_id,
                        const Map& progress_size, const Map& total_size, const Map& status, const Map& message,
                        const Map& end_time);
  Map get_backups_for_cleanup(const std::string& agent_key, const Map& data);

 private:
  void set_root(const std::string& web_root);
  // The one HTTP exchange; the body is made inside it, so a body that cannot
  // be made is a failure envelope like any other. With mark_unreadable, a
  // string that is not valid text and a value nested too deep become
  // unreadable values (JsonReading) instead of failing the whole reply, so one
  // bad message of a batch loses only itself.
  Map exchange(bool is_get_request, const std::string& url, const std::function<TransferBody()>& make_body,
               bool mark_unreadable = false);
  std::string ca_file_;
  bool allow_http_ = false;
  bool last_reply_from_service_ = false;
};

// A query value percent-encoded: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string url_quote(const std::string& value);
// The web-service time stamp "/Date(<ms since the epoch>)/" of now.
std::string web_time_stamp();

}  // namespace korvex
