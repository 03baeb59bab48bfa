// A job's schedule rows, read from the schedule text of a SAVE_JOB message.
#include "cloud_order/job_schedule.h"

#include <ctime>
#include <string>

#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/dynamic_settings.h"
#include "helper/received_xml.h"
#include "helper/times.h"

namespace korvex {

long long next_schedule_start(long long start_ms, long long interval_minutes, long long now_ms) {
  if (interval_minutes <= 0) {
    throw Error("a schedule interval must be above 0 minutes, not " + std::to_string(interval_minutes));
  }
  long long step = 0;
  if (__builtin_mul_overflow(interval_minutes, 60000LL, &step)) throw Error("the schedule interval is too large");
  if (start_ms > now_ms) return start_ms;
  // now - start can pass the range of long long; in unsigned arithmetic it is
  // exact, since now >= start.
  const auto distance = static_cast<unsigned long long>(now_ms) - static_cast<unsigned long long>(start_ms);
  const auto unsigned_step = static_cast<unsigned long long>(step);
  // Whole steps already passed, plus one: the first point strictly after now,
  // at most one step after it.
  const unsigned long long passed = distance / unsigned_step + 1;
  unsigned long long offset = 0;
  long long next = 0;
  if (__builtin_mul_overflow(passed, unsigned_step, &offset) ||
      __builtin_add_overflow(now_ms, static_cast<long long>(offset - distance), &next)) {
    throw Error("the next start of the schedule is out of range");
  }
  return next;
}

void ServerMessage::handle_job_schedule(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to save job schedules");
    const Map& job_id = required(message, "JobId");
    if (!truth(required(message, "IsScheduled"))) {
      info("delete a job schedule locally");
      state_store.remove_job_schedule(job_id);
      return;
    }
    info("try to handle a job schedule");
    const ReceivedXml schedule(text_of(required(message, "ScheduleInfo"), "ScheduleInfo"), "schedule");
    const Map settings = parse_job_schedule_settings(schedule.root());
    // The schedule as saved now is the whole schedule: a kind no longer
    // enabled stops firing.
    state_store.remove_job_schedule(job_id);
    for (const Map& entry : settings["schedules"]) {
      const long long start = get_job_schedule_start_date(settings["start_at"], entry["interval"]);
      state_store.save_job_schedule(start, entry["interval"], entry["type"], job_id, settings["business_days"],
                                 settings["begin_at"], settings["end_at"]);
    }
  });
}

Map ServerMessage::parse_job_schedule_settings(const pugi::xml_node& schedule_settings) {
  return handle_exceptions_of_class_method([&] {
    info("try to parse a job schedule settings");
    Map schedules = Map::array();
    Map begin_at = nullptr;
    Map end_at = nullptr;
    std::string business_days;
    const auto attribute = [](pugi::xml_node element, const char* name) -> std::string {
      const pugi::xml_attribute found = element.attribute(name);
      if (!found) {
        throw Error("schedule: the element " + std::string(element.name()) + " has no attribute " + name);
      }
      return found.value();
    };
    const auto add_kind = [&](pugi::xml_node kind, const char* type_name, const char* log_line) {
      const pugi::xml_attribute enabled = kind.attribute("Enabled");
      if (!enabled || !is_text_true(Map(enabled.value()))) return;
      if (log_line) info(log_line);
      const std::string text = attribute(kind, "Interval");
      long long minutes = 0;
      try {
        minutes = whole_number(text);
      } catch (const std::exception&) {
        minutes = 0;
      }
      if (minutes <= 0) {
        throw Error(std::string(kind.name()) + ": the interval must be a whole number of minutes above 0, not '" +
                    text + "'");
      }
      schedules.push_back(Map{{"type", BACKUP_TYPES[type_name]}, {"interval", minutes}});
    };
    for (pugi::xml_node child = schedule_settings.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      if (is_plain_element(child, "BusinessDays")) {
        info("get business days, days when job should be run");
        std::string days;
        for (pugi::xml_node day : plain_children(child, "BusinessDay")) {
          if (!days.empty()) days += ",";
          days += attribute(day, "DayOfWeek");
        }
        business_days = days;
      } else if (is_plain_element(child, "DailyBulinessTime")) {
        for (pugi::xml_node window : plain_children(child, "Interval")) {
          begin_at = attribute(window, "BeginAt");
          end_at = attribute(window, "EndAt");
        }
      } else if (is_plain_element(child, "FullBackup")) {
        add_kind(child, "FULL", "add a full backup to a schedule");
      } else if (is_plain_element(child, "DiffBackup")) {
        add_kind(child, "DIFFERENTIAL", "add a diff backup to a schedule");
      } else if (is_plain_element(child, "LogTranBackup")) {
        add_kind(child, "TRANSACTION_LOG", nullptr);
      }
    }
    const long long start_at = get_time_in_milliseconds(attribute(schedule_settings, "StartAt"));
    return Map{{"schedules", schedules},
               {"begin_at", begin_at},
               {"end_at", end_at},
               {"business_days", business_days},
               {"start_at", start_at}};
  });
}

long long ServerMessage::get_job_schedule_start_date(const Map& start_at, const Map& interval) {
  return handle_exceptions_of_class_method([&] {
    const long long now_ms = static_cast<long long>(std::time(nullptr)) * 1000;
    return next_schedule_start(whole_number(start_at), whole_number(interval), now_ms);
  });
}

}  // namespace korvex
