// The agent row, the web service's polling parameters and the registry of
// message-handling processes.
#include "state_store/internal.h"
#include "state_store/local_db.h"

namespace korvex {

using namespace state_store_detail;

// ---- Agent record ------------------------------------------------------------

std::optional<Map> LocalDB::get_current_agent() {
  return handle_exceptions_of_class_method([&] { return first_row("SELECT * FROM Agent"); });
}

std::string LocalDB::get_working_dir() {
  return handle_exceptions_of_class_method([&] {
    auto row = first_row("SELECT WorkingDir FROM Agent");
    if (!row) throw Error("no agent is registered: the working folder is unknown");
    return text_of((*row)["WorkingDir"], "WorkingDir");
  });
}

bool LocalDB::is_user_no_prompt_option_set_on() {
  return handle_exceptions_of_class_method([&] {
    auto row = first_row("SELECT * FROM Agent");
    return row && truth((*row)["NoPrompt"]);
  });
}

void LocalDB::add_new_agent(const Map& agent_key, const Map& agent_id, const Map& agent_name,
                            const Map& account_name, const Map& is_active, const Map& utils_path,
                            const Map& no_prompt, const Map& major_version, const Map& minor_version,
                            const Map& patch_version, const Map& working_dir) {
  handle_exceptions_of_class_method([&] {
    _execute(
        "INSERT INTO Agent (AgentKey, AgentId, AgentName, AccountName, IsActive, UtilsPath, NoPrompt, "
        "MajorVersion, MinorVersion, PatchVersion, WorkingDir) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        Map::array({agent_key, agent_id, agent_name, account_name, is_active, default_json_text(utils_path),
                    truth(no_prompt) ? 1 : 0, major_version, minor_version, patch_version, working_dir}));
  });
}

void LocalDB::update_agent(const Map& agent_key, const Map& agent_id, const Map& agent_name,
                           const Map& account_name, const Map& is_active, const Map& utils_path,
                           const Map& working_dir) {
  handle_exceptions_of_class_method([&] {
    _execute(
        "UPDATE Agent SET AgentKey = ?, AgentId = ?, AgentName = ?, AccountName = ?, IsActive = ?, "
        "UtilsPath = ?, WorkingDir = ?",
        Map::array({agent_key, agent_id, agent_name, account_name, is_active, default_json_text(utils_path), working_dir}));
  });
}

void LocalDB::update_agent_activity(const Map& agent_key, const Map& is_active) {
  handle_exceptions_of_class_method(
      [&] { _execute("UPDATE Agent SET IsActive = ? WHERE AgentKey = ?", Map::array({is_active, agent_key})); });
}

void LocalDB::update_agent_name(const Map& agent_key, const Map& computer_name) {
  handle_exceptions_of_class_method(
      [&] { _execute("UPDATE Agent SET AgentName = ? WHERE AgentKey = ?", Map::array({computer_name, agent_key})); });
}

void LocalDB::update_agent_version(const Map& major_version, const Map& minor_version, const Map& patch_version,
                                   const Map& agent_key) {
  handle_exceptions_of_class_method([&] {
    _execute("UPDATE Agent SET MajorVersion = ?, MinorVersion = ?, PatchVersion = ? WHERE AgentKey = ?",
             Map::array({major_version, minor_version, patch_version, agent_key}));
  });
}

void LocalDB::update_agent_settings(const Map& agent_key, const Map& agent_settings) {
  handle_exceptions_of_class_method([&] {
    const std::string utils = default_json_text(required(agent_settings, "utils_path"));
    const Map& no_prompt = required(agent_settings, "no_prompt");
    _execute("UPDATE Agent SET UtilsPath = ?, NoPrompt = ? WHERE AgentKey = ?",
             Map::array({utils, no_prompt, agent_key}));
  });
}

void LocalDB::update_agent_utils_path_and_prompt(const Map& agent_settings) {
  handle_exceptions_of_class_method([&] {
    const std::string utils = default_json_text(required(agent_settings, "utils_path"));
    const Map& no_prompt = required(agent_settings, "no_prompt");
    _execute("UPDATE Agent SET UtilsPath = ?, NoPrompt = ?", Map::array({utils, no_prompt}));
  });
}

void LocalDB::delete_all_client_records() {
  handle_exceptions_of_class_method([&] {
    run_in_transaction([&] {
      delete_jobs();
      delete_destinations();
      delete_connections();
      delete_job_credentials();
      delete_job_destinations();
    });
  });
}

// ---- Polling parameters ------------------------------------------------------

