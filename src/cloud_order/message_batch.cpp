// A batch of messages and the once-only handling of each message.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "definitions/json_reading.h"

namespace korvex {

namespace {

// A scalar value for the log; lists and maps (which could carry a payload)
// only by their kind.
std::string label(const Map& value) {
  if (is_unreadable(value)) return "an unreadable value";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "a map";
  std::string text = value_text(value);
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  return text;
}

// Sort keys compare only with keys of their own kind: text with text,
// numbers with numbers.
enum class KeyKind { text, number, other };

KeyKind kind_of(const Map& key) {
  if (key.is_string()) return KeyKind::text;
  if (key.is_number()) return KeyKind::number;
  return KeyKind::other;
}

// Why a message cannot be taken up ("" when it can): it lacks a member the
// batch reads, one of them cannot be read, or its sort key is not of the
// batch's kind.
std::string unusable_reason(const Map& message, KeyKind batch_kind) {
  if (!message.is_object()) return "it is not a map";
  for (const char* key : {"MessageId", "MessageType", "CreatedDateUtc"}) {
    if (!message.contains(key)) return std::string("it lacks ") + key;
    if (holds_unreadable(message[key])) return std::string("its ") + key + " cannot be read";
  }
  if (kind_of(message["CreatedDateUtc"]) != batch_kind) return "its CreatedDateUtc does not compare with the others";
  return "";
}

// The kind of sort key most messages of the batch carry (text on a tie), so
// that one odd message is set aside alone, wherever it stands.
KeyKind batch_key_kind(const Map& list) {
  std::size_t texts = 0;
  std::size_t numbers = 0;
  for (const Map& message : list) {
    if (!message.is_object() || !message.contains("CreatedDateUtc")) continue;
    const KeyKind kind = kind_of(message["CreatedDateUtc"]);
    if (kind == KeyKind::text) ++texts;
    if (kind == KeyKind::number) ++numbers;
  }
  return numbers > texts ? KeyKind::number : KeyKind::text;
}

// A type with a fraction (1.5) names no handler: it is an unknown type.
bool has_fraction(const Map& type) {
  return type.is_number_float() && std::trunc(type.get<double>()) != type.get<double>();
}

// The types whose messages no one answers, and CHECK_TEMP_FOLDER, whose one
// failure (a payload without Path) leaves its message unanswered.
bool is_never_answered(long long type) {
  for (const char* name : {"UPGRADE_APP", "ACTIVATE_LOGGING", "DEACTIVATE_LOGGING", "CHECK_TEMP_FOLDER"}) {
    if (whole_number(MESSAGE_TYPES_CONSTS[name]) == type) return true;
  }
  return false;
}

// A message type as received is synchronous only as one of the integers.
bool is_synchronous(const Map& type) {
  return type.is_number_integer() && SYNCHRONOUS_MESSAGE_TYPES.contains(type.get<long long>());
}

}  // namespace

void ServerMessage::handle_cloud_orders(const Map& messages) {
  handle_exceptions_of_class_method([&] {
    const Map& list = required(required(messages, "Data"), "Messages");
    if (!list.is_array()) throw Error("the fetched messages are not a list");
    std::vector<const Map*> batch;
    const KeyKind batch_kind = batch_key_kind(list);
    for (const Map& message : list) {
      const std::string reason = unusable_reason(message, batch_kind);
      if (reason.empty()) {
        batch.push_back(&message);
        continue;
      }
      const bool is_map = message.is_object();
      warning("a message is set aside: " + reason + ". MessageId " +
              (is_map && message.contains("MessageId") ? label(message["MessageId"]) : "none") +
              ", a message type " +
              (is_map && message.contains("MessageType") ? label(message["MessageType"]) : "none"));
    }
    std::stable_sort(batch.begin(), batch.end(), [](const Map* a, const Map* b) {
      return (*a)["CreatedDateUtc"] < (*b)["CreatedDateUtc"];
    });

    std::vector<ChildProcess> children;
    for (const Map* message : batch) {
      if (is_synchronous((*message)["MessageType"])) {
        handle_message(*message);
      } else {
        SubprocessOptions options;
        options.new_process_group = true;  // a cancellation ends this message's work alone
        ChildProcess child = run_subprocess([this, message] { handle_message(*message); }, options);
        child.join(0.0);
        children.push_back(child);
      }
      std::erase_if(children, [](ChildProcess& child) { return child.join(0.0); });
    }
    // The batch process waits for the remaining children before it ends.
  });
}

void ServerMessage::handle_message(const Map& message) {
  bool claimed = false;
  const long long replies_before = replies_sent_;
  try {
    const Map& type = required(message, "MessageType");
    info("try to handle a message. a message type " + label(type));
    const Map& id = required(message, "MessageId");
    if (state_store.does_message_exists(id)) return;
    // The claim is atomic: of processes that take the same message up at once,
    // only the one whose row went in handles it.
    // A batch handles its synchronous messages itself: a cancellation must
    // never take the batch for a RUN_JOB's job, whose own process names itself.
    if (!state_store.add_process(id, static_cast<long long>(::getpid()), type, !is_synchronous(type))) return;
    claimed = true;
    if (holds_unreadable(message)) {
      throw Error("message " + label(id) +
                  " cannot be read: it holds text that is not valid UTF-8 or a value nested deeper than " +
                  std::to_string(kJsonDepthLimit) + " levels");
    }
    const Handler handler = has_fraction(type) ? nullptr : get_message_handler_by_message_type(whole_number(type));
    if (!handler) {
      warning("message does not have a handler. a message type: " + label(type));
      mark_message_as_read(message);
      return;
    }
    info("parse a message info from a string to json object");
    const std::string what = "the data of message " + label(id) + " (a message type " + label(type) + ")";
    const Map& data_text = required(message, "Data");
    if (!data_text.is_string()) throw Error(what + " is not a text");
    const Map data = parse_json(data_text.get_ref<const std::string&>(), what);
    if (!data.is_object()) throw Error(what + " is not a JSON object");
    Map params = Map::object();
    params["MessageId"] = id;
    for (auto it = data.begin(); it != data.end(); ++it) params[it.key()] = it.value();
    // Every answer needs these two; the payload does not always carry them.
    for (const char* key : {"MessageType", "CreatedDateUtc"}) {
      if (!params.contains(key)) params[key] = required(message, key);
    }
    info("invoke a message handler");
    (this->*handler)(params);
  } catch (const std::exception& e) {
    error(e.what());
    if (!claimed || replies_sent_ != replies_before) return;
    try {
      // Only a message with a whole-number id and type can be answered at all.
      whole_number(message["MessageId"]);
      if (is_never_answered(whole_number(message["MessageType"]))) return;
      mark_message_as_read(Map{{"MessageId", message["MessageId"]},
                               {"MessageType", message["MessageType"]},
                               {"CreatedDateUtc", message.value("CreatedDateUtc", Map(nullptr))}},
                           failure_reply(e.what()));
    } catch (const std::exception&) {
      // Logged where it arose; the next message goes on.
    }
  }
}

}  // namespace korvex
