// Fresh access tokens of the drives whose tokens the web service keeps.
#include "cloud_calls/cloud_calls.h"
#include "destinations/destination/destination.h"
#include "helper/cipher.h"

namespace korvex {

Map Destination::get_fresh_destination_access_token(const Map& destination_id) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a fresh destination access token");
    RemoteServerRequest client;
    std::optional<Map> agent = state_store.get_current_agent();
    if (!agent) throw Error("no agent is registered, so no access token can be requested");
    return client.get_token_info(value_text(agent->value("AgentKey", Map(nullptr))), destination_id);
  });
}

std::optional<std::string> Destination::get_current_destination_access_token(const Map& destination_id) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    info("try to get a current destination token");
    const Map envelope = get_fresh_destination_access_token(destination_id);
    if (!envelope.is_object() || !envelope.contains("IsSuccess") || !truth(envelope["IsSuccess"])) {
      return std::nullopt;
    }
    const Map data = member_or_null(envelope, "Data");
    // Stored before the token is read, so a reply without one is still recorded.
    state_store.update_destination_access_token_info(encrypt_password(Map(data.dump())), destination_id);
    if (!data.is_object() || !data.contains("AccessToken")) {
      throw Error("the token information of destination " + value_text(destination_id) + " holds no AccessToken");
    }
    return text_of(data["AccessToken"], "AccessToken");
  });
}

}  // namespace korvex