std::optional<Map> LocalDB::get_request_params() {
  return handle_exceptions_of_class_method(
      [&] { return first_row("SELECT RequestExpiration, RequestInterval FROM RequestParameters"); });
}

void LocalDB::save_request_params(const Map& expiration, const Map& interval) {
  handle_exceptions_of_class_method([&] {
    // One statement replaces the one row (or adds it), whatever process saves.
    _execute(
        "INSERT OR REPLACE INTO RequestParameters (rowid, RequestExpiration, RequestInterval) "
        "VALUES ((SELECT IFNULL(MIN(rowid), 1) FROM RequestParameters), ?, ?)",
        Map::array({expiration, interval}));
  });
}

void LocalDB::remove_request_params() {
  handle_exceptions_of_class_method([&] { _execute("DELETE FROM RequestParameters"); });
}

// ---- Message-process registry -----------------------------------------------

bool LocalDB::add_process(const Map& message_id, const Map& pid, const Map& message_type, bool record_start_time) {
  return handle_exceptions_of_class_method([&] {
    // The unique index on MessageId makes the claim atomic across processes:
    // a row comes back only to the process whose insert went in. Only that
    // index's conflict is waived; a missing value still fails the insert.
    // The start time names the process beyond its id, for a later cancellation.
    const Map start_time = pid.is_null() || !record_start_time ? Map(nullptr) : recorded_start_time(pid);
    return !_fetchall(
                "INSERT INTO MessageProcess (MessageId, Pid, MessageType, PidStartTime) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (MessageId) DO NOTHING RETURNING MessageId",
                Map::array({message_id, pid, message_type, start_time}))
                .empty();
  });
}

bool LocalDB::does_message_exists(const Map& message_id) {
  return handle_exceptions_of_class_method([&] {
    return !_fetchall("SELECT * FROM MessageProcess WHERE MessageId = ?", Map::array({message_id})).empty();
  });
}

void LocalDB::update_process_pid(const Map& message_id, const Map& pid) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(message_id);
    _execute("UPDATE MessageProcess SET Pid = ?, PidStartTime = ? WHERE MessageId = ?",
             Map::array({pid, recorded_start_time(pid), id}));
  });
}

std::optional<std::string> LocalDB::get_pid_by_message_id(const Map& message_id) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    auto row = first_row("SELECT Pid FROM MessageProcess WHERE MessageId = ? ORDER BY rowid",
                         Map::array({message_id}));
    if (!row || (*row)["Pid"].is_null()) return std::nullopt;
    std::string pid = to_text((*row)["Pid"]);
    if (pid.empty()) return std::nullopt;
    return pid;
  });
}

void LocalDB::update_process_message_param(const Map& message_id, const Map& message_param,
                                           const Map& backup_object_id) {
  handle_exceptions_of_class_method([&] {
    const long long param = to_integer(message_param);
    const long long object = to_integer(backup_object_id);
    const long long id = to_integer(message_id);
    _execute("UPDATE MessageProcess SET MessageParam = ?, BackupObjectId = ? WHERE MessageId = ?",
             Map::array({param, object, id}));
  });
}

std::optional<Map> LocalDB::process_row(const char* column, long long value,
                                        const std::vector<long long>& message_types) {
  if (message_types.empty()) return std::nullopt;
  std::string sql =
      "SELECT Pid, MessageId, MessageType, MessageParam, BackupObjectId, PidStartTime FROM MessageProcess WHERE ";
  sql += column;
  sql += " = ? AND MessageType IN (";
  Map args = Map::array({value});
  for (size_t i = 0; i < message_types.size(); ++i) {
    sql += i ? ", ?" : "?";
    args.push_back(message_types[i]);
  }
  sql += ") ORDER BY rowid";
  auto row = first_row(sql, args);
  if (!row || (*row)["Pid"].is_null() || to_text((*row)["Pid"]).empty()) return std::nullopt;
  return row;
}

std::optional<Map> LocalDB::get_message_process_id_by_param(const Map& param,
                                                            const std::vector<long long>& message_types) {
  return handle_exceptions_of_class_method(
      [&]() -> std::optional<Map> { return process_row("MessageParam", to_integer(param), message_types); });
}

std::optional<Map> LocalDB::get_message_process_by_message_id(const Map& message_id,
                                                              const std::vector<long long>& message_types) {
  return handle_exceptions_of_class_method(
      [&]() -> std::optional<Map> { return process_row("MessageId", to_integer(message_id), message_types); });
}

}  // namespace korvex
