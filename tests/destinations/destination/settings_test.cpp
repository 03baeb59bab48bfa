// The settings map of each destination type, built from its XML texts.
#include <gtest/gtest.h>

#include "destinations/destination/destination.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

Map input(Map type, std::string settings, std::string access) {
  return {{"DestinationId", 9},
          {"DestinationType", std::move(type)},
          {"DestinationSettings", std::move(settings)},
          {"AccessInfo", std::move(access)},
          {"DestinationName", "Nas"}};
}

Map with_config(Map m, std::string config) {
  m["DestinationConfiguration"] = std::move(config);
  return m;
}

struct Row {
  const char* name;
  Map input;
  Map expected;  // the map, or {"error": text} / {"error_prefix": text}
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare_app_dir(true); }
};

TEST_F(SettingsTest, BuildsEachTypesMap) {
  const std::vector<Row> rows = {
      {"folder path replaces the job's",
       with_config(input(1, R"(<S Path="/mnt/backups"/>)", "<A/>"),
                   R"(<C Path="jobs/a" JobDestinationType="2"><KeepInfo KeepMonths="1" KeepDays="3"/></C>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":1,"DestinationPath":"/mnt/backups",
                      "JobDestinationType":"2","KeepMonths":"1","KeepDays":"3"})")},
      {"ftp defaults",
       input(2, R"(<S HostName="ftp.example"/>)", R"(<A UserName="u"/>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":2,"DestinationPassword":"","DestinationUser":"u",
                      "DestinationHost":"ftp.example","DestinationFtpProtocol":"FTP","DestinationPort":21,
                      "SslMode":null})")},
      {"ftp values stay text",
       input(2, R"(<S HostName="h" Port="2121" Protocol="SFTP" SslMode="Explicit"/>)",
             R"(<A UserName="u" Password="p w"/>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":2,"DestinationPassword":"p w","DestinationUser":"u",
                      "DestinationHost":"h","DestinationFtpProtocol":"SFTP","DestinationPort":"2121",
                      "SslMode":"Explicit"})")},
      {"type code given as text",
       input("2", R"(<S HostName="h"/>)", R"(<A UserName="u"/>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":2,"DestinationPassword":"","DestinationUser":"u",
                      "DestinationHost":"h","DestinationFtpProtocol":"FTP","DestinationPort":21,"SslMode":null})")},
      {"configuration: only KeepDays, last KeepInfo wins, VerifyFile",
       with_config(input(8, R"(<S ContainerName="c"/>)", R"(<A AccountName="n" AccountKey="k"/>)"),
                   R"(<C><KeepInfo KeepMonths="5"/><VerificationAfterUploading VerifyFile="TRUE"/><Other/>)"
                   R"(<KeepInfo KeepDays="7"/></C>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":8,"DestinationPath":"","JobDestinationType":"",
                      "KeepMonths":0,"KeepDays":"7","VerifyFile":true,"ContainerName":"c","AccountName":"n",
                      "AccountKey":"k"})")},
      {"configuration without KeepInfo; VerifyFile yes is false",
       with_config(input(3, R"(<S UseSsl="True" BucketName="b"/>)", R"(<A AccessKey="a" SecretKey="s"/>)"),
                   R"(<C Path="p"><VerificationAfterUploading VerifyFile="yes"/></C>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":3,"DestinationPath":"p","JobDestinationType":"",
                      "VerifyFile":false,"SecretKey":"s","AccessKey":"a","UseSsl":true,"BucketName":"b"})")},
      {"s3 UseSsl 1 is false",
       input(3, R"(<S UseSsl="1" BucketName="b"/>)", R"(<A AccessKey="a" SecretKey="s"/>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":3,"SecretKey":"s","AccessKey":"a","UseSsl":false,
                      "BucketName":"b"})")},
      {"a declared encoding is not obeyed: the text is Unicode already",
       input(1, "<?xml version=\"1.0\" encoding=\"UTF-16\"?><S Path=\"/mnt/b\u00e4ck\"/>", "<A/>"),
       Map::parse(R"({"DestinationId":9,"DestinationType":1,"DestinationPath":"/mnt/b\u00e4ck"})")},
      {"document type refused",
       input(1, R"(<!DOCTYPE S [<!ENTITY p "/etc">]><S Path="&p;"/>)", "<A/>"),
       {{"error", "DestinationSettings refused: document type declarations are not accepted"}}},
      {"dropbox takes the first token",
       input(4, "<S/>", R"(<A><TokenInfo AccessToken="t1"/><TokenInfo AccessToken="t2"/></A>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":4,"AccessToken":"t1"})")},
      {"dropbox without a token",
       input(4, "<S/>", "<A/>"),
       Map::parse(R"({"DestinationId":9,"DestinationType":4,"AccessToken":null})")},
      {"dropbox token without AccessToken",
       input(4, "<S/>", R"(<A><TokenInfo/></A>)"),
       {{"error", "AccessInfo: the element TokenInfo has no attribute AccessToken"}}},
      {"folder without Path", input(1, "<S/>", "<A/>"), {{"error", "DestinationSettings: the element S has no attribute Path"}}},
      {"ftp without UserName", input(2, R"(<S HostName="h"/>)", "<A/>"),
       {{"error", "AccessInfo: the element A has no attribute UserName"}}},
      {"VerificationAfterUploading without VerifyFile",
       with_config(input(1, R"(<S Path="x"/>)", "<A/>"), "<C><VerificationAfterUploading/></C>"),
       {{"error", "DestinationConfiguration: the element VerificationAfterUploading has no attribute VerifyFile"}}},
      {"type outside the table", input(12, "<S/>", "<A/>"),
       {{"error", "There is no an appropriate destination for 12 a destination type"}}},
      {"type not a number", input("ftp", "<S/>", "<A/>"),
       {{"error", "There is no an appropriate destination for ftp a destination type"}}},
      {"backblaze", input(9, "<S/>", "<A/>"), {{"error", "destination type 9 has no settings this agent can build"}}},
      {"yandex", input(10, "<S/>", R"(<A><TokenInfo AccessToken="y1"/><TokenInfo AccessToken="y2"/></A>)"),
       Map::parse(R"({"DestinationId":9,"DestinationType":10,"AccessToken":"y1"})")},
      {"yandex without a token", input(10, "<S/>", "<A/>"),
       Map::parse(R"({"DestinationId":9,"DestinationType":10,"AccessToken":null})")},
      {"box", input(11, "<S/>", "<A/>"), {{"error", "destination type 11 has no settings this agent can build"}}},
      {"empty settings text, also for a type that reads none", input(4, "", "<A/>"),
       {{"error_prefix", "DestinationSettings is not well-formed XML"}}},
      {"malformed access text", input(1, R"(<S Path="x"/>)", "<A>"),
       {{"error_prefix", "AccessInfo is not well-formed XML"}}},
      {"configuration present but none",
       [] {
         Map m = input(1, R"(<S Path="x"/>)", "<A/>");
         m["DestinationConfiguration"] = nullptr;
         return m;
       }(),
       {{"error", "DestinationConfiguration is not an XML text: None"}}},
      {"no AccessInfo", Map::parse(R"({"DestinationId":1,"DestinationType":1,"DestinationSettings":"<S Path='x'/>"})"),
       {{"error", "the destination has no key 'AccessInfo'"}}},
      {"no DestinationId", Map::parse(R"({"DestinationType":1,"DestinationSettings":"<S Path='x'/>","AccessInfo":"<A/>"})"),
       {{"error", "the destination has no key 'DestinationId'"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Destination destination;
    const Map before = row.input;
    Map built;
    const auto error = error_of([&] { built = destination.get_destination_settings(row.input); });
    if (row.expected.contains("error")) {
      EXPECT_EQ(error, row.expected["error"].get<std::string>());
    } else if (row.expected.contains("error_prefix")) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->rfind(row.expected["error_prefix"].get<std::string>(), 0), 0u) << *error;
    } else {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(built.dump(), row.expected.dump());
    }
    EXPECT_EQ(row.input, before);
  }
}

// The unknown code warns; the types without settings fail without a warning.
TEST_F(SettingsTest, OnlyAnUnknownTypeWarns) {
  Destination destination;
  const size_t start = log_text().size();
  error_of([&] { destination.get_destination_settings(input(9, "<S/>", "<A/>")); });
  std::string log = log_text().substr(start);
  EXPECT_EQ(log.find("WARNING"), std::string::npos);
  EXPECT_NE(log.find("try to get a destination handler 9"), std::string::npos);
  error_of([&] { destination.get_destination_settings(input(12, "<S/>", "<A/>")); });
  log = log_text().substr(start);
  EXPECT_NE(log.find("WARNING"), std::string::npos);
  EXPECT_NE(log.find("There is no an appropriate destination for 12 a destination type"), std::string::npos);
}

// Credentials never reach the log.
TEST_F(SettingsTest, LogsNoCredential) {
  Destination destination;
  destination.get_destination_settings(input(2, R"(<S HostName="h"/>)", R"(<A UserName="u" Password="Pw-S3cret"/>)"));
  destination.get_destination_settings(input(3, R"(<S UseSsl="1" BucketName="b"/>)", R"(<A AccessKey="a" SecretKey="Sk-S3cret"/>)"));
  error_of([&] {
    destination.get_destination_settings(input(2, R"(<S/>)", R"(<A UserName="u" Password="Pw-S3cret"/>)"));
  });
  const std::string log = log_text();
  EXPECT_EQ(log.find("S3cret"), std::string::npos);
  EXPECT_NE(log.find("try to get ftp destination settings"), std::string::npos);
}

}  // namespace
}  // namespace korvex::test
