#include "helper/ssh_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "definitions/definitions.h"
#include "helper/logger.h"
#include "helper/shared_library.h"

namespace korvex {

namespace {

const char* const kDefaultKnownHosts = "/etc/korvex/known_hosts";

// The libssh functions the tunnel calls. libssh and what it pulls in are
// loaded by the first tunnel, in the process that starts it, so its forwarding
// child inherits them and a load failure is reported before anything forks.
struct SshApi {
  decltype(&ssh_new) new_session;
  decltype(&ssh_free) free_session;
  decltype(&ssh_options_set) options_set;
  decltype(&ssh_get_error) get_error;
  decltype(&ssh_connect) connect;
  decltype(&ssh_disconnect) disconnect;
  decltype(&ssh_session_is_known_server) session_is_known_server;
  decltype(&ssh_userauth_password) userauth_password;
  decltype(&ssh_is_connected) is_connected;
  decltype(&ssh_get_fd) get_fd;
  decltype(&ssh_channel_new) channel_new;
  decltype(&ssh_channel_open_forward) channel_open_forward;
  decltype(&ssh_channel_write) channel_write;
  decltype(&ssh_channel_send_eof) channel_send_eof;
  decltype(&ssh_channel_read_nonblocking) channel_read_nonblocking;
  decltype(&ssh_channel_is_eof) channel_is_eof;
  decltype(&ssh_channel_is_open) channel_is_open;
  decltype(&ssh_channel_is_closed) channel_is_closed;
  decltype(&ssh_channel_close) channel_close;
  decltype(&ssh_channel_free) channel_free;
};

// Loads libssh once per process; a failure is retried on the next call.
const SshApi& libssh() {
  return function_table<SshApi>("libssh.so.4", [](const SharedLibrary& library, SshApi& f) {
    library.resolve(f.new_session, "ssh_new");
    library.resolve(f.free_session, "ssh_free");
    library.resolve(f.options_set, "ssh_options_set");
    library.resolve(f.get_error, "ssh_get_error");
    library.resolve(f.connect, "ssh_connect");
    library.resolve(f.disconnect, "ssh_disconnect");
    library.resolve(f.session_is_known_server, "ssh_session_is_known_server");
    library.resolve(f.userauth_password, "ssh_userauth_password");
    library.resolve(f.is_connected, "ssh_is_connected");
    library.resolve(f.get_fd, "ssh_get_fd");
    library.resolve(f.channel_new, "ssh_channel_new");
    library.resolve(f.channel_open_forward, "ssh_channel_open_forward");
    library.resolve(f.channel_write, "ssh_channel_write");
    library.resolve(f.channel_send_eof, "ssh_channel_send_eof");
    library.resolve(f.channel_read_nonblocking, "ssh_channel_read_nonblocking");
    library.resolve(f.channel_is_eof, "ssh_channel_is_eof");
    library.resolve(f.channel_is_open, "ssh_channel_is_open");
    library.resolve(f.channel_is_closed, "ssh_channel_is_closed");
    library.resolve(f.channel_close, "ssh_channel_close");
    library.resolve(f.channel_free, "ssh_channel_free");
  });
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int port_number(const Map& value, const char* what) {
  long long port = whole_number(value, Fraction::refuse);
  if (port < 1 || port > 65535) throw Error(std::string("SSH tunnel: ") + what + " " + value_text(value) + " is out of range");
  return static_cast<int>(port);
}

// One forwarded connection: the local client's socket and its SSH channel.
struct Forward {
  int fd = -1;
  ssh_channel channel = nullptr;
  bool client_done = false;   // the client sent its end; EOF passed on
  bool channel_done = false;  // the far end sent its end; passed on to the client
  bool closed = false;
};

void close_forward(Forward& f) {
  if (f.channel) {
    const SshApi& ssh = libssh();
    if (ssh.channel_is_open(f.channel)) ssh.channel_close(f.channel);
    ssh.channel_free(f.channel);
    f.channel = nullptr;
  }
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
  f.closed = true;
}

void child_log_error(const std::string& text) {
  try {
    if (LoggerPtr logger = set_logger()) logger->error(text);
  } catch (...) {
  }
}

// Tells the parent why the tunnel did not start and ends the child.
[[noreturn]] void fail_start(int report_fd, std::string& password, const std::string& reason) {
  explicit_bzero(password.data(), password.size());
  std::string message = "E" + reason;
  write_all(report_fd, message.data(), message.size());
  ::_exit(1);
}

// The forwarding child. Reports "P<port>\n" once it listens, or "E<reason>"
// when it cannot start; never returns.
[[noreturn]] void run_forwarder(const std::string& host, int port, const std::string& user, std::string& password,
                                const std::string& remote_host, int remote_port, int timeout_seconds,
                                int report_fd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }
  const std::string where = host + ":" + std::to_string(port);
  auto fail = [&](const std::string& reason) { fail_start(report_fd, password, reason); };
  const SshApi& ssh = libssh();  // loaded by the parent

  ssh_session session = ssh.new_session();
  if (!session) fail("SSH tunnel: cannot create an SSH session");
  const std::string known_hosts = ssh_known_hosts_file();
  unsigned int port_u = static_cast<unsigned int>(port);
  long timeout = timeout_seconds;
  bool no_config = false;
  // Only what is set here counts: no OpenSSH configuration files, and the
  // installation's known-hosts file as the one list of known hosts.
  if (ssh.options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no_config) != SSH_OK ||
      ssh.options_set(session, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
      ssh.options_set(session, SSH_OPTIONS_PORT, &port_u) != SSH_OK ||
      ssh.options_set(session, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
      ssh.options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
      ssh.options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
      ssh.options_set(session, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK) {
    fail("SSH tunnel: invalid SSH settings for " + where + ": " + ssh.get_error(session));
  }
  // Without a readable list of known hosts no server can be verified.
  if (::access(known_hosts.c_str(), R_OK) != 0) {
    fail("SSH tunnel: cannot verify SSH server " + where + ": the known-hosts file " + known_hosts +
         (errno == ENOENT ? " does not exist" : std::string(" cannot be read: ") + std::strerror(errno)));
  }
  if (ssh.connect(session) != SSH_OK) {
    fail("SSH tunnel: cannot connect to SSH server " + where + ": " + ssh.get_error(session));
  }
  switch (ssh.session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
      fail_start(report_fd, password, "SSH tunnel: the host key of SSH server " + where + " differs from the one listed in " + known_hosts +
           "; refusing to connect");
    case SSH_KNOWN_HOSTS_OTHER:
      fail_start(report_fd, password, "SSH tunnel: SSH server " + where + " offered a host key of another type than the one listed in " +
           known_hosts + "; refusing to connect");
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      fail_start(report_fd, password, "SSH tunnel: cannot verify SSH server " + where + ": the known-hosts file " + known_hosts +
           " does not exist");
    case SSH_KNOWN_HOSTS_UNKNOWN:
      fail_start(report_fd, password, "SSH tunnel: the host key of SSH server " + where + " is not listed in " + known_hosts +
           "; refusing to connect");
    default:
      fail("SSH tunnel: cannot verify the host key of SSH server " + where + ": " + ssh.get_error(session));
  }
  int auth = ssh.userauth_password(session, nullptr, password.c_str());
  explicit_bzero(password.data(), password.size());
  if (auth != SSH_AUTH_SUCCESS) {
    fail("SSH tunnel: login as " + user + " to SSH server " + where + " failed: " +
         (auth == SSH_AUTH_DENIED ? std::string("access denied") : std::string(ssh.get_error(session))));
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail(std::string("SSH tunnel: cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  const int local_port = ntohs(addr.sin_port);
  std::string ready = "P" + std::to_string(local_port) + "\n";
  write_all(report_fd, ready.data(), ready.size());
  ::close(report_fd);

  std::vector<Forward> forwards;
  std::vector<char> buffer(64 * 1024);
  while (ssh.is_connected(session)) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    fds.push_back({ssh.get_fd(session), POLLIN, 0});
    for (const auto& f : forwards) fds.push_back({f.fd, static_cast<short>(f.client_done ? 0 : POLLIN), 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;

    // Client to far end.
    for (size_t i = 0; i < forwards.size(); ++i) {
      Forward& f = forwards[i];
      if (f.client_done || !(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(f.fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        if (ssh.channel_write(f.channel, buffer.data(), static_cast<uint32_t>(n)) != n) close_forward(f);
      } else if (n == 0) {
        ssh.channel_send_eof(f.channel);
        f.client_done = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        close_forward(f);
      }
    }
    // Far end to client: drain what the session holds for every channel.
    for (auto& f : forwards) {
      while (!f.closed) {
        int n = ssh.channel_read_nonblocking(f.channel, buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
        if (n > 0) {
          if (!write_all(f.fd, buffer.data(), static_cast<size_t>(n))) close_forward(f);
          continue;
        }
        if (n == SSH_ERROR) close_forward(f);
        break;
      }
      if (f.closed) continue;
      if (!f.channel_done && (ssh.channel_is_eof(f.channel) || ssh.channel_is_closed(f.channel))) {
        ::shutdown(f.fd, SHUT_WR);
        f.channel_done = true;
      }
      if (ssh.channel_is_closed(f.channel) || (f.client_done && f.channel_done)) close_forward(f);
    }
    std::erase_if(forwards, [](const Forward& f) { return f.closed; });

    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Forward f;
        f.fd = fd;
        f.channel = ssh.channel_new(session);
        if (!f.channel || ssh.channel_open_forward(f.channel, remote_host.c_str(), remote_port, "127.0.0.1",
                                                   local_port) != SSH_OK) {
          child_log_error("SSH tunnel: cannot open a channel to " + remote_host + ":" +
                          std::to_string(remote_port) + " through " + where + ": " + ssh.get_error(session));
          close_forward(f);
        } else {
          forwards.push_back(f);
        }
      }
    }
  }
  child_log_error("SSH tunnel: the connection to SSH server " + where + " was lost");
  for (auto& f : forwards) close_forward(f);
  ssh.disconnect(session);
  ssh.free_session(session);
  ::_exit(1);
}

void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

std::string ssh_known_hosts_file() {
  std::string path = installation_setting("SshKnownHostsFile").value_or("");
  return path.empty() ? kDefaultKnownHosts : path;
}

SshTunnel::SshTunnel(std::string ssh_host, int ssh_port, std::string ssh_user, std::string ssh_password,
                     std::string remote_host, int remote_port)
    : ssh_host_(std::move(ssh_host)),
      ssh_user_(std::move(ssh_user)),
      ssh_password_(std::move(ssh_password)),
      remote_host_(std::move(remote_host)),
      ssh_port_(ssh_port),
      remote_port_(remote_port) {}

SshTunnel::~SshTunnel() {
  stop();
  wipe(ssh_password_);
}

void SshTunnel::start() {
  if (is_started()) return;
  error_.clear();
  const std::string where = ssh_host_ + ":" + std::to_string(ssh_port_);
  try {
    libssh();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw Error(std::string("SSH tunnel: ") + std::strerror(errno));
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      throw Error(std::string("SSH tunnel: cannot start the forwarding process: ") + std::strerror(err));
    }
    if (pid == 0) {
      ::close(report[0]);
      run_forwarder(ssh_host_, ssh_port_, ssh_user_, ssh_password_, remote_host_, remote_port_,
                    connect_timeout_seconds_, report[1], parent);
    }
    ::close(report[1]);
    int handle = ::pidfd_open(pid, 0);

    // The child connects, verifies, logs in and listens; each blocking step
    // has the connect time-out, so this wait is bounded as well.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(3 * connect_timeout_seconds_ + 5);
    std::string message;
    bool timed_out = false;
    while (true) {
      if (message.size() > 1 && message[0] == 'P' && message.back() == '\n') break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{report[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        timed_out = r == 0;
        break;
      }
      char chunk[512];
      ssize_t n = ::read(report[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      message.append(chunk, static_cast<size_t>(n));
    }
    ::close(report[0]);

    if (message.size() > 1 && message[0] == 'P' && message.back() == '\n') {
      child_ = pid;
      owner_ = parent;
      child_handle_ = handle;
      local_port_ = static_cast<int>(whole_number(message.substr(1)));
      wipe(ssh_password_);
      return;
    }
    // Not started: nothing may stay behind.
    if (handle >= 0) {
      ::pidfd_send_signal(handle, SIGKILL, nullptr, 0);
      ::close(handle);
    } else {
      ::kill(pid, SIGKILL);  // our unreaped child: its id cannot have been reused
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!message.empty() && message[0] == 'E') throw Error(message.substr(1));
    if (timed_out) {
      throw Error("SSH tunnel: SSH server " + where + " did not complete the connection within " +
                  std::to_string(3 * connect_timeout_seconds_ + 5) + " seconds");
    }
    throw Error("SSH tunnel: the forwarding process for " + where + " ended before it started");
  } catch (const std::exception& e) {
    error_ = e.what();
    wipe(ssh_password_);
    throw Error(error_);
  }
}

int SshTunnel::local_bind_port() const {
  if (!is_started()) {
    throw Error("SSH tunnel to " + remote_host_ + ":" + std::to_string(remote_port_) + " is not running" +
                (error_.empty() ? std::string() : ": " + error_));
  }
  return local_port_;
}

void SshTunnel::stop() {
  if (child_ <= 0) return;
  // A forked copy of the owner has a copy of this object but not the child.
  if (::getpid() == owner_) {
    // The handle names exactly the child started here, even if its id were
    // reused meanwhile.
    if (child_handle_ >= 0) ::pidfd_send_signal(child_handle_, SIGKILL, nullptr, 0);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (child_handle_ >= 0) ::close(child_handle_);
  child_handle_ = -1;
  child_ = -1;
  local_port_ = 0;
}

std::unique_ptr<SshTunnel> set_ssh_tunnel_connection(const std::string& ssh_host, const Map& ssh_port,
                                                     const std::string& ssh_user, const std::string& ssh_password,
                                                     const std::string& sql_hostname, const Map& sql_port) {
  return handle_function_exceptions([&]() -> std::unique_ptr<SshTunnel> {
    LoggerPtr logger = set_logger();
    std::unique_ptr<SshTunnel> tunnel;
    try {
      if (ssh_host.empty()) throw Error("SSH tunnel: no SSH host given");
      if (sql_hostname.empty()) throw Error("SSH tunnel: no database host given");
      int ssh_port_number = ssh_port.is_null() ? 22 : port_number(ssh_port, "SSH port");
      int sql_port_number = port_number(sql_port, "database port");
      tunnel = std::make_unique<SshTunnel>(ssh_host, ssh_port_number, ssh_user, ssh_password, sql_hostname,
                                           sql_port_number);
      tunnel->start();
    } catch (const std::exception& e) {
      try {
        if (logger) logger->error(e.what());
      } catch (...) {
      }
    }
    return tunnel;
  });
}

}  // namespace korvex
