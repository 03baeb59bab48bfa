// The FTP destination against vsftpd: plain FTP, explicit and implicit FTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "destinations/driver_suite.h"
#include "destinations/ftp_sink/ftp_destination.h"
#include "support/fault_proxy.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

// StorageCaFile names a copy of the test CA that a test may replace.
std::string ca_copy() { return temp_root() + "storage-ca.pem"; }

class StorageCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::copy_file(service_fact("FTP_CA_FILE"), ca_copy(), fs::copy_options::overwrite_existing);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "StorageCaFile=" << ca_copy() << "\n";
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new StorageCaEnvironment);

// The fault proxy before both servers and their passive ports, each at its
// own number.
FaultProxy& ftp_proxy() {
  static FaultProxy proxy = [] {
    std::vector<int> ports = {std::stoi(service_fact("FTP_PORT")), std::stoi(service_fact("FTP_IMPLICIT_PORT"))};
    for (int p = std::stoi(service_fact("FTP_PASV_MIN")); p <= std::stoi(service_fact("FTP_PASV_MAX")); ++p) {
      ports.push_back(p);
    }
    return FaultProxy(ports, true, false);
  }();
  return proxy;
}

DestinationParams ftp_settings(const std::string& mode, const std::string& folder, const std::string& password,
                               const std::string& host = service_fact("FTP_HOST")) {
  const bool implicit = mode == "Implicit";
  return {{"DestinationHost", host},
          {"DestinationPort", service_fact(implicit ? "FTP_IMPLICIT_PORT" : "FTP_PORT")},
          {"DestinationUser", service_fact("FTP_USER")},
          {"DestinationPassword", password},
          {"DestinationFtpProtocol", mode.empty() ? "FTP" : "FTPS"},
          {"SslMode", mode.empty() ? Map(nullptr) : Map(mode)},
          {"DestinationPath", service_fact("FTP_ROOT") + "/" + folder}};
}

DriverBackend ftp_backend(const std::string& name, const std::string& mode) {
  DriverBackend b;
  b.name = name;
  b.settings = [mode](const std::string& folder) { return ftp_settings(mode, folder, service_fact("FTP_PASSWORD")); };
  b.make = [](const DestinationParams& p, const TransferTuning& t) -> DestinationPtr {
    return std::make_unique<FTPDestination>(p, t);
  };
  b.wrong_login = [mode](const std::string& folder) { return ftp_settings(mode, folder, "Wrong-Pw-S3cret"); };
  b.login_error = "530";
  b.wrong_secret = "Wrong-Pw-S3cret";
  b.proxy = ftp_proxy;
  b.proxied = [mode](const std::string& folder) {
    return ftp_settings(mode, folder, service_fact("FTP_PASSWORD"), ftp_proxy().host());
  };
  b.break_listing = [](FaultProxy& proxy) { proxy.cut_after(1, FaultProxy::Flow::Down); };
  return b;
}

INSTANTIATE_TEST_SUITE_P(Ftp, DriverSuite,
                         ::testing::Values(ftp_backend("plain", ""), ftp_backend("explicit", "Explicit"),
                                           ftp_backend("implicit", "Implicit")),
                         backend_name);

class FtpLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_app_dir(true);
    fs::create_directories(out_);
    folder_ = "kx" + std::to_string(::getpid());
  }
  std::string out_ = temp_root() + "out/";
  std::string folder_;
};

// Nested folders are made level by level; an existing level is no failure.
TEST_F(FtpLiveTest, CreatesNestedFoldersLevelByLevel) {
  write_file(out_ + "a.zip", "one");
  const std::string password = service_fact("FTP_PASSWORD");
  FTPDestination d(ftp_settings("", folder_ + "/a/b", password));
  d.connect();
  d.send_backup_to_destination(out_, "a.zip");
  FTPDestination again(ftp_settings("", folder_ + "/a/b", password));
  again.connect();
  again.send_backup_to_destination(out_, "a.zip");
  FTPDestination upper(ftp_settings("", folder_ + "/a", password));
  upper.connect();
  EXPECT_EQ(upper.get_file_names_placed_at_destination(), std::vector<std::string>{"b"});
  EXPECT_EQ(read_file(service_fact("FTP_ROOT") + "/" + folder_ + "/a/b/a.zip"), "one");
  d.delete_file("a.zip");
}

// Debian 12's libcurl truncates FTPS uploads over TLS 1.3, which the server
// offers: every upload must arrive whole.
TEST_F(FtpLiveTest, RepeatedFtpsUploadsAllComplete) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  write_file(out_ + "part.zip", data);
  const std::string password = service_fact("FTP_PASSWORD");
  for (const char* mode : {"Explicit", "Implicit"}) {
    FTPDestination d(ftp_settings(mode, folder_ + mode, password));
    for (int i = 0; i < 6; ++i) {
      d.connect();
      d.send_backup_to_destination(out_, "part.zip");
      ASSERT_EQ(d.get_uploaded_file_size("part.zip"), 300000) << mode << " upload " << i;
    }
    d.delete_file("part.zip");
  }
}

// A server whose certificate another CA signed is refused, in both modes.
TEST_F(FtpLiveTest, FtpsWithAnotherCaFails) {
  const std::string key = temp_root() + "other.key";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Other CA' -keyout '" + key +
                          "' -out '" + ca_copy() + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string password = service_fact("FTP_PASSWORD");
  for (const char* mode : {"Explicit", "Implicit"}) {
    FTPDestination d(ftp_settings(mode, folder_, password));
    const auto error = error_of([&] { d.connect(); });
    ASSERT_TRUE(error.has_value()) << mode;
    EXPECT_NE(error->find("certificate"), std::string::npos) << *error;
    EXPECT_EQ(error->find(password), std::string::npos);
  }
}

}  // namespace
}  // namespace korvex::test
