// The class table, a job's destination objects, the destination test and
// the access tokens of the drives, against the Korvex Cloud stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "destinations/destination/destination.h"
#include "destinations/azure_sink/azure_destination.h"
#include "destinations/dropbox_sink/dropbox_destination.h"
#include "destinations/folder_sink/folder_destination.h"
#include "destinations/ftp_sink/ftp_destination.h"
#include "destinations/gdrive_sink/google_destination.h"
#include "destinations/onedrive_biz/onedrive_business_destination.h"
#include "destinations/onedrive_sink/onedrive_destination.h"
#include "destinations/s3_sink/amazon_destination.h"
#include "destinations/yadisk_sink/yandex_disk_destination.h"
#include "helper/cipher.h"
#include "support/cloud_env.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(app_dir() + "korvex.db");
    prepare_app_dir(true);
    cloud().reset();
    db.create_db_tables_and_update_db_version();
  }
  void add_agent() {
    db.add_new_agent("Agent-Key-7", 3, "pc", "acc", true, Map::array(), false, 1, 0, 0, work_dir);
  }
  LocalDB db;
  std::string work_dir = temp_root() + "work/";
};

Map folder_record(const std::string& path) {
  return {{"DestinationId", 4},
          {"DestinationType", 1},
          {"DestinationSettings", "<S Path=\"" + path + "\"/>"},
          {"AccessInfo", "<A/>"},
          {"DestinationName", "Nas"}};
}

Map drive_record(int type, const std::string& access) {
  return {{"DestinationId", 42},
          {"DestinationType", type},
          {"DestinationSettings", "<S/>"},
          {"AccessInfo", access},
          {"DestinationName", "My drive"}};
}

TEST_F(FactoryTest, ClassTable) {
  Destination destination;
  const Map folder = {{"DestinationPath", "/x"}};
  const Map ftp = {{"DestinationPath", "/x"}, {"DestinationFtpProtocol", "FTP"}, {"DestinationPort", 21}};
  EXPECT_NE(dynamic_cast<FolderDestination*>(destination.get_destination_class(1)(folder).get()), nullptr);
  EXPECT_NE(dynamic_cast<FTPDestination*>(destination.get_destination_class(2)(ftp).get()), nullptr);
  const Map s3 = {{"AccessKey", "k"}, {"SecretKey", "s"}, {"DestinationPath", "/x"}, {"BucketName", "b"}};
  EXPECT_NE(dynamic_cast<AmazonDestination*>(destination.get_destination_class(3)(s3).get()), nullptr);
  const Map azure = {{"DestinationPath", "/x"}, {"ContainerName", "c"}};
  EXPECT_NE(dynamic_cast<AzureDestination*>(destination.get_destination_class(8)(azure).get()), nullptr);
  const Map google = {{"DestinationPath", "/x"}, {"DestinationType", 5}, {"AccessToken", "t"}};
  EXPECT_NE(dynamic_cast<GoogleDestination*>(destination.get_destination_class(5)(google).get()), nullptr);
  const Map onedrive = {{"DestinationPath", "/x"}, {"DestinationType", 6}, {"AccessToken", "t"}};
  EXPECT_NE(dynamic_cast<OneDriveDestination*>(destination.get_destination_class(6)(onedrive).get()), nullptr);
  Map business = onedrive;
  business["DestinationType"] = 7;
  DestinationPtr built = destination.get_destination_class(7)(business);
  ASSERT_NE(dynamic_cast<OneDriveBusinessDestination*>(built.get()), nullptr);
  EXPECT_EQ(dynamic_cast<OneDriveBusinessDestination*>(built.get())->destination_name, "One Drive for Business");
  const Map dropbox = {{"DestinationPath", "/x"}, {"DestinationType", 4}, {"AccessToken", "t"}};
  EXPECT_NE(dynamic_cast<DropBoxDestination*>(destination.get_destination_class(4)(dropbox).get()), nullptr);
  const Map yandex = {{"DestinationPath", "/x"}, {"AccessToken", "t"}};
  EXPECT_NE(dynamic_cast<YandexDiskDestination*>(destination.get_destination_class(10)(yandex).get()), nullptr);
  for (int code : {0, 9, 11, 12}) EXPECT_FALSE(destination.get_destination_class(code)) << code;
  EXPECT_NE(log_text().find("get a destination class"), std::string::npos);
}

