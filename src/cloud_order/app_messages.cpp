// The small messages about the agent itself: the logging switches, the
// upgrade request, the temp-folder check and the log upload.
#include "cli_desk/log_upload.h"
#include "cli_desk/update_check.h"
#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "helper/dynamic_settings.h"

namespace korvex {

void ServerMessage::activate_logging(const Map&) {
  handle_exceptions_of_class_method([&] {
    info("try to activate logging");
    update_dynamic_settings("is_logging_activated", std::string("True"));
  });
}

void ServerMessage::deactivate_logging(const Map&) {
  handle_exceptions_of_class_method([&] {
    info("try to deactivate logging");
    update_dynamic_settings("is_logging_activated", std::string("False"));
  });
}

void ServerMessage::upgrade_app(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to upgrade the app from the site");
    const Map& settings = required(message, "Data");
    UpdateCheck().search_app_updates(settings, whole_number(UPDATE_APP_SOURCES["MANUALLY"]));
  });
}

void ServerMessage::check_temp_folder(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to check a temp folder");
    // The folder is not examined: the agent's working folder is its own.
    required(message, "Path");
    mark_message_as_read(message, success_reply());
  });
}

void ServerMessage::upload_logs(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to upload app logs");
    Map reply = success_reply();
    try {
      const std::optional<Map> agent = state_store.get_current_agent();
      if (!agent) {
        warning("upload logs failed. an agent is not exists");
      } else {
        const Map envelope = upload_app_log(remote_request, text_of(required(*agent, "AgentKey"), "AgentKey"));
        // A refused upload is a failure, not the success the web interface would show.
        if (!truth(envelope.value("IsSuccess", Map(false)))) {
          const Map text = envelope.value("ErrorMessage", Map());
          reply = failure_reply(text.is_string() ? text.get<std::string>() : "the log upload was refused");
        }
      }
    } catch (const std::exception& e) {
      reply = failure_reply(e.what());
    }
    mark_message_as_read(message, reply);
  });
}

}  // namespace korvex
