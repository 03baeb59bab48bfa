#include "support/fake_mssql.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korvex::test {

MssqlStateLock::MssqlStateLock(const std::string& dir) {
  fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot lock the fake server state in " + dir);
  }
}

MssqlStateLock::~MssqlStateLock() { ::close(fd_); }

MssqlState load_mssql_state(const std::string& dir) {
  std::ifstream in(dir + "/server.json", std::ios::binary);
  if (!in) throw std::runtime_error("no fake server state in " + dir);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MssqlState state = MssqlState::parse(text, nullptr, false);
  if (state.is_discarded() || !state.is_object()) throw std::runtime_error("malformed fake server state in " + dir);
  return state;
}

void save_mssql_state(const std::string& dir, const MssqlState& state) {
  const std::string tmp = dir + "/server.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << state.dump(1) << "\n";
    if (!out) throw std::runtime_error("cannot write the fake server state in " + dir);
  }
  std::filesystem::rename(tmp, dir + "/server.json");
}

MssqlState make_mssql_database(const std::string& name, MssqlState files) {
  if (files.empty()) {
    files = MssqlState::array();
    files.push_back({{"logical", name}, {"physical", std::string(kFakeMssqlDataDir) + name + ".mdf"}, {"type", "D"}});
    files.push_back(
        {{"logical", name + "_log"}, {"physical", std::string(kFakeMssqlDataDir) + name + "_log.ldf"}, {"type", "L"}});
  }
  return {{"state", "ONLINE"},     {"files", files},         {"tables", MssqlState::object()}, {"procedures", MssqlState::object()},
          {"full_base", nullptr},  {"log_lsn", nullptr},     {"restore_base", nullptr},
          {"restored_lsn", nullptr}};
}

FakeMssqlServer::FakeMssqlServer(std::string state_dir, std::string login, std::string password)
    : dir_(std::move(state_dir)) {
  std::filesystem::create_directories(dir_);
  MssqlState state = {{"server_name", "KXFAKESQL"},
                      {"lsn", 1000},
                      {"next_backup_id", 1},
                      {"logins", {{login, password}}},
                      {"databases", MssqlState::object()}};
  for (const char* name : {"master", "tempdb", "model", "msdb"}) {
    MssqlState db = make_mssql_database(name);
    db["system"] = true;
    state["databases"][name] = db;
  }
  {
    MssqlStateLock lock(dir_);
    save_mssql_state(dir_, state);
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the fake MS SQL server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeMssqlServer::~FakeMssqlServer() {
  if (::write(wake_fds_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void FakeMssqlServer::serve() {
  const std::string greeting = kFakeMssqlGreeting + dir_ + "\n";
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (::send(conn, greeting.data(), greeting.size(), MSG_NOSIGNAL) < 0) {
    }
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
  }
}

MssqlState FakeMssqlServer::state() const {
  MssqlStateLock lock(dir_);
  return load_mssql_state(dir_);
}

void FakeMssqlServer::update(const std::function<void(MssqlState&)>& change) const {
  MssqlStateLock lock(dir_);
  MssqlState state = load_mssql_state(dir_);
  change(state);
  save_mssql_state(dir_, state);
}

MssqlState FakeMssqlServer::database(const std::string& name) const {
  MssqlState s = state();
  return s["databases"].contains(name) ? s["databases"][name] : MssqlState();
}

std::vector<std::vector<std::string>> FakeMssqlServer::argv_log() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir_ + "/argv.log");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(MssqlState::parse(line).get<std::vector<std::string>>());
  }
  return out;
}

}  // namespace korvex::test
