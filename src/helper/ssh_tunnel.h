// SSH local port forwarding to a database server, carried by a child process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "definitions/values.h"

namespace korvex {

// Known-hosts file the SSH server's host key must be listed in: the
// installation setting SshKnownHostsFile, else /etc/korvex/known_hosts. Keys
// are never added to it by the agent.
std::string ssh_known_hosts_file();

// One tunnel: built with its settings, then started. A started tunnel listens
// on 127.0.0.1 at a port the system chose and forwards every connection made
// there through the SSH connection to the remote host and port. The
// forwarding runs in a child process, which stop() (or the destructor) ends.
class SshTunnel {
 public:
  SshTunnel(std::string ssh_host, int ssh_port, std::string ssh_user, std::string ssh_password,
            std::string remote_host, int remote_port);
  ~SshTunnel();
  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;

  // Connects, checks the host key, logs in and starts listening; returns once
  // the local port is known. Fails with an Error saying why (nothing is left
  // running then). The password is forgotten afterwards either way.
  void start();
  bool is_started() const { return child_ > 0; }
  // Why start() failed; empty otherwise.
  const std::string& error() const { return error_; }

  // The local port; fails when the tunnel is not running.
  int local_bind_port() const;
  // Ends the forwarding child and waits for it; the local port closes.
  void stop();

 private:
  std::string ssh_host_, ssh_user_, ssh_password_, remote_host_;
  int ssh_port_, remote_port_;
  int connect_timeout_seconds_ = 15;
  pid_t child_ = -1;
  pid_t owner_ = -1;  // the process that started the child
  int child_handle_ = -1;
  int local_port_ = 0;
  std::string error_;
};

// Builds and starts a tunnel to sql_hostname:sql_port as the SSH server at
// ssh_host:ssh_port (22 when null) reaches it, logged in as ssh_user with
// ssh_password. Raises nothing: when building fails the error is logged and
// null returned; when starting fails the error is logged and the unstarted
// tunnel returned (its error() tells why, local_bind_port() fails).
std::unique_ptr<SshTunnel> set_ssh_tunnel_connection(const std::string& ssh_host, const Map& ssh_port,
                                                     const std::string& ssh_user, const std::string& ssh_password,
                                                     const std::string& sql_hostname, const Map& sql_port);

}  // namespace korvex
