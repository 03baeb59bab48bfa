// The FTP destination's SFTP transport against OpenSSH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "destinations/driver_suite.h"
#include "destinations/ftp_sink/ftp_destination.h"
#include "support/fault_proxy.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

FaultProxy& sftp_proxy() {
  static FaultProxy proxy({std::stoi(service_fact("SSH_PORT"))}, false, false);
  return proxy;
}

// SshKnownHostsFile names a copy of the server's entry that a test may replace.
std::string known_hosts() { return temp_root() + "known_hosts"; }

class KnownHostsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::copy_file(service_fact("SSH_KNOWN_HOSTS"), known_hosts(), fs::copy_options::overwrite_existing);
    // The same key where the fault proxy stands in for the server.
    std::string type, key;
    std::ifstream(service_fact("SSH_HOST_KEY_PUB")) >> type >> key;
    std::ofstream(known_hosts(), std::ios::app) << "[" << sftp_proxy().host() << "]:"
                                                << sftp_proxy().port_for(std::stoi(service_fact("SSH_PORT"))) << " "
                                                << type << " " << key << "\n";
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "SshKnownHostsFile=" << known_hosts() << "\n";
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new KnownHostsEnvironment);


DestinationParams sftp_settings(const std::string& folder, const std::string& password,
                                const std::string& host = service_fact("SSH_HOST")) {
  return {{"DestinationHost", host},
          {"DestinationPort", service_fact("SSH_PORT")},
          {"DestinationUser", service_fact("SSH_USER")},
          {"DestinationPassword", password},
          {"DestinationFtpProtocol", "SFTP"},
          {"SslMode", nullptr},
          {"DestinationPath", service_fact("SSH_HOME") + "/" + folder}};
}

DriverBackend sftp_backend() {
  DriverBackend b;
  b.name = "sftp";
  b.settings = [](const std::string& folder) { return sftp_settings(folder, service_fact("SSH_PASSWORD")); };
  b.make = [](const DestinationParams& p, const TransferTuning& t) -> DestinationPtr {
    return std::make_unique<FTPDestination>(p, t);
  };
  b.wrong_login = [](const std::string& folder) { return sftp_settings(folder, "Wrong-Pw-S3cret"); };
  b.login_error = "uthentication";
  b.wrong_secret = "Wrong-Pw-S3cret";
  b.proxy = sftp_proxy;
  b.proxied = [](const std::string& folder) {
    DestinationParams p = sftp_settings(folder, service_fact("SSH_PASSWORD"), sftp_proxy().host());
    p["DestinationPort"] = std::to_string(sftp_proxy().port_for(std::stoi(service_fact("SSH_PORT"))));
    return p;
  };
  b.break_listing = [](FaultProxy& proxy) { proxy.cut_after(1, FaultProxy::Flow::Down); };
  return b;
}

INSTANTIATE_TEST_SUITE_P(Sftp, DriverSuite, ::testing::Values(sftp_backend()), backend_name);

std::string sshd_log() { return read_file(fs::path(service_fact("SSH_HOME")).parent_path() / "sshd.log"); }

// An unknown or changed host key fails before the login starts, and the
// known-hosts file stays as it was. The login name is this test's own, so
// sshd's log, shared with concurrent tests, shows whether it was ever sent.
TEST(SftpHostKeyTest, UnknownOrChangedKeyFailsBeforeTheLogin) {
  prepare_app_dir(true);
  const std::string key = temp_root() + "other_key";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + key + "'").c_str()), 0);
  const std::string pub = read_file(key + ".pub");
  const std::string changed = "[127.0.0.1]:" + service_fact("SSH_PORT") + " " + pub.substr(0, pub.rfind(' ')) + "\n";
  const std::string probe = "kxprobe" + std::to_string(::getpid());
  for (const std::string& content : {std::string("# no hosts\n"), changed}) {
    write_file(known_hosts(), content);
    DestinationParams settings = sftp_settings("kx", "Probe-Pw-S3cret");
    settings["DestinationUser"] = probe;
    FTPDestination d(settings);
    const auto error = error_of([&] { d.connect(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(read_file(known_hosts()), content);
    EXPECT_EQ(error->find("S3cret"), std::string::npos) << *error;
  }
  ::sleep(1);  // sshd writes its log lines asynchronously
  EXPECT_EQ(sshd_log().find(probe), std::string::npos);
  // The same probe with the right key reaches the login, so the check above can fail.
  fs::copy_file(service_fact("SSH_KNOWN_HOSTS"), known_hosts(), fs::copy_options::overwrite_existing);
  DestinationParams settings = sftp_settings("kx", "Probe-Pw-S3cret");
  settings["DestinationUser"] = probe;
  FTPDestination d(settings);
  EXPECT_TRUE(error_of([&] { d.connect(); }).has_value());
  ::sleep(1);
  EXPECT_NE(sshd_log().find(probe), std::string::npos);
}

}  // namespace
}  // namespace korvex::test
