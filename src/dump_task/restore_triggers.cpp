// Restore triggers: after a run, one RESTORE_BACKUP message per trigger asks
// another agent to restore this run's backup of a database.
#include "definitions/definitions.h"
#include "dump_task/dump_task.h"

namespace korvex {

namespace {

// A destination row in the form a server message carries.
Map destination_info(const Map& row, const Map& destination_id) {
  Map info = Map::object();
  info["DestinationType"] = whole_number(required(row, "DestinationType"));
  info["DestinationVersion"] = 2;
  info["DestinationSettings"] = required(row, "DestinationSettings");
  info["AccessInfo"] = required(row, "AccessInfo");
  info["DestinationId"] = destination_id;
  info["DestinationName"] = required(row, "DestinationName");
  return info;
}

// The service's id of a stored object as the receiving agent gets it. The
// service gives it as a number in the reply to the object's own report, and as
// text in the reply to the record upload (and the file row stores it as text):
// a whole number goes out as a JSON number either way, so that a trigger sends
// the same form whether the run was silent or not.
Map object_id_as_sent(const Map& out_id) {
  if (out_id.is_number_integer()) return out_id;
  if (out_id.is_string()) {
    const std::string& text = out_id.get_ref<const std::string&>();
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      try {
        return whole_number(text);
      } catch (const Error&) {
        // Beyond the range of a number: sent as the service gave it.
      }
    }
  }
  return out_id;
}

}  // namespace

Map BackupJob::restore_trigger_message(const JobTrigger& trigger) {
  if (!trigger.destination_id) throw Error("the trigger names no destination");
  const Map destination_id = *trigger.destination_id;
  if (!trigger.databases) throw Error("the trigger names no database");
  const std::string& source = trigger.databases->source;
  const long long destination = whole_number(destination_id);
  const std::optional<Map> row = state_store.get_destination_by_id(destination_id);
  if (!row) throw Error("there is no destination with the id " + value_text(destination_id));

  // This run's backup object of the source database at the trigger's destination.
  const RecordedObject* object = nullptr;
  for (const RecordedObject& recorded : run.objects) {
    if (recorded.object_type != whole_number(BACKUP_TYPES["FOLDER"]) && recorded.object_name == source &&
        whole_number(recorded.destination_id) == destination)
      object = &recorded;
  }
  if (!object) throw Error("this run stored no backup of " + source + " at the destination " + value_text(destination_id));
  if (!object->is_success) throw Error("the backup of " + source + " at the destination " + value_text(destination_id) + " failed");
  Map out_id = object->out_id;
  if (out_id.is_null()) {
    // A silent run's objects got their ids from the record upload.
    for (const Map& stored : state_store.get_backup_objects(held(run.backup_id, "BackupId"))) {
      if (value_text(stored.at("BackupObjectKey")) != object->backup_object_key) continue;
      for (const Map& file : state_store.get_backup_object_files(stored.at("Id"))) {
        if (out_id.is_null()) out_id = file.value("OutId", Map());
      }
    }
  }
  if (out_id.is_null() || out_id == Map("")) {
    throw Error("the backup of " + source + " at the destination " + value_text(destination_id) +
                " has no id at Korvex Cloud");
  }

  Map payload = Map::object();
  payload["BackupObjectId"] = object_id_as_sent(out_id);
  payload["ObjectName"] = trigger.databases->destination;
  payload["JobCredentialsId"] = trigger.job_credentials_id;
  payload["ArchivesPassword"] = settings.compression.password;
  payload["DisconnectApplications"] = true;
  payload["DestinationInfo"] = destination_info(*row, destination_id);

  Map message = Map::object();
  message["MessageId"] = nullptr;
  message["MessageType"] = value_text(MESSAGE_TYPES_CONSTS["RESTORE_BACKUP"]);
  message["MessageData"] = default_json_text(payload);
  message["IsToServer"] = false;
  message["IsResponseExpected"] = true;
  return message;
}

void BackupJob::run_job_triggers() {
  handle_exceptions_of_class_method([&] {
    info("try to run job triggers");
    for (const JobTrigger& trigger : settings.triggers) {
      Map message;
      try {
        message = restore_trigger_message(trigger);
      } catch (const std::exception& e) {
        const std::string text = std::string("a restore trigger was skipped: ") + e.what();
        error(text);
        catch_job_error(text);
        continue;
      }
      // The reply is not examined: a refused trigger does not fail the job.
      remote_request.send_message(text_of(settings.agent_key, "AgentKey"), message, trigger.agent_id);
    }
  });
}

}  // namespace korvex
