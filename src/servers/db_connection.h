// DbConnection: what an engine knows of the server it works on and of the
// job around it, read once from the map where the map arrives (DbServer, the
// job loader) and handed to the engine as a value; engines read nothing else.
// Header only, like db_engine.h, so any module can hold one without linking
// an engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "definitions/error.h"
#include "definitions/values.h"
#include "helper/cipher.h"
#include "helper/db_clients/db_client_target.h"

namespace korvex {

// One value as it was read from the map: the value, or the failure text that
// reading it gave. The failure is raised where an engine first needs the
// value, so an operation that needs none of the connection (a user's shell
// command) runs whatever the map lacked, and a listing or a connection test
// reports the failure as its own.
template <class T>
class ConnectionField {
 public:
  ConnectionField() : failure_("no connection was read") {}
  ConnectionField(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static ConnectionField failed(std::string why) {
    ConnectionField field;
    field.failure_ = std::move(why);
    return field;
  }

  bool has_value() const { return value_.has_value(); }
  // The value; raises the reading's failure text when there is none.
  const T& get() const {
    if (!value_) throw Error(failure_);
    return *value_;
  }

 private:
  std::optional<T> value_;
  std::string failure_;
};

struct DbConnection {
  // ServerType as value_text shows it ("None" when absent): the engine's code.
  std::string server_type = "None";
  ConnectionField<std::string> host;
  // Port as text, as the client is given it (a tunnel reads it as a number).
  ConnectionField<std::string> port;
  ConnectionField<std::string> user;
  // The database password in the stored form, none when null; decrypted only
  // for the client run that needs it.
  ConnectionField<std::optional<std::string>> password;
  ConnectionField<bool> use_ssh;
  // Read only when use_ssh: null or "None" fails as "the connection uses SSH
  // but has no SshHost" (SshUser alike).
  ConnectionField<std::string> ssh_host;
  ConnectionField<std::string> ssh_user;
  // SshPort as text; none: the SSH default, 22.
  std::optional<std::string> ssh_port;
  // The SSH password in the stored form, none when null.
  ConnectionField<std::optional<std::string>> ssh_password;

  // What a job adds for its dumps: the job's BackupType (named in the dump's
  // log line; it picks the statement of an MS SQL Server backup) and the
  // binary-log folder of a MySQL server.
  ConnectionField<std::string> backup_type;
  ConnectionField<std::string> path_to_incremental_backups;
};

// True for a stored connection value that stands for nothing: null, or the
// text "None" that a console change writes back for an absent SSH host, SSH
// user or password.
inline bool is_absent_connection_value(const Map& value) { return value.is_null() || value == "None"; }
inline bool is_absent_connection_value(const std::optional<std::string>& value) {
  return !value || *value == "None";
}

namespace connection_reading {

// The member `key` through `read`; a missing key or a value `read` refuses
// gives the failure with its text.
template <class Read>
auto field(const Map& map, const char* key, Read read) -> ConnectionField<decltype(read(map))> {
  using Field = ConnectionField<decltype(read(map))>;
  try {
    return Field(read(map.at(key)));
  } catch (const std::exception& e) {
    return Field::failed(e.what());
  }
}

inline std::optional<std::string> stored_password(const Map& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw Error("cannot decrypt a password: the stored form is not text");
  return value.get<std::string>();
}

inline std::string ssh_text(const Map& value, const char* key) {
  if (is_absent_connection_value(value)) throw Error(std::string("the connection uses SSH but has no ") + key);
  return text_of(value, key);
}

}  // namespace connection_reading

// The one reader of a connection map (a stored connection row, a message's
// connection, or a job's map carrying the same keys). Never fails: a value
// that is missing or of the wrong kind fails where it is needed, with the
// text reading it gave (see ConnectionField).
inline DbConnection read_db_connection(const Map& map) {
  using connection_reading::field;
  const auto text = [](const char* key) { return [key](const Map& value) { return text_of(value, key); }; };
  const auto ssh = [](const char* key) {
    return [key](const Map& value) { return connection_reading::ssh_text(value, key); };
  };
  DbConnection connection;
  const bool is_map = map.is_object();
  connection.server_type = value_text(is_map ? member_or_null(map, "ServerType") : Map());
  connection.host = field(map, "Host", text("Host"));
  connection.port = field(map, "Port", [](const Map& value) { return value_text(value); });
  connection.user = field(map, "User", text("User"));
  connection.password = field(map, "Password", connection_reading::stored_password);
  connection.use_ssh = field(map, "UseSsh", [](const Map& value) { return truth(value); });
  connection.ssh_host = field(map, "SshHost", ssh("SshHost"));
  connection.ssh_user = field(map, "SshUser", ssh("SshUser"));
  const Map ssh_port = is_map ? member_or_null(map, "SshPort") : Map();
  if (!ssh_port.is_null()) connection.ssh_port = value_text(ssh_port);
  connection.ssh_password = field(map, "SshPassword", connection_reading::stored_password);
  connection.backup_type = field(map, "BackupType", text("BackupType"));
  connection.path_to_incremental_backups = field(map, "PathToIncrementalBackups", text("PathToIncrementalBackups"));
  return connection;
}

// The clear database password of a connection: none when none is stored (the
// client then gets no password variable at all); a stored form that does not
// decrypt fails as decrypt_password does.
inline std::optional<std::string> connection_password(const DbConnection& connection) {
  const std::optional<std::string>& stored = connection.password.get();
  if (is_absent_connection_value(stored)) return std::nullopt;
  return decrypt_password(Map(*stored));
}

// Where one client run of `connection` connects, given the host the engine
// chose (see DbClientTarget): reads Port, then UseSsh and with it the SSH
// values (an absent SSH password logs in with an empty one).
inline std::unique_ptr<DbClientTarget> open_client_target(const DbConnection& connection, const std::string& host) {
  const std::string& port = connection.port.get();
  if (!connection.use_ssh.get()) return std::make_unique<DbClientTarget>(host, port);
  SshHop hop;
  hop.host = connection.ssh_host.get();
  hop.user = connection.ssh_user.get();
  hop.port = connection.ssh_port;
  const std::optional<std::string>& stored = connection.ssh_password.get();
  if (!is_absent_connection_value(stored)) hop.password = decrypt_password(Map(*stored));
  return std::make_unique<DbClientTarget>(host, port, hop);
}

}  // namespace korvex
