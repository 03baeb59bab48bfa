// The handlers whose work is not built yet: each answers that it is not
// available, so the web interface does not wait for an answer in vain.
#include "cloud_order/server_message.h"

namespace korvex {

void ServerMessage::answer_not_available(const Map& message) {
  mark_message_as_read(message, failure_reply("not available yet"));
}

void ServerMessage::cancel_job(const Map& message) {
  handle_exceptions_of_class_method([&] { answer_not_available(message); });
}
void ServerMessage::cancel_download(const Map& message) {
  handle_exceptions_of_class_method([&] { answer_not_available(message); });
}
void ServerMessage::cancel_restore_backup(const Map& message) {
  handle_exceptions_of_class_method([&] { answer_not_available(message); });
}
void ServerMessage::cancel_process(const Map& message) {
  handle_exceptions_of_class_method([&] { answer_not_available(message); });
}

}  // namespace korvex
