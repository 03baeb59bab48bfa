#include "helper/db_clients/db_client_target.h"

#include "definitions/error.h"
#include "helper/cipher.h"

namespace korvex {

bool is_absent_connection_value(const Map& value) { return value.is_null() || value == "None"; }

std::optional<std::string> connection_password(const Map& connection) {
  if (!connection.contains("Password") || is_absent_connection_value(connection["Password"])) return std::nullopt;
  return decrypt_password(connection["Password"]);
}

std::map<std::string, std::string> password_env(const std::string& variable,
                                                const std::optional<std::string>& password) {
  if (!password) return {};
  return {{variable, *password}};
}

DbClientTarget::DbClientTarget(const Map& connection, const std::string& host)
    : host_(host), port_(value_text(connection.at("Port"))) {
  if (!truth(connection.at("UseSsh"))) return;
  auto ssh_text = [&](const char* key) {
    const Map& value = connection.at(key);
    if (is_absent_connection_value(value)) throw Error(std::string("the connection uses SSH but has no ") + key);
    return text_of(value, key);
  };
  const std::string ssh_host = ssh_text("SshHost");
  const std::string ssh_user = ssh_text("SshUser");
  const Map& stored_ssh_password = connection.at("SshPassword");
  const std::string ssh_password =
      is_absent_connection_value(stored_ssh_password) ? std::string() : decrypt_password(stored_ssh_password);
  tunnel_ = set_ssh_tunnel_connection(ssh_host, connection.value("SshPort", Map()), ssh_user, ssh_password, host,
                                      connection.at("Port"));
  if (!tunnel_) throw Error("cannot open an SSH tunnel through " + ssh_host);
  if (!tunnel_->is_started()) throw Error(tunnel_->error());
  host_ = "127.0.0.1";
  port_ = std::to_string(tunnel_->local_bind_port());
}

DbClientTarget::~DbClientTarget() {
  if (tunnel_) tunnel_->stop();
}

}  // namespace korvex
