// Jobs, their triggers and their schedule rows.
#include "state_store/internal.h"
#include "state_store/local_db.h"

namespace korvex {

using namespace state_store_detail;

namespace {

std::optional<std::vector<Map>> none_if_empty(std::vector<Map> rows) {
  if (rows.empty()) return std::nullopt;
  return rows;
}

}  // namespace

bool LocalDB::is_job_exist(const Map& job_id) {
  return handle_exceptions_of_class_method(
      [&] { return !_fetchall("SELECT * FROM Job WHERE JobId = ?", Map::array({job_id})).empty(); });
}

void LocalDB::add_job(const Map& message) {
  handle_exceptions_of_class_method([&] {
    const Map job_id = required(message, "JobId");
    const Map job_info = seal_secret(member_or_null(message, "JobInfo"), "JobInfo");
    // One statement, so processes saving the same job at once never collide.
    _execute(
        "INSERT INTO Job (JobName, JobInfo, JobVersion, IsScheduled, ScheduleInfo, JobCredentialsId, CreatedAt, "
        "MessageId, JobId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (JobId) DO UPDATE SET "
        "JobName = excluded.JobName, JobInfo = excluded.JobInfo, JobVersion = excluded.JobVersion, "
        "IsScheduled = excluded.IsScheduled, ScheduleInfo = excluded.ScheduleInfo, "
        "JobCredentialsId = excluded.JobCredentialsId, CreatedAt = excluded.CreatedAt, MessageId = excluded.MessageId",
        Map::array({member_or_null(message, "JobName"), job_info, member_or_null(message, "JobVersion"),
                    message.contains("IsScheduled") ? message["IsScheduled"] : Map(false),
                    member_or_null(message, "ScheduleInfo"), member_or_null(message, "JobCredentialsId"),
                    now_datetime_text(), member_or_null(message, "MessageId"), job_id}));
  });
}

std::optional<Map> LocalDB::get_job_by_id(const Map& job_id) {
  return handle_exceptions_of_class_method(
      [&] { return open_secrets(first_row("SELECT * FROM Job WHERE JobId = ?", Map::array({job_id}))); });
}

std::optional<std::vector<Map>> LocalDB::get_jobs_by_credentials_id(const Map& job_cred_id) {
  return handle_exceptions_of_class_method([&] {
    return none_if_empty(
        open_secrets(_fetchall("SELECT * FROM Job WHERE JobCredentialsId = ?",
                                      Map::array({to_integer(job_cred_id)}))));
  });
}

std::optional<std::vector<Map>> LocalDB::get_list_of_jobs() {
  return handle_exceptions_of_class_method(
      [&] { return none_if_empty(open_secrets(_fetchall("SELECT * FROM Job"))); });
}

void LocalDB::delete_job(const Map& job_id) {
  handle_exceptions_of_class_method([&] {
    _execute("DELETE FROM Job WHERE JobId = ?", Map::array({job_id}));
    // Triggers mean nothing without their job; a job saved again brings its own.
    remove_job_triggers(job_id);
    delete_backup_by_job_id(job_id);
  });
}

void LocalDB::delete_jobs() {
  handle_exceptions_of_class_method([&] { _execute("DELETE FROM Job"); });
}

void LocalDB::add_trigger(const Map& trigger) {
  handle_exceptions_of_class_method([&] {
    const long long trigger_id = to_integer(required(trigger, "TriggerId"));
    const long long job_id = to_integer(required(trigger, "JobId"));
    const long long type_id = to_integer(required(trigger, "TriggerTypeId"));
    const std::string settings = to_text(required(trigger, "TriggerSettings"));
    // A trigger saved again replaces its earlier row instead of adding another.
    run_in_transaction([&] {
      _execute("DELETE FROM JobTrigger WHERE JobId = ? AND TriggerId = ?", Map::array({job_id, trigger_id}));
      _execute("INSERT INTO JobTrigger (TriggerId, JobId, TriggerTypeId, TriggerSettings) VALUES (?, ?, ?, ?)",
               Map::array({trigger_id, job_id, type_id, settings}));
    });
  });
}

void LocalDB::remove_job_triggers(const Map& job_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM JobTrigger WHERE JobId = ?", Map::array({job_id})); });
}

std::vector<Map> LocalDB::get_triggers_by_job_id(const Map& job_id) {
  return handle_exceptions_of_class_method([&] {
    return _fetchall("SELECT Id, TriggerId, JobId, TriggerTypeId, TriggerSettings FROM JobTrigger WHERE JobId = ?",
                     Map::array({job_id}));
  });
}

bool LocalDB::is_job_schedule_exist(const Map& job_id, const Map& backup_type) {
  return handle_exceptions_of_class_method([&] {
    return !_fetchall("SELECT * FROM JobSchedule WHERE JobId = ? AND BackupType = ?",
                      Map::array({job_id, backup_type}))
                .empty();
  });
}

void LocalDB::save_job_schedule(const Map& start_date, const Map& interval, const Map& backup_type,
                                const Map& job_id, const Map& business_days, const Map& begin_at,
                                const Map& end_at) {
  handle_exceptions_of_class_method([&] {
    const long long start = to_integer(start_date);
    // One row per job and backup type, kept so by the unique index whatever
    // process saves the schedule.
    _execute(
        "INSERT INTO JobSchedule (StartDate, EndDate, Interval, BackupType, BusinessDays, BeginAt, EndAt, JobId) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (JobId, BackupType) DO UPDATE SET "
        "StartDate = excluded.StartDate, EndDate = excluded.EndDate, Interval = excluded.Interval, "
        "BusinessDays = excluded.BusinessDays, BeginAt = excluded.BeginAt, EndAt = excluded.EndAt",
        Map::array({start, nullptr, interval, backup_type, business_days, begin_at, end_at, job_id}));
  });
}

void LocalDB::update_job_start_date_schedule(const Map& start_date, const Map& job_id, const Map& backup_type) {
  handle_exceptions_of_class_method([&] {
    _execute("UPDATE JobSchedule SET StartDate = ? WHERE JobId = ? AND BackupType = ?",
             Map::array({start_date, job_id, backup_type}));
  });
}

void LocalDB::remove_job_schedule(const Map& job_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM JobSchedule WHERE JobId = ?", Map::array({job_id})); });
}

std::vector<Map> LocalDB::get_schedule_jobs() {
  return handle_exceptions_of_class_method([&] {
    return _fetchall(
        "SELECT js.BusinessDays AS BusinessDays, js.StartDate AS StartDate, js.Interval AS Interval, "
        "js.BackupType AS BackupType, js.Id AS Id, js.EndDate AS EndDate, js.JobId AS JobId, "
        "j.MessageId AS MessageId, js.BeginAt AS BeginAt, js.EndAt AS EndAt "
        "FROM JobSchedule js INNER JOIN Job j ON j.JobId = js.JobId ORDER BY js.BackupType ASC");
  });
}

}  // namespace korvex
