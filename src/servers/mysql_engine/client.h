// How a MySQL client reaches the server of a connection; shared by the
// engine's client run and its binary-log replay.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/process.h"
#include "helper/db_clients/db_client_target.h"
#include "servers/db_connection.h"

namespace korvex::mysql_client {

// The options and environment that point a client at the server, valid while
// the object lives (it owns the run's tunnel, stopped when it goes).
class ClientTarget {
 public:
  // Reads Password (none stored: no password), Host, Port, UseSsh and for a
  // tunnel the SSH values, then User. `password` replaces the stored one when
  // given. Opens the tunnel; fails with its error text when it cannot be
  // started, or with the failure of a value it needs.
  explicit ClientTarget(const DbConnection& connection, const std::optional<std::string>& password = std::nullopt);

  // "--no-defaults", "-h", host, "-u", user, "-P", port.
  const std::vector<std::string>& options() const { return options_; }
  // MYSQL_PWD, when there is a password.
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::unique_ptr<DbClientTarget> target_;
  std::vector<std::string> options_;
  std::map<std::string, std::string> env_;
};

// The argument vector as a log line: words shell-quoted where needed, the word
// after "-e" shown as "<SQL, N bytes>".
std::string shown_command(const std::vector<std::string>& argv);

// The client's error output without the copy of the failing statement that
// the mysql client prints before the error (between two lines of dashes), so
// a script's text does not reach the log or the job's records.
std::string without_statement_echo(const std::string& error_output);

// At most 1 KiB of a client's output for the log, cut at a character boundary.
std::string shown_output(const std::string& output);

}  // namespace korvex::mysql_client