TEST_F(FactoryTest, BuildsAJobsDestinationsUnconnected) {
  Destination destination;
  EXPECT_TRUE(destination.get_job_destination_instances(77).empty());
  EXPECT_NE(log_text().find("try to get a job destination instances"), std::string::npos);
  db.add_destination(4, "Nas", 1, "<S Path=\"/srv/nas\"/>", "<A/>");
  db.add_destination(5, "Ftp", 2, "<S HostName=\"127.0.0.1\" Port=\"1\"/>", "<A UserName=\"u\"/>");
  db.add_job_destination(77, 4, "<C><KeepInfo KeepDays=\"3\"/></C>", 1);
  db.add_job_destination(77, 5, "<C Path=\"in\"/>", 2);
  std::vector<DestinationPtr> objects = destination.get_job_destination_instances("77");
  ASSERT_EQ(objects.size(), 2u);
  auto* folder = dynamic_cast<FolderDestination*>(objects[0].get());
  auto* ftp = dynamic_cast<FTPDestination*>(objects[1].get());
  ASSERT_TRUE(folder && ftp);
  EXPECT_EQ(folder->destination_path, "/srv/nas/");
  EXPECT_EQ(ftp->destination_path, "/in/");
  // Not connected: nothing can be listed yet.
  EXPECT_EQ(error_of([&] { ftp->get_file_names_placed_at_destination(); }), "the destination is not connected");
}

TEST_F(FactoryTest, TestsTheMessagesFolderNotTheStoredOne) {
  add_agent();
  Destination destination;
  const std::string tested = temp_root() + "tested/here";
  const std::string stored = temp_root() + "stored";
  destination.test_destination({{"MessageId", 1},
                                {"DestinationInfo", folder_record(stored)},
                                {"Parameters", {{"Path", tested}}}});
  EXPECT_TRUE(fs::is_empty(tested));
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_TRUE(fs::is_empty(work_dir));
  EXPECT_NE(log_text().find("try to test a Folder destination"), std::string::npos);
  // Without Parameters the destination's root is tested: a folder destination has none.
  EXPECT_EQ(error_of([&] { destination.test_destination({{"DestinationInfo", folder_record(stored)}}); }),
            "the folder destination has no folder");
  EXPECT_EQ(error_of([&] {
              destination.test_destination({{"DestinationInfo", folder_record(stored)}, {"Parameters", Map::object()}});
            }),
            "the test's Parameters have no Path");
}

TEST_F(FactoryTest, DestinationTestFailures) {
  Destination destination;
  // Without an agent row there is no working folder.
  EXPECT_TRUE(error_of([&] {
                destination.test_destination(
                    {{"DestinationInfo", folder_record("/x")}, {"Parameters", {{"Path", temp_root() + "t"}}}});
              }).has_value());
  add_agent();
  // A type code sent as text is the same code: the FTP test runs and reaches the (closed) port.
  Map ftp = {{"DestinationId", 5},
             {"DestinationType", "2"},
             {"DestinationSettings", "<S HostName=\"127.0.0.1\" Port=\"1\"/>"},
             {"AccessInfo", "<A UserName=\"u\" Password=\"Pw-S3cret\"/>"}};
  const auto error = error_of([&] { destination.test_destination({{"DestinationInfo", ftp}}); });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("onnect"), std::string::npos) << *error;
  EXPECT_NE(log_text().find("try to test a FTP destination"), std::string::npos);
  EXPECT_EQ(log_text().find("S3cret"), std::string::npos);
  Map t4 = drive_record(4, "<A/>");
  // A Dropbox destination without a token: its test fails before any request.
  EXPECT_EQ(error_of([&] { destination.test_destination({{"DestinationInfo", t4}}); }),
            "ERROR: Looks like you didn't add your access token.");
  Map t11 = drive_record(11, "<A/>");
  EXPECT_EQ(error_of([&] { destination.test_destination({{"DestinationInfo", t11}}); }),
            "the destination type 11 has no name");
  EXPECT_EQ(error_of([&] { destination.test_destination({{"MessageId", 1}}); }),
            "the test message has no DestinationInfo");
  Map bad = drive_record(1, "<A/>");
  bad["DestinationType"] = "two";
  EXPECT_EQ(error_of([&] { destination.test_destination({{"DestinationInfo", bad}}); }),
            "invalid literal for a whole number: 'two'");
}

