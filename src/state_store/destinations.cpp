// Destinations and their links to jobs.
#include "state_store/internal.h"
#include "state_store/local_db.h"

namespace korvex {

using namespace state_store_detail;

void LocalDB::add_destination(const Map& destination_id, const Map& destination_name, const Map& destination_type,
                              const Map& destination_settings, const Map& access_info) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(destination_id);
    const long long type = to_integer(destination_type);
    const Map stored_access = seal_secret(access_info, "AccessInfo");
    // One statement, so processes saving the same destination never collide;
    // the token information stays as it is.
    _execute(
        "INSERT INTO Destination (DestinationName, DestinationType, DestinationSettings, AccessInfo, DestinationId) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (DestinationId) DO UPDATE SET "
        "DestinationName = excluded.DestinationName, DestinationType = excluded.DestinationType, "
        "DestinationSettings = excluded.DestinationSettings, AccessInfo = excluded.AccessInfo",
        Map::array({destination_name, type, destination_settings, stored_access, id}));
  });
}

void LocalDB::add_job_destination(const Map& job_id, const Map& destination_id, const Map& configuration,
                                  const Map& ordi) {
  handle_exceptions_of_class_method([&] {
    const long long job = to_integer(job_id);
    const long long destination = to_integer(destination_id);
    const long long ord = to_integer(ordi);
    _execute(
        "INSERT INTO JobDestination (DestinationConfiguration, Ord, LastModifiedAt, JobId, DestinationId) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (JobId, DestinationId) DO UPDATE SET "
        "DestinationConfiguration = excluded.DestinationConfiguration, Ord = excluded.Ord, "
        "LastModifiedAt = excluded.LastModifiedAt",
        Map::array({configuration, ord, now_datetime_text(), job, destination}));
  });
}

void LocalDB::update_destination_access_token_info(const Map& token_info, const Map& destination_id) {
  handle_exceptions_of_class_method([&] {
    _execute("UPDATE Destination SET AccessTokenInfo = ? WHERE DestinationId = ?",
             Map::array({token_info, destination_id}));
  });
}

std::optional<Map> LocalDB::get_destination_by_id(const Map& destination_id) {
  return handle_exceptions_of_class_method([&] {
    return open_secrets(
        first_row("SELECT * FROM Destination WHERE DestinationId = ?", Map::array({to_integer(destination_id)})));
  });
}

std::vector<Map> LocalDB::get_job_destinations(const Map& job_id) {
  return handle_exceptions_of_class_method([&] {
    return open_secrets(_fetchall(
        "SELECT * FROM Destination d INNER JOIN JobDestination jd ON jd.DestinationId = d.DestinationId "
        "WHERE jd.JobId = ?",
        Map::array({to_integer(job_id)})));
  });
}

std::vector<long long> LocalDB::get_destinations_id(const Map& job_id) {
  return handle_exceptions_of_class_method([&] {
    std::vector<long long> ids;
    for (const Map& row : _fetchall(
             "SELECT d.DestinationId AS DestinationId FROM Destination d INNER JOIN JobDestination jd "
             "ON jd.DestinationId = d.DestinationId WHERE jd.JobId = ?",
             Map::array({job_id})))
      ids.push_back(to_integer(row["DestinationId"]));
    return ids;
  });
}

std::optional<Map> LocalDB::get_job_destination_by_job_and_destination_id(const Map& job_id,
                                                                          const Map& destination_id) {
  return handle_exceptions_of_class_method([&] {
    return first_row("SELECT * FROM JobDestination WHERE JobId = ? AND DestinationId = ?",
                     Map::array({job_id, destination_id}));
  });
}

std::optional<Map> LocalDB::get_destination_access_token_info(const Map& destination_id) {
  return handle_exceptions_of_class_method([&] {
    return open_secrets(first_row("SELECT * FROM Destination WHERE DestinationId = ? ORDER BY DestinationId DESC",
                                  Map::array({destination_id})));
  });
}

void LocalDB::delete_destination_by_id(const Map& destination_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM Destination WHERE DestinationId = ?", Map::array({destination_id})); });
}

void LocalDB::delete_job_destination_by_destination_id(const Map& destination_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM JobDestination WHERE DestinationId = ?", Map::array({destination_id})); });
}

void LocalDB::delete_job_destination(const Map& job_id, const Map& destination_id) {
  handle_exceptions_of_class_method([&] {
    const long long job = to_integer(job_id);
    const long long destination = to_integer(destination_id);
    run_in_transaction([&] {
      _execute("DELETE FROM JobDestination WHERE JobId = ? AND DestinationId = ?", Map::array({job, destination}));
      _execute(
          "DELETE FROM Destination WHERE DestinationId = ? AND NOT EXISTS "
          "(SELECT 1 FROM JobDestination WHERE DestinationId = ?)",
          Map::array({destination, destination}));
    });
  });
}

void LocalDB::remove_job_destination(const Map& job_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM JobDestination WHERE JobId = ?", Map::array({job_id})); });
}

void LocalDB::delete_job_destinations() {
  handle_exceptions_of_class_method([&] { _execute("DELETE FROM JobDestination"); });
}

void LocalDB::delete_destinations() {
  handle_exceptions_of_class_method([&] { _execute("DELETE FROM Destination"); });
}

}  // namespace korvex
