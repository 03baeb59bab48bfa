// ServerMessage's members, the dispatch table and the answer to Korvex Cloud.
#include "cloud_order/server_message.h"

#include <map>
#include <string>

#include "definitions/definitions.h"
#include "definitions/error.h"

namespace korvex {

Map success_reply() { return Map{{"IsSuccess", true}, {"Message", ""}, {"Error", nullptr}}; }

Map failure_reply(const std::string& text) { return Map{{"IsSuccess", false}, {"Message", text}, {"Error", text}}; }

ServerMessage::ServerMessage() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

bool ServerMessage::is_active_agent(const Map& agent) {
  const Map& active = required(agent, "IsActive");
  if (active.is_boolean()) return active.get<bool>();
  return active.is_number() && active == 1;
}

void ServerMessage::info(const std::string& text, std::source_location loc) {
  if (logger) logger->info(text, loc);
}

void ServerMessage::warning(const std::string& text, std::source_location loc) {
  if (logger) logger->warning(text, loc);
}

void ServerMessage::error(const std::string& text, std::source_location loc) {
  if (logger) logger->error(text, loc);
}

ServerMessage::Handler ServerMessage::get_message_handler_by_message_type(long long message_type) {
  return handle_exceptions_of_class_method([&]() -> Handler {
    const auto code = [](const char* name) { return whole_number(MESSAGE_TYPES_CONSTS[name]); };
    const std::map<long long, Handler> table = {
        {code("SAVE_JOB"), &ServerMessage::save_job},
        {code("DELETE_JOB"), &ServerMessage::delete_job},
        {code("RUN_JOB"), &ServerMessage::run_job},
        {code("CANCEL_JOB"), &ServerMessage::cancel_job},
        {code("SAVE_DESTINATION"), &ServerMessage::save_destination},
        {code("TEST_DESTINATION"), &ServerMessage::test_destination},
        {code("CHECK_TEMP_FOLDER"), &ServerMessage::check_temp_folder},
        {code("REQUEST_ENVIRONMENT"), &ServerMessage::save_job_credential},
        {code("UPGRADE_APP"), &ServerMessage::upgrade_app},
        {code("UPDATE_PROFILE"), &ServerMessage::update_user_profile},
        {code("DOWNLOAD_BACKUP"), &ServerMessage::download_backup},
        {code("CANCEL_DOWNLOAD"), &ServerMessage::cancel_download},
        {code("DOWNLOAD_FOLDER_BACKUP"), &ServerMessage::download_folder_backup},
        {code("RESTORE_BACKUP"), &ServerMessage::restore_backup},
        {code("CANCEL_RESTORE_BACKUP"), &ServerMessage::cancel_restore_backup},
        {code("CANCEL_PROCESS"), &ServerMessage::cancel_process},
        {code("ACTIVATE_LOGGING"), &ServerMessage::activate_logging},
        {code("DEACTIVATE_LOGGING"), &ServerMessage::deactivate_logging},
        {code("UPLOAD_LOGS"), &ServerMessage::upload_logs},
        {code("AGENT_CONFIGURATION_CHANGED"), &ServerMessage::update_agent_configuration},
    };
    const auto found = table.find(message_type);
    if (found != table.end()) return found->second;
    info("there is NO a message handler according to a message type");
    return nullptr;
  });
}

void ServerMessage::mark_message_as_read(const Map& message, const Map& data) {
  handle_exceptions_of_class_method([&] {
    info("try to mark a message as read");
    const std::optional<Map> agent = state_store.get_current_agent();
    if (!agent || !is_active_agent(*agent)) {
      info("an agent is not exists or it is not active");
      return;
    }
    info("send a request to a remote server to mark a message as processed");
    const Map& reply_data = data.is_null() ? required(message, "Data") : data;
    const std::string agent_key = text_of(required(*agent, "AgentKey"), "AgentKey");
    Map reply = Map::object();
    reply["MessageId"] = whole_number(required(message, "MessageId"));
    reply["MessageType"] = required(message, "MessageType");
    reply["MessageData"] = reply_data == "" ? std::string() : default_json_text(reply_data);
    reply["CreatedDateUtc"] = required(message, "CreatedDateUtc");
    remote_request.send_message(agent_key, reply);
    ++replies_sent_;
  });
}

}  // namespace korvex
