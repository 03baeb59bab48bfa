// Where one run of a database client connects, and the password it is given.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "helper/ssh_tunnel.h"

namespace korvex {

// The client's environment: `variable` set to the password, or nothing.
std::map<std::string, std::string> password_env(const std::string& variable, const std::optional<std::string>& password);

// The SSH server a client run's tunnel goes through.
struct SshHop {
  std::string host;
  std::optional<std::string> port;  // none: 22
  std::string user;
  std::string password;  // clear text; empty when none is stored
};

// The host and port one client run connects to: `host` and `port`, or, with
// an SSH hop, 127.0.0.1 and the local port of an SSH tunnel opened for this
// run alone to `host` and `port` as the SSH server reaches them. The tunnel
// is stopped when the object goes. Fails with the tunnel's error text when it
// cannot be started (nothing is left running then).
class DbClientTarget {
 public:
  DbClientTarget(const std::string& host, const std::string& port, const std::optional<SshHop>& ssh = std::nullopt);
  ~DbClientTarget();
  DbClientTarget(const DbClientTarget&) = delete;
  DbClientTarget& operator=(const DbClientTarget&) = delete;

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

 private:
  std::unique_ptr<SshTunnel> tunnel_;
  std::string host_, port_;
};

}  // namespace korvex
