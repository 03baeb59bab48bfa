// RESTORE_BACKUP from every remote destination the agent builds: an archive
// stored there through the destination's own driver (vsftpd with FTP and
// explicit and implicit FTPS, the loopback sshd over SFTP, the S3 emulator,
// Azurite), restored into the loopback MariaDB under a new name.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud_order/server_message_fixture.h"
#include "destinations/destination/destination.h"
#include "helper/process.h"
#include "servers/mysql_engine/mariadb_server.h"
#include "support/mariadb_connection.h"
#include "support/services.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

constexpr long long kCredentials = 31;
const std::string kPassword = "remote 'pw\" $1";

// Where each storage service is, as the installation names it.
class StorageEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "StorageCaFile=" << service_fact("FTP_CA_FILE") << "\nSshKnownHostsFile=" << service_fact("SSH_KNOWN_HOSTS")
        << "\nS3Endpoint=" << service_fact("S3_ENDPOINT") << "\nS3Region=" << service_fact("S3_REGION")
        << "\nAzureBlobEndpoint=" << service_fact("AZURITE_BLOB_ENDPOINT") << "\n";
  }
};
[[maybe_unused]] ::testing::Environment* const g_storage_environment =
    ::testing::AddGlobalTestEnvironment(new StorageEnvironment);

// An XML attribute with its value escaped (passwords hold quotes and "&").
std::string attribute(const std::string& name, const std::string& value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return " " + name + "=\"" + escaped + "\"";
}

struct Remote {
  const char* name;
  Json destination_info;
  std::string folder;  // the backup's Folder at the destination
};

std::vector<Remote> remotes() {
  const std::string ftp_access =
      "<A" + attribute("UserName", service_fact("FTP_USER")) + attribute("Password", service_fact("FTP_PASSWORD")) + "/>";
  auto ftp = [&](const std::string& port, const std::string& protocol, const std::string& mode) {
    std::string settings = "<S" + attribute("HostName", service_fact("FTP_HOST")) + attribute("Port", port) +
                           attribute("Protocol", protocol);
    if (!mode.empty()) settings += attribute("SslMode", mode);
    return Json{{"DestinationId", 6}, {"DestinationType", 2}, {"DestinationSettings", settings + "/>"},
                {"AccessInfo", ftp_access}};
  };
  return {
      {"FTP", ftp(service_fact("FTP_PORT"), "FTP", ""), service_fact("FTP_ROOT") + "/kx-restore-ftp"},
      {"explicit FTPS", ftp(service_fact("FTP_PORT"), "FTPS", "Explicit"), service_fact("FTP_ROOT") + "/kx-restore-ftps"},
      {"implicit FTPS", ftp(service_fact("FTP_IMPLICIT_PORT"), "FTPS", "Implicit"),
       service_fact("FTP_ROOT") + "/kx-restore-ftpi"},
      {"SFTP",
       {{"DestinationId", 7},
        {"DestinationType", 2},
        {"DestinationSettings", "<S" + attribute("HostName", service_fact("SSH_HOST")) +
                                    attribute("Port", service_fact("SSH_PORT")) + attribute("Protocol", "SFTP") + "/>"},
        {"AccessInfo", "<A" + attribute("UserName", service_fact("SSH_USER")) +
                           attribute("Password", service_fact("SSH_PASSWORD")) + "/>"}},
       service_fact("SSH_HOME") + "/kx-restore"},
      {"S3",
       {{"DestinationId", 8},
        {"DestinationType", 3},
        {"DestinationSettings", "<S" + attribute("UseSsl", "false") + attribute("BucketName", service_fact("S3_BUCKET")) + "/>"},
        {"AccessInfo", "<A" + attribute("AccessKey", service_fact("S3_ACCESS_KEY")) +
                           attribute("SecretKey", service_fact("S3_SECRET_KEY")) + "/>"}},
       "kx-restore"},
      {"Azure",
       {{"DestinationId", 9},
        {"DestinationType", 8},
        {"DestinationSettings", "<S" + attribute("ContainerName", "kx-restore") + "/>"},
        {"AccessInfo", "<A" + attribute("AccountName", service_fact("AZURITE_ACCOUNT")) +
                           attribute("AccountKey", service_fact("AZURITE_KEY")) + "/>"}},
       "backups"},
  };
}

class RestoreRemoteTest : public ServerMessageTest {};

// The archive travels to each destination through its driver and back
// through the restore; every row comes back, and nothing stays locally.
TEST_F(RestoreRemoteTest, RestoresFromEveryRemoteDestination) {
  const std::string working = temp_root() + "work/", staging = temp_root() + "remote-staging/";
  fs::remove_all(staging);
  fs::create_directories(staging);
  const Map m = mariadb_connection();
  db.add_connection("mysql", "tcp", m["Host"], m["Port"], m["User"], service_fact("MARIADB_PASSWORD"), 0, nullptr,
                    nullptr, nullptr, nullptr, nullptr, "maria", kCredentials);
  mariadb_server.make_sample("kx_rr", "t1", 33);
  Map params = mariadb_connection();
  ASSERT_EQ(mariadb_server.engine(params)->backup_database("kx_rr", staging + "kx_rr"), ".sql");
  const std::string archive = "kx_rr202401011200.7z";
  CommandOptions options;
  options.cwd = staging;
  ASSERT_EQ(run_command_result({"7z", "a", "-bso0", "-p" + kPassword, staging + archive, "kx_rr.sql"}, options).exit_code,
            0);

  long long id = 500;
  for (const Remote& remote : remotes()) {
    SCOPED_TRACE(remote.name);
    cloud().reset();
    Destination factory;
    DestinationParams settings = factory.get_destination_settings(remote.destination_info);
    settings["DestinationPath"] = remote.folder;
    DestinationPtr store = factory.get_destination_class(remote.destination_info["DestinationType"])(settings);
    store->connect();
    store->send_backup_to_destination(staging, archive);
    store->close_connection();

    const std::string target = "kx_rr_" + std::to_string(++id);
    cloud().script("GetBackupsForRestoreEx",
                   {{"data", Json::array({{{"BackupObjects", Json::array({{{"Folder", remote.folder},
                                                                           {"ObjectName", "kx_rr"},
                                                                           {"ObjectFileInfos", Json::array({{{"FileName", archive}}})}}})},
                                           {"BackupObjectResults", Json::array({{{"ObjectType", 1}}})}}})}});
    cloud().enqueue({{"MessageId", id},
                     {"MessageType", 2001},
                     {"Data",
                      {{"JobCredentialsId", kCredentials},
                       {"BackupObjectId", 900},
                       {"ObjectName", target},
                       {"ArchivesPassword", kPassword},
                       {"DestinationInfo", remote.destination_info}}}});
    ASSERT_EQ(poll_once(), 0);
    const auto ends = cloud().requests_to("EndRestore");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].json_body().at("Status"), 6) << ends[0].body;
    EXPECT_EQ(mariadb_server.admin_sql(target, "SELECT COUNT(*) FROM t1"), "33\n");
    EXPECT_TRUE(fs::is_empty(working));
    mariadb_server.drop(target);
  }
  EXPECT_EQ(log_text().find("remote 'pw"), std::string::npos);
  mariadb_server.drop("kx_rr");
}

}  // namespace
}  // namespace korvex::test
