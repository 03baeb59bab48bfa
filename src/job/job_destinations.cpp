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
    for (const Map& record : state_store.get_job_destinations(settings.job_id)) {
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
    settings.triggers.clear();
    params["JobTriggers"] = Map::array();
    for (const Map& row : state_store.get_triggers_by_job_id(job_id)) {
      ReceivedXml document(text_of(required(row, "TriggerSettings"), "TriggerSettings"), "trigger");
      const pugi::xml_node root = document.root();
      JobTrigger trigger;
      for (pugi::xml_node child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        if (is_plain_element(child, "DestitnationId")) {
          std::string text = leading_text(child);
          trigger.destination_id = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
        } else if (is_plain_element(child, "Databases")) {
          // Only the last pair counts.
          for (const pugi::xml_node& database : plain_children(child, "Database")) {
            trigger.databases = JobTrigger::DatabasePair{document.required_attribute(database, "SourceDatabase"),
                                                         document.required_attribute(database, "DestinationDatabase")};
          }
        } else if (is_plain_element(child, "BackupTypes")) {
          for (const pugi::xml_node& type : plain_children(child, "BackupType")) {
            trigger.backup_types.push_back(document.required_attribute(type, "BackupType"));
          }
        }
      }
      trigger.trigger_id = required(row, "TriggerId");
      trigger.job_id = required(row, "JobId");
      trigger.trigger_type_id = required(row, "TriggerTypeId");
      trigger.agent_id = document.required_attribute(root, "AgentId");
      trigger.job_credentials_id = document.required_attribute(root, "JobCredentialsId");
      trigger.wait_for_complete = document.required_attribute(root, "WaitForComplete");
      // One trigger at a time: a faulty one leaves the sound ones before it.
      params["JobTriggers"].push_back(trigger.map_form());
      settings.triggers.push_back(std::move(trigger));
    }
  });
}

}  // namespace korvex
