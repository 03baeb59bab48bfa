// Database-server connections and the job credentials the web service asks about.
#include <array>

#include "helper/cipher.h"
#include "state_store/internal.h"
#include "state_store/local_db.h"

namespace korvex {

using namespace state_store_detail;

namespace {

// The columns the console may change: the fourteen of its alias form.
constexpr std::array<const char*, 14> kConsoleColumns = {
    "ConnectionId", "ServerType", "ConnectionType", "Host",    "Port",        "User",    "Password",
    "UseSsh",       "SshHost",    "SshPort",        "SshLocalMappedPort", "SshUser", "SshPassword", "ConnectionName"};

bool is_console_column(const std::string& name) {
  for (const char* column : kConsoleColumns)
    if (name == column) return true;
  return false;
}

std::optional<std::vector<Map>> none_if_empty(std::vector<Map> rows) {
  if (rows.empty()) return std::nullopt;
  return rows;
}

}  // namespace

long long LocalDB::add_connection(const Map& server_type, const Map& connection_type, const Map& host,
                                  const Map& port, const Map& user, const Map& password, const Map& use_ssh,
                                  const Map& ssh_host, const Map& ssh_port, const Map& ssh_local_mapped_port,
                                  const Map& ssh_user, const Map& ssh_password, const Map& connection_name,
                                  const Map& credential_id) {
  return handle_exceptions_of_class_method([&] {
    const Map stored_password = encrypt_password(password);
    const Map stored_ssh_password = encrypt_password(ssh_password);
    _execute(
        "INSERT INTO Connection (ServerType, ConnectionType, Host, Port, User, Password, UseSsh, SshHost, "
        "SshPort, SshLocalMappedPort, SshUser, SshPassword, ConnectionName, ConnCredentialId) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        Map::array({server_type, connection_type, host, port, user, stored_password, truth(use_ssh) ? 1 : 0,
                    ssh_host, ssh_port, ssh_local_mapped_port, ssh_user, stored_ssh_password,
                    to_text(connection_name), credential_id}));
    return last_row_id();
  });
}

void LocalDB::update_connection_params(const Map& connection_id, const Map& params) {
  handle_exceptions_of_class_method([&] {
    if (!params.is_object()) throw Error("connection changes must be a map of column names to values");
    for (auto it = params.begin(); it != params.end(); ++it) update_connection_param(connection_id, it.key(), it.value());
  });
}

void LocalDB::update_connection_param(const Map& connection_id, const std::string& param_name,
                                      const Map& param_value) {
  handle_exceptions_of_class_method([&] {
    // The name becomes part of the statement: only known columns get that far.
    if (!is_console_column(param_name)) throw Error("connection column \"" + param_name + "\" cannot be changed");
    _execute("UPDATE Connection SET \"" + param_name + "\" = ? WHERE ConnectionId = ?",
             Map::array({param_value, connection_id}));
  });
}

void LocalDB::delete_connection_by_id(const Map& connection_id) {
  handle_exceptions_of_class_method(
      [&] { _execute("DELETE FROM Connection WHERE ConnectionId = ?", Map::array({connection_id})); });
}

std::optional<Map> LocalDB::get_connection_by_id(const Map& connection_id) {
  return handle_exceptions_of_class_method(
      [&] { return first_row("SELECT * FROM Connection WHERE ConnectionId = ?", Map::array({connection_id})); });
}

std::optional<std::vector<Map>> LocalDB::get_connections_by_server_type(const Map& server_type) {
  return handle_exceptions_of_class_method([&] {
    const bool all = server_type.is_null() || server_type == "" || server_type == "all";
    if (all) return none_if_empty(_fetchall("SELECT * FROM Connection"));
    return none_if_empty(_fetchall("SELECT * FROM Connection WHERE ServerType = ?", Map::array({server_type})));
  });
}

std::optional<Map> LocalDB::get_connection_by_server_type_and_connection_name(const Map& server_type,
                                                                              const Map& connection_name) {
  return handle_exceptions_of_class_method([&] {
    return first_row("SELECT * FROM Connection WHERE ConnectionName = ? AND ServerType = ?",
                     Map::array({connection_name, server_type}));
  });
}

std::optional<Map> LocalDB::get_connection_by_job_cred_id(const Map& job_cred_id) {
  return handle_exceptions_of_class_method(
      [&] { return first_row("SELECT * FROM Connection WHERE ConnCredentialId = ?", Map::array({job_cred_id})); });
}

std::optional<Map> LocalDB::get_connection_by_id_with_alias_params(const Map& connection_id) {
  return handle_exceptions_of_class_method([&] {
    return first_row(
        "SELECT 'ConnectionId:' || ConnectionId AS connection_id, 'ServerType:' || ServerType AS server_type, "
        "'ConnectionType:' || ConnectionType AS connection_type, 'Host:' || Host AS host, "
        "'Port:' || Port AS port, 'User:' || User AS user, 'Password:' || Password AS password, "
        "'UseSsh:' || UseSsh AS use_ssh, IFNULL('SshHost:' || SshHost, 'SshHost:None') AS ssh_host, "
        "'SshPort:' || SshPort AS ssh_port, 'SshLocalMappedPort:' || SshLocalMappedPort AS ssh_local_mapped_port, "
        "IFNULL('SshUser:' || SshUser, 'SshUser:None') AS ssh_user, "
        "IFNULL('SshPassword:' || SshPassword, 'SshPassword:None') AS ssh_password, "
        "'ConnectionName:' || ConnectionName AS connection_name FROM Connection WHERE ConnectionId = ?",
        Map::array({connection_id}));
  });
}

void LocalDB::save_job_credential(const Map& job_cred_id, const Map& name, const Map& server_type) {
  handle_exceptions_of_class_method([&] {
    const long long id = to_integer(job_cred_id);
    const long long type = to_integer(server_type);
    _execute("INSERT OR REPLACE INTO JobCredentials (JobCredentialsId, Name, ServerType) VALUES (?, ?, ?)",
             Map::array({id, to_text(name), type}));
  });
}

void LocalDB::delete_job_credential_by_id(const Map& job_credentials_id) {
  handle_exceptions_of_class_method([&] {
    _execute("DELETE FROM JobCredentials WHERE JobCredentialsId = ?", Map::array({job_credentials_id}));
  });
}

void LocalDB::delete_connections() {
  handle_exceptions_of_class_method([&] { _execute("DELETE FROM Connection"); });
}

void LocalDB::delete_job_credentials() {
  handle_exceptions_of_class_method([&] { _execute("DELETE FROM JobCredentials"); });
}

}  // namespace korvex
