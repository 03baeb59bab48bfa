#include "helper/db_client_target.h"

#include "definitions/error.h"
#include "helper/cipher.h"

namespace korvex {

std::optional<std::string> connection_password(const Map& connection) {
  if (!connection.contains("Password") || connection["Password"].is_null()) return std::nullopt;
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
  const std::string ssh_host = text_of(connection.at("SshHost"), "SshHost");
  const std::string ssh_password = decrypt_password(connection.at("SshPassword"));
  tunnel_ = set_ssh_tunnel_connection(ssh_host, connection.value("SshPort", Map()),
                                      text_of(connection.at("SshUser"), "SshUser"), ssh_password, host,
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
