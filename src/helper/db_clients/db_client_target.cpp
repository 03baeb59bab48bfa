#include "helper/db_clients/db_client_target.h"

#include "definitions/error.h"
#include "definitions/values.h"

namespace korvex {

std::map<std::string, std::string> password_env(const std::string& variable,
                                                const std::optional<std::string>& password) {
  if (!password) return {};
  return {{variable, *password}};
}

DbClientTarget::DbClientTarget(const std::string& host, const std::string& port, const std::optional<SshHop>& ssh)
    : host_(host), port_(port) {
  if (!ssh) return;
  tunnel_ = set_ssh_tunnel_connection(ssh->host, ssh->port ? Map(*ssh->port) : Map(), ssh->user, ssh->password, host,
                                      Map(port));
  if (!tunnel_) throw Error("cannot open an SSH tunnel through " + ssh->host);
  if (!tunnel_->is_started()) throw Error(tunnel_->error());
  host_ = "127.0.0.1";
  port_ = std::to_string(tunnel_->local_bind_port());
}

DbClientTarget::~DbClientTarget() {
  if (tunnel_) tunnel_->stop();
}

}  // namespace korvex
