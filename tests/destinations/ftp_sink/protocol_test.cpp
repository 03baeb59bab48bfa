// Protocol choice, construction and the connect port, without a server.
#include <gtest/gtest.h>

#include "destinations/ftp_sink/ftp_destination.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

DestinationParams ftp_settings(Map protocol, Map ssl_mode, Map port = 21) {
  return {{"DestinationHost", "127.0.0.1"}, {"DestinationPort", std::move(port)},
          {"DestinationUser", "u"},         {"DestinationPassword", "Pw-S3cret"},
          {"DestinationFtpProtocol", std::move(protocol)}, {"SslMode", std::move(ssl_mode)},
          {"DestinationPath", "backups"}};
}

class FtpProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare_app_dir(true); }
};

TEST_F(FtpProtocolTest, ProtocolTable) {
  const std::vector<std::tuple<Map, Map, std::string>> rows = {
      {"FTP", nullptr, "FTP"},           {"FTP", "Explicit", "FTP"},          {"FTP", "Implicit", "FTP"},
      {"SFTP", "Implicit", "FTP_IMPLICIT"}, {"FTPS", "Explicit", "FTP_EXPLICIT"}, {"SFTP", nullptr, "SFTP"},
      {"ftp", nullptr, "SFTP"},          {"FTPS", "implicit", "SFTP"},        {"SFTP", "", "SFTP"},
  };
  for (const auto& [protocol, mode, chosen] : rows) {
    EXPECT_EQ(FTPDestination::get_ftp_protocol(ftp_settings(protocol, mode)), chosen)
        << protocol.dump() << " " << mode.dump();
    EXPECT_EQ(FTPDestination(ftp_settings(protocol, mode)).protocol, chosen);
  }
}

TEST_F(FtpProtocolTest, ConstructionChecksTheSettings) {
  DestinationParams p = ftp_settings("SFTP", nullptr);
  p.erase("SslMode");
  EXPECT_EQ(error_of([&] { FTPDestination d(p); }), "the destination settings have no key 'SslMode'");
  p = ftp_settings("FTP", nullptr);
  p.erase("SslMode");
  EXPECT_EQ(FTPDestination(p).protocol, "FTP");  // the name decides before the mode is read
  p.erase("DestinationFtpProtocol");
  EXPECT_EQ(error_of([&] { FTPDestination d(p); }), "the destination settings have no key 'DestinationFtpProtocol'");
  EXPECT_EQ(error_of([&] { FTPDestination d(ftp_settings("FTP", nullptr, "twenty")); }),
            "DestinationPort is not a port number: twenty");
  EXPECT_EQ(error_of([&] { FTPDestination d(ftp_settings("FTP", nullptr, 70000)); }),
            "DestinationPort is not a port number: 70000");
  p = ftp_settings("FTP", nullptr);
  p["DestinationPath"] = "in\r\nDELE x";
  EXPECT_EQ(error_of([&] { FTPDestination d(p); }), "the destination folder holds a line break or NUL");
  p["DestinationPath"] = " /a/b/ ";
  EXPECT_EQ(FTPDestination(p).destination_path, "/ /a/b/ /");
  p["DestinationPath"] = "  ";
  EXPECT_EQ(FTPDestination(p).destination_path, "");
}

// Implicit FTPS takes its own port 990 when the settings hold plain FTP's
// numeric default; a port given as text is used as it stands.
TEST_F(FtpProtocolTest, ConnectPort) {
  const std::vector<std::tuple<Map, Map, Map, std::string>> rows = {
      {"FTPS", "Implicit", 21, "port 990"},
      {"FTPS", "Implicit", "21", "port 21"},
      {"FTP", nullptr, 21, "port 21"},
      {"FTPS", "Explicit", 21, "port 21"},
      {"FTP", nullptr, "1", "port 1"},
  };
  for (const auto& [protocol, mode, port, text] : rows) {
    FTPDestination d(ftp_settings(protocol, mode, port));
    const auto error = error_of([&] { d.connect(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(text), std::string::npos) << *error;
    EXPECT_EQ(error->find("S3cret"), std::string::npos);
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("try to set a connection to ftp"), std::string::npos);
  EXPECT_EQ(log.find("S3cret"), std::string::npos);
}

TEST_F(FtpProtocolTest, DestroyingLogsTheCloseEvenWithoutAConnection) {
  { FTPDestination d(ftp_settings("FTP", nullptr)); }
  EXPECT_NE(log_text().find("try to close a connection"), std::string::npos);
}

}  // namespace
}  // namespace korvex::test
