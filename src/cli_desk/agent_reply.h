// Reading the web service's reply envelopes in the registration commands:
// every field they read is checked, and a missing one is an error that names
// the call and the field.
#pragma once

#include <string>
#include <string_view>

#include "definitions/error.h"
#include "definitions/values.h"

namespace korvex::agent_reply {

// IsSuccess of a reply envelope. Fails when the reply has no boolean IsSuccess.
inline bool succeeded(const Map& reply, std::string_view call) {
  if (!reply.is_object() || !reply.contains("IsSuccess") || !reply["IsSuccess"].is_boolean()) {
    throw Error("the " + std::string(call) + " reply has no IsSuccess");
  }
  return reply["IsSuccess"].get<bool>();
}

// The reply's Data, null when absent.
inline const Map& data(const Map& reply) {
  static const Map none;
  return reply.is_object() && reply.contains("Data") ? reply["Data"] : none;
}

// The entry `name` of a map the service sent (`what` names it in the failure).
inline const Map& field(const Map& map, std::string_view what, const std::string& name) {
  if (!map.is_object() || !map.contains(name)) throw Error("the " + std::string(what) + " has no " + name);
  return map[name];
}

// The entry `name` of the reply's Data.
inline const Map& data_field(const Map& reply, std::string_view call, const std::string& name) {
  return field(data(reply), std::string(call) + " reply's Data", name);
}

// The reply's ErrorMessage as the console prints it.
inline std::string error_text(const Map& reply) {
  return value_text(reply.is_object() && reply.contains("ErrorMessage") ? reply["ErrorMessage"] : Map());
}

}  // namespace korvex::agent_reply
