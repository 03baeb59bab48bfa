// A stand-in MS SQL Server for the sqlcmd stand-in (tests/support/sqlcmd_main.cpp).
//
// The server's whole state (logins, databases with their files, state and
// tables, the log-sequence counter) is one JSON file in a folder the test
// names, locked while a client or the test reads or changes it, so parallel
// runs serialise. A loopback listener stands for the server's network end:
// a client connects to its port, reads one greeting line naming the state
// folder and works on that folder. Tunnels to the listener are therefore real.
// Backup files are real files at the paths the statements name, written and
// read by the "server" as the real one would on a shared file system.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex::test {

using MssqlState = nlohmann::ordered_json;

// The folder where a restored database's files go by default.
inline constexpr const char* kFakeMssqlDataDir = "/var/opt/mssql/data/";
// First line of a backup media file written by the stand-in.
inline constexpr const char* kFakeMssqlMediaMagic = "KXFAKE-MSSQL-MEDIA 1";
// What the listener sends on every connection, followed by the folder and "\n".
inline constexpr const char* kFakeMssqlGreeting = "KXFAKE-MSSQL ";

// An exclusive lock of a state folder (flock on <dir>/lock), held for the
// object's life. Throws std::runtime_error when the folder cannot be locked.
class MssqlStateLock {
 public:
  explicit MssqlStateLock(const std::string& dir);
  ~MssqlStateLock();
  MssqlStateLock(const MssqlStateLock&) = delete;
  MssqlStateLock& operator=(const MssqlStateLock&) = delete;

 private:
  int fd_ = -1;
};

// Reads and writes <dir>/server.json (the caller holds the lock). Throws
// std::runtime_error when the file is missing or malformed.
MssqlState load_mssql_state(const std::string& dir);
void save_mssql_state(const std::string& dir, const MssqlState& state);

// A database record: state "ONLINE", the given files ({logical, physical,
// type "D" or "L"}; when empty, <name> and <name>_log in the data folder),
// no tables (each would be {"columns": [{name, type, numeric, width}], "rows":
// [[value, ...], ...]}), no procedures, no backup chain.
MssqlState make_mssql_database(const std::string& name, MssqlState files = MssqlState::array());

// The stand-in server: creates the state folder with one login and the four
// system databases, and listens on 127.0.0.1 at a free port until destroyed.
class FakeMssqlServer {
 public:
  FakeMssqlServer(std::string state_dir, std::string login, std::string password);
  ~FakeMssqlServer();
  FakeMssqlServer(const FakeMssqlServer&) = delete;
  FakeMssqlServer& operator=(const FakeMssqlServer&) = delete;

  int port() const { return port_; }
  const std::string& state_dir() const { return dir_; }

  // The state, read under the lock.
  MssqlState state() const;
  // Changes the state under the lock.
  void update(const std::function<void(MssqlState&)>& change) const;
  // One database's record; null when there is none.
  MssqlState database(const std::string& name) const;
  // Every argument vector the stand-in client was started with, in order.
  std::vector<std::vector<std::string>> argv_log() const;

 private:
  void serve();

  std::string dir_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvex::test
