// Where one run of a database client connects, and the password it is given.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "definitions/values.h"
#include "helper/ssh_tunnel.h"

namespace korvex {

// True for a stored connection value that stands for nothing: null, or the
// text "None" that a console change writes back for an absent SSH host, SSH
// user or SSH password.
bool is_absent_connection_value(const Map& value);

// The clear password of a connection map: nullopt when Password is absent,
// null or "None" (the client then gets no password variable at all); a
// present value that is not in the stored form fails as decrypt_password does.
std::optional<std::string> connection_password(const Map& connection);

// The client's environment: `variable` set to the password, or nothing.
std::map<std::string, std::string> password_env(const std::string& variable, const std::optional<std::string>& password);

// The host and port one client run connects to: `host` and the map's Port, or,
// when UseSsh is true, 127.0.0.1 and the local port of an SSH tunnel opened
// for this run alone (SshHost, SshPort, SshUser, SshPassword) to `host` and
// Port as the SSH server reaches them. The tunnel is stopped when the object
// goes. SSH keys are read only with UseSsh; an absent SshHost or SshUser
// fails naming it, an absent SshPassword logs in with an empty one. Fails with the tunnel's error
// text when it cannot be started (nothing is left running then), or naming a
// missing key.
class DbClientTarget {
 public:
  DbClientTarget(const Map& connection, const std::string& host);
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
