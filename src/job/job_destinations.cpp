// The job's destination objects and its restore triggers.
#include "destinations/destination/destination.h"
#include "helper/received_xml.h"
#include "job/job.h"

namespace korvex {

void Job::set_destination_settings() {
  handle_exceptions_of_class_method([&] {
    info("try to set destination settings");
    Destination factory;
    std::vector<DestinationSlot> slots;
    for (const Map& record : state_store.get_job_destinations(required(params, "JobId"))) {
      const Map destination_type = required(record, "DestinationType");
      DestinationClass make = factory.get_destination_class(destination_type);
      DestinationParams settings = factory.get_destination_settings(record);
      if (!make) throw Error("there is no destination class for the type " + value_text(destination_type));
      DestinationPtr driver = make(settings);
      slots.push_back(DestinationSlot{required(record, "DestinationId"), std::move(settings), std::move(driver)});
    }
    // All destinations or none.
    destinations = std::move(slots);
  });
}

void Job::set_job_triggers(const Map& job_id) {
  handle_exceptions_of_class_method([&] {
    info("try to set job triggers info");
    params["JobTriggers"] = Map::array();
    for (const Map& row : state_store.get_triggers_by_job_id(job_id)) {
      ReceivedXml document(text_of(required(row, "TriggerSettings"), "TriggerSettings"), "trigger");
      const pugi::xml_node root = document.root();
      Map destination_id = nullptr;
      Map databases = Map::array();
      Map backup_types = Map::array();
      for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        if (is_plain_element(child, "DestitnationId")) {
          std::string text = leading_text(child);
          destination_id = text.empty() ? Map() : Map(std::move(text));
        } else if (is_plain_element(child, "Databases")) {
          // Only the last pair counts.
          for (const pugi::xml_node& database : plain_children(child, "Database")) {
            Map pair = Map::object();
            pair["SourceDb"] = document.required_attribute(database, "SourceDatabase");
            pair["DestinationDb"] = document.required_attribute(database, "DestinationDatabase");
            databases = std::move(pair);
          }
        } else if (is_plain_element(child, "BackupTypes")) {
          for (const pugi::xml_node& type : plain_children(child, "BackupType")) {
            Map entry = Map::object();
            entry["BackupType"] = document.required_attribute(type, "BackupType");
            backup_types.push_back(std::move(entry));
          }
        }
      }
      Map trigger = Map::object();
      trigger["DestinationId"] = std::move(destination_id);
      trigger["Databases"] = std::move(databases);
      trigger["BackupTypes"] = std::move(backup_types);
      trigger["TriggerId"] = required(row, "TriggerId");
      trigger["JobId"] = required(row, "JobId");
      trigger["TriggerTypeId"] = required(row, "TriggerTypeId");
      trigger["AgentId"] = document.required_attribute(root, "AgentId");
      trigger["JobCredentialsId"] = document.required_attribute(root, "JobCredentialsId");
      trigger["WaitForComplete"] = document.required_attribute(root, "WaitForComplete");
      params["JobTriggers"].push_back(std::move(trigger));
    }
  });
}

}  // namespace korvex
