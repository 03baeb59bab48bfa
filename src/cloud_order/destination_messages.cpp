// The destination messages: storing the destinations Korvex Cloud sends (also
// for save_job), the job's links to them, and the destination test.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "destinations/destination/destination.h"
#include "destinations/destination/xml_element.h"
#include "helper/cipher.h"

namespace korvex {

namespace {

bool has_dynamic_token(long long type) {
  for (const Map& code : DESTINATIONS_WITH_DYNAMIC_ACCESS_TOKEN.all()) {
    if (code == type) return true;
  }
  return false;
}

}  // namespace

ReceivedDestinations ServerMessage::read_destinations(const Map& message) {
  return handle_exceptions_of_class_method([&] {
    info("try to save a destination");
    const Map& list = required(message, "Destinations");
    if (!list.is_array()) throw Error("Destinations is not a list");
    std::optional<Map> agent;
    bool agent_read = false;
    ReceivedDestinations received;
    info("loop through destinations");
    for (const Map& entry : list) {
      if (!entry.is_object()) throw Error("a destination entry is not a map");
      ReceivedDestination d;
      d.destination_id = whole_member(entry, "DestinationId");
      received.ids.push_back(d.destination_id);
      d.name = member_or_null(entry, "DestinationName");
      d.type = whole_member(entry, "DestinationType");
      d.settings = member_or_null(entry, "DestinationSettings");
      d.access_info = text_of(required(entry, "AccessInfo"), "AccessInfo");
      const XmlElement access =
          XmlElement::parse(d.access_info, "AccessInfo of destination " + std::to_string(d.destination_id));
      info("try to get an access token");
      // The last TokenInfo child of the root decides; no AccessToken, or an
      // empty one, is no token.
      std::optional<std::string> token;
      for (const XmlElement& child : access.children()) {
        if (child.tag() != "TokenInfo") continue;
        info("save an access token");
        token = child.attribute("AccessToken");
      }
      if (token && token->empty()) token.reset();
      if (!token && has_dynamic_token(d.type)) {
        info("an access token is empty, request it from a remote server");
        if (!agent_read) {
          agent = state_store.get_current_agent();
          agent_read = true;
        }
        if (!agent) throw Error("no agent is registered, so no access token can be requested");
        const Map reply = remote_request.get_token_info(value_text(required(*agent, "AgentKey")),
                                                        Map(d.destination_id));
        if (reply.is_object() && truth(reply.value("IsSuccess", Map(false)))) {
          d.token_info = reply.value("Data", Map(nullptr)).dump();
        } else {
          warning("the access token of destination " + std::to_string(d.destination_id) +
                  " was not received - " + value_text(reply.value("ErrorMessage", Map(nullptr))));
        }
      }
      received.entries.push_back(std::move(d));
    }
    return received;
  });
}

void ServerMessage::store_destinations(const ReceivedDestinations& destinations, const Map& job_id) {
  handle_exceptions_of_class_method([&] {
    state_store.run_in_transaction([&] {
      for (const ReceivedDestination& d : destinations.entries) {
        info("add a destination");
        state_store.add_destination(d.destination_id, d.name, d.type, d.settings, d.access_info);
        if (d.token_info) {
          info("update an access token in a local database");
          state_store.update_destination_access_token_info(encrypt_password(Map(*d.token_info)), d.destination_id);
        }
      }
      Map ids = Map::array();
      for (long long id : destinations.ids) ids.push_back(id);
      delete_absent_destinations(ids, job_id);
    });
  });
}

void ServerMessage::delete_absent_destinations(const Map& destinations_from_server, const Map& job_id) {
  handle_exceptions_of_class_method([&] {
    if (!destinations_from_server.is_array()) throw Error("the destination ids are not a list");
    std::vector<long long> listed;
    for (const Map& id : destinations_from_server) listed.push_back(whole_number(id, Fraction::refuse));
    for (long long stored : state_store.get_destinations_id(job_id)) {
      if (std::find(listed.begin(), listed.end(), stored) == listed.end()) {
        state_store.delete_job_destination(job_id, stored);
      }
    }
  });
}

void ServerMessage::save_job_destination(const Map& job_destinations, const Map& job_id) {
  handle_exceptions_of_class_method([&] {
    info("try to dave a job destination");
    if (!job_destinations.is_array()) throw Error("JobDestinations is not a list");
    for (const Map& entry : job_destinations) {
      if (!entry.is_object()) throw Error("a job destination entry is not a map");
      info("add a job destination");
      const long long destination_id = whole_member(entry, "DestinationId");
      // Without Ord the link takes the column's default order.
      const long long order = entry.contains("Ord") && !entry["Ord"].is_null() ? whole_member(entry, "Ord") : 0;
      state_store.add_job_destination(job_id, destination_id, member_or_null(entry, "Configuration"), order);
    }
  });
}

void ServerMessage::save_destination(const Map& message) {
  handle_exceptions_of_class_method([&] {
    Map outcome = success_reply();
    try {
      const Map& job_id = required(message, "JobId");
      // Tokens are fetched first; then every entry and deletion, or none, is stored.
      const ReceivedDestinations received = read_destinations(message);
      store_destinations(received, job_id);
    } catch (const std::exception& e) {
      outcome = failure_reply(e.what());
    }
    mark_message_as_read(message, outcome);
  });
}

void ServerMessage::test_destination(const Map& message) {
  Map outcome = success_reply();
  try {
    Destination destination;
    info("run a destination test");
    destination.test_destination(message);
  } catch (const std::exception& e) {
    outcome = failure_reply(e.what());
  }
  info("a destination test " +
       (outcome["IsSuccess"].get<bool>() ? std::string("success") : "failed: " + outcome["Message"].get<std::string>()));
  mark_message_as_read(message, outcome);
}

}  // namespace korvex
