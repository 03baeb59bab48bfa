// A loopback TCP proxy that stands in front of a test server and breaks the
// traffic on cue: the storage faults of the driver suite.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvex::test {

// Listens on a loopback address of its own (the first of kHosts whose ports
// are free, so parallel tests each get one) and forwards each connection to 127.0.0.1 at
// the server's port, in a process of its own (so its sockets, memory and
// signals are not the test's); the test cues it over a socket. Until cued it passes bytes as
// they come. Cues count the bytes from the moment they are given, over every
// connection, in one direction:
// - cut: once that many more bytes went that way, every open connection is
//   reset on both sides; later connections pass again;
// - stall: once that many more bytes went that way, nothing more moves on any
//   connection, new ones included, until clear() or the proxy goes (then the
//   held connections are reset);
// - fail_request: the Nth HTTP request from now gets the given status from
//   the proxy itself and its connection is closed (HTTP servers only).
// An FTP server's passive ports are listened on at their own numbers, since
// the client connects to the control connection's address at the port the
// server names.
class FaultProxy {
 public:
  // 127.0.0.2 to 127.0.0.33; the FTP test server's certificate names them all.
  static constexpr int kHosts = 32;
  enum class Flow { Up, Down };  // client to server, server to client

  // ports: the server ports to stand in front of; with same_ports each is
  // listened on at its own number, else at a free one (port_for names it).
  // http: the client's stream is read as HTTP requests (for fail_request and
  // request_lines).
  FaultProxy(const std::vector<int>& ports, bool same_ports, bool http);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // The proxy's address, and its port for a server port.
  const std::string& host() const;
  int port_for(int server_port) const;

  void cut_after(std::int64_t bytes, Flow flow = Flow::Up);
  void stall_after(std::int64_t bytes, Flow flow = Flow::Up);
  void fail_request(int nth, int status = 503);
  // Back to passing everything; stalled connections are reset.
  void clear();

  // The request lines ("PUT /b/k?partNumber=1&uploadId=..."), in arrival order.
  std::vector<std::string> request_lines() const;
  // Whether a cut, a stall or a failed request has happened since the cue.
  bool fired() const;
  // Connections accepted so far (while stalled too).
  long connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvex::test
