// SSH tunnels through the loopback sshd to an echo server on this machine.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "definitions/error.h"
#include "helper/host_support.h"
#include "helper/process.h"
#include "helper/ssh_tunnel.h"
#include "support/services.h"

namespace korvex {
namespace {

using test::service_fact;

// The known-hosts file the agent reads; each test writes what it needs.
std::string known_hosts_path() { return test::temp_root() + "known_hosts"; }

class KnownHostsSetting : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ofstream conf(std::getenv("KORVEX_CONF"), std::ios::app);
    conf << "SshKnownHostsFile=" << known_hosts_path() << "\n";
  }
};
const auto* const kKnownHostsSetting = ::testing::AddGlobalTestEnvironment(new KnownHostsSetting);

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `data` and reads back as many bytes (the far end echoes).
std::string round_trip(int fd, const std::string& data) {
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::string back;
  char buf[65536];
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (back.size() < data.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  return back;
}

// A TCP echo server on 127.0.0.1 (test code: one thread per connection).
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted_;
        std::thread([fd] {
          char buf[65536];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class SshTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::prepare_app_dir();
    host_ = service_fact("SSH_HOST");
    port_ = std::stoi(service_fact("SSH_PORT"));
    user_ = service_fact("SSH_USER");
    password_ = service_fact("SSH_PASSWORD");
    server_known_hosts_ = service_fact("SSH_KNOWN_HOSTS");
    std::filesystem::copy_file(server_known_hosts_, known_hosts_path(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::unique_ptr<SshTunnel> open(const std::string& user, const std::string& password) {
    return set_ssh_tunnel_connection(host_, port_, user, password, "127.0.0.1", echo_.port());
  }
  int error_lines() {
    const std::string log = test::log_text();
    int n = 0;
    for (size_t at = log.find("ERROR - "); at != std::string::npos; at = log.find("ERROR - ", at + 1)) ++n;
    return n;
  }
  // The sshd's own log (beside its known-hosts file).
  std::string sshd_log() {
    return test::read_file(std::filesystem::path(server_known_hosts_).parent_path() / "sshd.log");
  }

  EchoServer echo_;
  std::string host_, user_, password_, server_known_hosts_;
  int port_ = 0;
};

TEST_F(SshTunnelTest, CarriesBytesBothWaysAndIsGoneAfterStop) {
  auto tunnel = open(user_, password_);
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(tunnel->is_started()) << tunnel->error();
  const int port = tunnel->local_bind_port();
  EXPECT_GT(port, 0);

  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  int a = connect_to(port), b = connect_to(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(round_trip(a, data) == data);
  EXPECT_EQ(round_trip(b, "second connection"), "second connection");
  // The client's end of input reaches the far end, whose close comes back.
  ::shutdown(a, SHUT_WR);
  char c;
  EXPECT_EQ(::recv(a, &c, 1, 0), 0);
  ::close(a);
  ::close(b);
  EXPECT_EQ(echo_.accepted(), 2);

  tunnel->stop();
  EXPECT_EQ(connect_to(port), -1);
  EXPECT_EQ(test::error_of([&] { tunnel->local_bind_port(); }),
            "SSH tunnel to 127.0.0.1:" + std::to_string(echo_.port()) + " is not running");
  EXPECT_EQ(error_lines(), 0) << test::log_text();
}

TEST_F(SshTunnelTest, TwoTunnelsAtOnceAndTheDestructorStops) {
  int first_port = 0;
  {
    auto one = open(user_, password_);
    auto two = open(user_, password_);
    ASSERT_TRUE(one && one->is_started() && two && two->is_started());
    first_port = one->local_bind_port();
    EXPECT_NE(first_port, two->local_bind_port());
    int fd = connect_to(two->local_bind_port());
    EXPECT_EQ(round_trip(fd, "via two"), "via two");
    ::close(fd);
  }
  EXPECT_EQ(connect_to(first_port), -1);
}

TEST_F(SshTunnelTest, ACopyOfTheOwnerCannotStopIt) {
  auto tunnel = open(user_, password_);
  ASSERT_TRUE(tunnel && tunnel->is_started());
  pid_t copy = ::fork();
  if (copy == 0) {
    tunnel->stop();
    tunnel.reset();
    ::_exit(0);
  }
  ::waitpid(copy, nullptr, 0);
  int fd = connect_to(tunnel->local_bind_port());
  EXPECT_EQ(round_trip(fd, "still here"), "still here");
  ::close(fd);
}

TEST_F(SshTunnelTest, UnknownOrChangedHostKeyFailsBeforeAnyLogin) {
  // A user name that sshd would report as soon as a login were attempted.
  const std::string probe = "kxprobe" + std::to_string(::getpid());
  const std::string key = test::temp_root() + "other_key";
  std::filesystem::remove(key);
  run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
  std::string pub = test::read_file(key + ".pub");
  const std::string other_key = "[127.0.0.1]:" + std::to_string(port_) + " " + pub.substr(0, pub.rfind(' ')) + "\n";
  struct Case {
    const char* name;
    std::string known_hosts;
    const char* reason;
  };
  const Case cases[] = {
      {"unlisted", "", "is not listed in"},
      {"changed", other_key, "differs from the one listed in"},
  };
  for (const auto& c : cases) {
    std::ofstream(known_hosts_path(), std::ios::trunc) << c.known_hosts;
    const int before = error_lines();
    auto started = std::chrono::steady_clock::now();
    auto tunnel = open(probe, password_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    ASSERT_TRUE(tunnel) << c.name;
    EXPECT_FALSE(tunnel->is_started()) << c.name;
    EXPECT_NE(tunnel->error().find(c.reason), std::string::npos) << c.name << ": " << tunnel->error();
    EXPECT_EQ(test::error_of([&] { tunnel->local_bind_port(); }),
              "SSH tunnel to 127.0.0.1:" + std::to_string(echo_.port()) + " is not running: " + tunnel->error());
    EXPECT_EQ(error_lines(), before + 1) << c.name;
    EXPECT_NE(test::log_text().find(tunnel->error()), std::string::npos);
  }
  std::filesystem::remove(known_hosts_path());
  auto missing = open(probe, password_);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->error().find("does not exist"), std::string::npos) << missing->error();
  EXPECT_EQ(sshd_log().find("Invalid user " + probe), std::string::npos) << "a login reached the server";

  // Control: with the key listed, the same attempt does reach sshd's login.
  std::filesystem::copy_file(server_known_hosts_, known_hosts_path());
  auto control = open(probe, password_);
  ASSERT_TRUE(control);
  EXPECT_FALSE(control->is_started());
  EXPECT_NE(sshd_log().find("Invalid user " + probe), std::string::npos);
}

TEST_F(SshTunnelTest, RefusedLoginAndUnreachableServerFailFast) {
  const int before = error_lines();
  auto started = std::chrono::steady_clock::now();
  auto wrong = open(user_, "not the password");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->is_started());
  EXPECT_NE(wrong->error().find("login as " + user_), std::string::npos) << wrong->error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(error_lines(), before + 1);
  EXPECT_EQ(test::log_text().find("not the password"), std::string::npos);

  // A closed port: nothing listens there once the echo server is gone.
  int closed_port;
  {
    EchoServer gone;
    closed_port = gone.port();
  }
  auto unreachable = set_ssh_tunnel_connection(host_, closed_port, user_, password_, "127.0.0.1", echo_.port());
  ASSERT_TRUE(unreachable);
  EXPECT_NE(unreachable->error().find("cannot connect"), std::string::npos) << unreachable->error();
  EXPECT_EQ(test::log_text().find(password_), std::string::npos);

  // No SSH port given: the standard port 22.
  auto standard = set_ssh_tunnel_connection(host_, nullptr, user_, password_, "127.0.0.1", echo_.port());
  ASSERT_TRUE(standard);
  // Whatever port 22 holds here, the error names it.
  const std::string& why = standard->error();
  const size_t at = why.find(host_ + ":22");
  ASSERT_NE(at, std::string::npos) << why;
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(why[at + host_.size() + 3]))) << why;
}

TEST_F(SshTunnelTest, SettingsThatCannotMakeATunnelGiveNone) {
  const int before = error_lines();
  EXPECT_EQ(set_ssh_tunnel_connection("", port_, user_, password_, "127.0.0.1", echo_.port()), nullptr);
  EXPECT_EQ(set_ssh_tunnel_connection(host_, 70000, user_, password_, "127.0.0.1", echo_.port()), nullptr);
  EXPECT_EQ(set_ssh_tunnel_connection(host_, port_, user_, password_, "127.0.0.1", "port"), nullptr);
  EXPECT_EQ(error_lines(), before + 3);
}

TEST(SshKnownHosts, InstallationSettingNamesTheFile) {
  EXPECT_EQ(ssh_known_hosts_file(), known_hosts_path());
}

}  // namespace
}  // namespace korvex