// A drive's build asks for a fresh token every time and stores it encrypted;
// a token of AccessInfo still wins.
TEST_F(FactoryTest, DriveSettingsFetchAndStoreTheFreshToken) {
  add_agent();
  db.add_destination(42, "My drive", 5, "<S/>", "<A/>");
  Destination destination;
  Map built = destination.get_destination_settings(drive_record(5, "<A><TokenInfo/></A>"));
  EXPECT_EQ(built["AccessToken"], "access-token-42");
  EXPECT_EQ(built["DestinationName"], "My drive");
  const auto requests = cloud().requests_to("GetTokenInfo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/Client/Service/OAuth2.svc/rest/GetTokenInfo");
  EXPECT_EQ(requests[0].query, "agentKey=Agent-Key-7&destinationId=42");
  const Map stored = db.get_destination_access_token_info(42).value();
  const Map info = Map::parse(decrypt_password(stored.is_object() ? stored["AccessTokenInfo"] : stored));
  EXPECT_EQ(info["AccessToken"], "access-token-42");
  EXPECT_EQ(info["TokenType"], "Bearer");

  built = destination.get_destination_settings(drive_record(6, R"(<A><TokenInfo/><TokenInfo AccessToken="mine"/></A>)"));
  EXPECT_EQ(built["AccessToken"], "mine");
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 2u);
  EXPECT_NE(log_text().find("try to get one drive destination settings"), std::string::npos);

  // OneDrive for Business takes its token the same way.
  built = destination.get_destination_settings(drive_record(7, "<A/>"));
  EXPECT_EQ(built["AccessToken"], "access-token-42");
  EXPECT_EQ(built["DestinationName"], "My drive");
  EXPECT_EQ(cloud().requests_to("GetTokenInfo").size(), 3u);
  EXPECT_NE(log_text().find("try to get one drive for business destination settings"), std::string::npos);
}

TEST_F(FactoryTest, RefusedTokenStoresNothing) {
  add_agent();
  db.add_destination(42, "My drive", 5, "<S/>", "<A/>");
  Destination destination;
  const Map before = db.get_destination_access_token_info(42).value();
  cloud().script_always("GetTokenInfo", Reply::failure("no token"));
  Map built = destination.get_destination_settings(drive_record(5, "<A/>"));
  EXPECT_TRUE(built["AccessToken"].is_null());
  built = destination.get_destination_settings(drive_record(5, R"(<A><TokenInfo AccessToken="own"/></A>)"));
  EXPECT_EQ(built["AccessToken"], "own");
  EXPECT_EQ(db.get_destination_access_token_info(42).value(), before);

  // A reply without a token is stored, then the build fails.
  cloud().script_always("GetTokenInfo", Reply::envelope({{"TokenType", "Bearer"}}));
  EXPECT_EQ(error_of([&] { destination.get_destination_settings(drive_record(5, "<A/>")); }),
            "the token information of destination 42 holds no AccessToken");
  EXPECT_NE(db.get_destination_access_token_info(42).value(), before);
}

TEST_F(FactoryTest, NoAgentNoTokenRequest) {
  Destination destination;
  EXPECT_EQ(error_of([&] { destination.get_destination_settings(drive_record(5, "<A/>")); }),
            "no agent is registered, so no access token can be requested");
  EXPECT_TRUE(cloud().requests_to("GetTokenInfo").empty());
}

}  // namespace
}  // namespace korvex::test
