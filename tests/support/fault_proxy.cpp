#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sstream>
#include <utility>

namespace korvex::test {

namespace {

constexpr size_t kChunk = 64 << 10;
// A side stops reading while this much waits to be written to the other.
constexpr size_t kBacklog = 256 << 10;

void nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with a reset, as a dropped connection looks to the peer.
void reset(int& fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  fd = -1;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A listening socket, or -1 when the address is taken.
int listen_on(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return -1;
    throw std::runtime_error("fault proxy: cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  nonblocking(fd);
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int connect_to_server(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  nonblocking(fd);
  return fd;
}

// Writes what it can of `pending` to fd; false when the peer is gone.
bool flush(int fd, std::string& pending) {
  while (!pending.empty()) {
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    pending.erase(0, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct FaultProxy::State {
  struct Listener {
    int fd;
    int server_port;
  };
  struct Connection {
    int client = -1;
    int server = -1;
    std::string to_server;
    std::string to_client;
    bool client_done = false;  // the client sent its end
    bool server_done = false;
    // HTTP: the head of the request being read, the body bytes still due,
    // and whether this connection only drains its client after a refusal.
    std::string head;
    std::int64_t body_left = 0;
    bool refused = false;
  };
  enum class Cue { None, Cut, Stall, Fail };

  bool http = false;
  std::string host;
  std::vector<Listener> listeners;
  std::map<int, int> ports;
  std::vector<std::unique_ptr<Connection>> connections;

  Cue cue = Cue::None;
  Flow flow = Flow::Up;
  std::int64_t bytes_left = 0;
  int requests_left = 0;
  int status = 503;
  bool stalled = false;
  bool fired = false;
  long accepted = 0;
  std::vector<std::string> lines;

  // The test's end of the control socket (in the test) or the proxy's (in
  // the proxy's process), and the proxy's process.
  int control = -1;
  pid_t child = -1;
  std::string commands;  // received, not yet complete

  void reset_all() {
    for (auto& c : connections) {
      reset(c->client);
      reset(c->server);
    }
    connections.clear();
  }

  // How many of n bytes may move in `way` before a byte cue fires; fires it
  // once they have moved (a cut resets everything, a stall holds it).
  size_t allowance(Flow way, size_t n) {
    if ((cue != Cue::Cut && cue != Cue::Stall) || flow != way) return n;
    if (static_cast<std::int64_t>(n) < bytes_left) {
      bytes_left -= static_cast<std::int64_t>(n);
      return n;
    }
    return static_cast<size_t>(std::exchange(bytes_left, 0));
  }
  bool byte_cue_due(Flow way) const { return (cue == Cue::Cut || cue == Cue::Stall) && flow == way && bytes_left <= 0; }

  // Client bytes read as HTTP: request lines recorded, the Nth request
  // refused with the cued status.
  void from_client_http(Connection& c, const char* data, size_t n) {
    size_t at = 0;
    while (at < n && !c.refused) {
      if (c.body_left > 0) {
        const size_t take = static_cast<size_t>(std::min<std::int64_t>(c.body_left, static_cast<std::int64_t>(n - at)));
        c.to_server.append(data + at, take);
        c.body_left -= static_cast<std::int64_t>(take);
        at += take;
        continue;
      }
      c.head.append(data + at, n - at);
      at = n;
      const size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string rest = c.head.substr(end + 4);
      std::string head = c.head.substr(0, end + 4);
      c.head.clear();
      lines.push_back(head.substr(0, head.find("\r\n")));
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      const size_t length = lower.find("\r\ncontent-length:");
      const std::int64_t body = length == std::string::npos ? 0 : std::atoll(head.c_str() + length + 17);
      if (cue == Cue::Fail && --requests_left == 0) {
        cue = Cue::None;
        fired = true;
        c.refused = true;
        c.to_client = "HTTP/1.1 " + std::to_string(status) + " Fault Proxy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        reset(c.server);
        c.server_done = true;
        break;
      }
      c.to_server += head;
      c.body_left = body;
      // What followed the head in this read goes through the same steps.
      if (!rest.empty()) {
        from_client_http(c, rest.data(), rest.size());
        return;
      }
    }
  }

  // Reads one side into the other's queue. False when the connection is over.
  bool pump(Connection& c, bool from_client) {
    char buffer[kChunk];
    const int fd = from_client ? c.client : c.server;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (got == 0) {
      (from_client ? c.client_done : c.server_done) = true;
      return true;
    }
    if (from_client && c.refused) return true;  // drained
    const Flow way = from_client ? Flow::Up : Flow::Down;
    const size_t moved = allowance(way, static_cast<size_t>(got));
    if (from_client) {
      if (http) from_client_http(c, buffer, moved);
      else c.to_server.append(buffer, moved);
    } else {
      c.to_client.append(buffer, moved);
    }
    if (byte_cue_due(way)) {
      fired = true;
      // What was let through still goes out.
      for (auto& other : connections) {
        if (other->server >= 0) flush(other->server, other->to_server);
        flush(other->client, other->to_client);
      }
      const bool cut = cue == Cue::Cut;
      cue = Cue::None;
      if (cut) {
        reset_all();
        return false;
      }
      stalled = true;
    }
    return true;
  }

  // One command line from the test; the answer line.
  std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "cut" || verb == "stall") {
      std::string way;
      in >> bytes_left >> way;
      cue = verb == "cut" ? Cue::Cut : Cue::Stall;
      flow = way == "down" ? Flow::Down : Flow::Up;
      fired = false;
    } else if (verb == "fail") {
      in >> requests_left >> status;
      cue = Cue::Fail;
      fired = false;
    } else if (verb == "clear") {
      cue = Cue::None;
      if (stalled) {
        stalled = false;
        reset_all();
      }
    } else if (verb == "fired") {
      return fired ? "1" : "0";
    } else if (verb == "accepted") {
      return std::to_string(accepted);
    } else if (verb == "lines") {
      std::string out = std::to_string(lines.size());
      for (const std::string& l : lines) out += "\n" + l;
      return out;
    }
    return "ok";
  }

  // Serves the test's commands and the connections until the test closes
  // its end.
  void run() {
    while (true) {
      std::vector<pollfd> fds;
      std::vector<std::pair<Connection*, bool>> owners;  // per fd: connection, is client
      {
        fds.push_back({control, POLLIN, 0});
        owners.emplace_back(nullptr, false);
        for (const Listener& l : listeners) {
          fds.push_back({l.fd, POLLIN, 0});
          owners.emplace_back(nullptr, false);
        }
        if (!stalled) {
          for (auto& c : connections) {
            short client_events = 0, server_events = 0;
            if (!c->client_done && c->to_server.size() < kBacklog) client_events |= POLLIN;
            if (!c->to_client.empty()) client_events |= POLLOUT;
            if (c->server >= 0 && !c->server_done && c->to_client.size() < kBacklog) server_events |= POLLIN;
            if (c->server >= 0 && !c->to_server.empty()) server_events |= POLLOUT;
            fds.push_back({c->client, client_events, 0});
            owners.emplace_back(c.get(), true);
            if (c->server >= 0) {
              fds.push_back({c->server, server_events, 0});
              owners.emplace_back(c.get(), false);
            }
          }
        }
      }
      ::poll(fds.data(), fds.size(), 200);
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char buffer[256];
        const ssize_t n = ::read(control, buffer, sizeof buffer);
        if (n <= 0) break;
        commands.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = commands.find('\n')) != std::string::npos) {
          const std::string answer = command(commands.substr(0, end)) + "\n";
          commands.erase(0, end + 1);
          std::string pending = answer;
          while (!pending.empty()) {
            const ssize_t w = ::write(control, pending.data(), pending.size());
            if (w <= 0) break;
            pending.erase(0, static_cast<size_t>(w));
          }
        }
      }
      for (size_t i = 1; i <= listeners.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        while (true) {
          const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (client < 0) break;
          ++accepted;
          auto c = std::make_unique<Connection>();
          c->client = client;
          c->server = connect_to_server(listeners[i - 1].server_port);
          if (c->server < 0) {
            reset(c->client);
            continue;
          }
          connections.push_back(std::move(c));
        }
      }
      if (stalled) continue;
      std::vector<Connection*> over;
      for (size_t i = 1 + listeners.size(); i < fds.size(); ++i) {
        Connection* c = owners[i].first;
        const bool is_client = owners[i].second;
        if (std::none_of(connections.begin(), connections.end(), [&](const auto& p) { return p.get() == c; })) {
          continue;  // reset meanwhile
        }
        const short ev = fds[i].revents;
        if (ev & (POLLERR | POLLNVAL)) {
          over.push_back(c);
          continue;
        }
        if ((ev & (POLLIN | POLLHUP)) && !pump(*c, is_client)) {
          if (connections.empty()) break;  // a cut reset everything
          over.push_back(c);
          continue;
        }
        if (stalled) break;
        const bool ok = is_client ? flush(c->client, c->to_client) : (c->server < 0 || flush(c->server, c->to_server));
        if (!ok) over.push_back(c);
      }
      if (stalled) continue;
      // Ends passed on once their queue is empty; a connection whose both
      // ends are over goes.
      for (auto& c : connections) {
        if (c->client_done && c->to_server.empty() && c->server >= 0) ::shutdown(c->server, SHUT_WR);
        if ((c->server_done && c->to_client.empty()) || (c->refused && c->to_client.empty())) {
          ::shutdown(c->client, SHUT_WR);
        }
        if (c->client_done && c->server_done && c->to_client.empty()) over.push_back(c.get());
      }
      for (Connection* c : over) {
        auto it = std::find_if(connections.begin(), connections.end(), [&](const auto& p) { return p.get() == c; });
        if (it == connections.end()) continue;
        if ((*it)->client_done && (*it)->server_done) {
          close_fd((*it)->client);
          close_fd((*it)->server);
        } else {
          reset((*it)->client);
          reset((*it)->server);
        }
        connections.erase(it);
      }
    }
    reset_all();
  }

  // Sends a command and reads its answer (in the test's process): one line,
  // or for "lines" a count and that many lines.
  std::string ask(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(control, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
      throw std::runtime_error("fault proxy: its process is gone");
    }
    const auto read_line = [&] {
      std::string text;
      char c;
      while (true) {
        if (::read(control, &c, 1) != 1) throw std::runtime_error("fault proxy: its process is gone");
        if (c == '\n') return text;
        text += c;
      }
    };
    std::string answer = read_line();
    if (line == "lines") {
      for (unsigned long n = std::stoul(answer); n > 0; --n) answer += "\n" + read_line();
    }
    return answer;
  }
};

FaultProxy::FaultProxy(const std::vector<int>& ports, bool same_ports, bool http)
    : state_(std::make_shared<State>()) {
  state_->http = http;
  // The first address whose ports are all free; parallel tests take others.
  for (int k = 0; k < kHosts && state_->listeners.size() < ports.size(); ++k) {
    for (auto& l : state_->listeners) ::close(l.fd);
    state_->listeners.clear();
    state_->host = "127.0.0." + std::to_string(2 + (::getpid() + k) % kHosts);
    for (int port : ports) {
      const int fd = listen_on(state_->host, same_ports ? port : 0);
      if (fd < 0) break;
      state_->listeners.push_back({fd, port});
      state_->ports[port] = bound_port(fd);
    }
  }
  if (state_->listeners.size() < ports.size()) throw std::runtime_error("fault proxy: no free loopback address");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("fault proxy: no socket");
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  state_->child = ::fork();
  if (state_->child < 0) throw std::runtime_error("fault proxy: cannot fork");
  if (state_->child == 0) {
    // A process of its own: its sockets and memory are not the test's.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::signal(SIGPIPE, SIG_IGN);
    ::close(pair[0]);
    state_->control = pair[1];
    state_->run();
    ::_exit(0);
  }
  ::close(pair[1]);
  state_->control = pair[0];
  for (auto& l : state_->listeners) ::close(l.fd);
}

FaultProxy::~FaultProxy() {
  ::close(state_->control);
  int status = 0;
  ::waitpid(state_->child, &status, 0);
}

const std::string& FaultProxy::host() const { return state_->host; }

int FaultProxy::port_for(int server_port) const { return state_->ports.at(server_port); }

void FaultProxy::cut_after(std::int64_t bytes, Flow flow) {
  state_->ask("cut " + std::to_string(bytes) + (flow == Flow::Up ? " up" : " down"));
}

void FaultProxy::stall_after(std::int64_t bytes, Flow flow) {
  state_->ask("stall " + std::to_string(bytes) + (flow == Flow::Up ? " up" : " down"));
}

void FaultProxy::fail_request(int nth, int status) {
  state_->ask("fail " + std::to_string(nth) + " " + std::to_string(status));
}

void FaultProxy::clear() { state_->ask("clear"); }

std::vector<std::string> FaultProxy::request_lines() const {
  const std::string answer = state_->ask("lines");
  std::vector<std::string> out;
  std::istringstream in(answer);
  std::string line;
  std::getline(in, line);  // the count
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool FaultProxy::fired() const { return state_->ask("fired") == "1"; }

long FaultProxy::connections() const { return std::stol(state_->ask("accepted")); }

}  // namespace korvex::test
