// The backup document built from stored rows: exact text, value forms,
// escaping that survives a real XML reader, and the failures of bad rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ctime>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "run_journal/backup_document.h"
#include "helper/utf8.h"
#include "support/test_env.h"

namespace korvex {
namespace {

using test::error_of;

// Local time is India's (+05:30, no daylight saving) for every case here.
class BackupDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

Map backup_row() {
  return Map{{"Id", 7},          {"JobId", 3},
             {"BackupType", "DIFFERENTIAL"},
             {"IsSuccess", 0},   {"Size", 2048},
             {"ArchiveSize", 512}, {"StartTime", "2024-03-01 10:00:00"},
             {"EndTime", nullptr}, {"BackupStatus", 1},
             {"BackupKey", "b0b0"}, {"Mode", 5},
             {"JobCredentialsId", nullptr}, {"MessageId", nullptr}};
}

TEST_F(BackupDocumentTest, SmallBackupMatchesTheGoldenDocument) {
  std::string results =
      object_result_record(Map{{"ObjectType", 2}, {"ObjectName", "shop"}, {"BackupAt", 1700000000999LL},
                               {"IsSuccess", 1}, {"ObjectStatus", 1}, {"BackupObjectResultKey", "r1"}},
                           "+05:30");
  Map files = Map::array({Map{{"FileName", "shop202403011000diff.zip"}, {"Exist", 1}},
                          Map{{"FileName", "shop.z01"}, {"Exist", 0}}});
  std::string objects =
      object_record(Map{{"Id", 11}, {"DestinationId", 4}, {"ObjectType", 2}, {"ObjectName", "shop"},
                        {"BackupDate", "2024-03-01 10:05:09"}, {"IsSuccess", 1}, {"Folder", nullptr},
                        {"Size", 2048}, {"ArchiveSize", 512}, {"BackupObjectKey", "o1"}},
                    files, "+05:30") +
      object_record(Map{{"Id", 12}, {"DestinationId", 5}, {"ObjectType", 4}, {"ObjectName", "etc"},
                        {"BackupDate", "2024-03-01 10:06:00"}, {"IsSuccess", 0}, {"Folder", "/etc/"},
                        {"Size", 1}, {"ArchiveSize", 1}, {"BackupObjectKey", "o2"}},
                    Map::array(), "+05:30");
  std::string logs =
      log_record(Map{{"Id", 1}, {"ActionType", "Job_Start5"}, {"CreatedDate", "2024-03-01 10:00:01"},
                     {"Severity", 2}, {"BackupLogKey", "l1"}},
                 Map::array({Map{{"ParamName", "JobName"}, {"ParamValue", "Nightly & <all>"}},
                             Map{{"ParamName", "ClientVersion"}, {"ParamValue", nullptr}}}),
                 "+05:30") +
      log_record(Map{{"Id", 2}, {"ActionType", "Job_RunError1"}, {"CreatedDate", "2024-03-01 10:07:00"},
                     {"Severity", 4}, {"BackupLogKey", "l2"}},
                 Map::array(), "+05:30");

  const std::string expected =
      "<Backup xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:korvex=\"urn:korvex:agent:backup-record\""
      " BackupId=\"7\" JobId=\"3\" BackupType=\"2\" IsSuccess=\"False\" Size=\"2048\" ArchiveSize=\"512\""
      " StartTime=\"2024-03-01 10:00:00\" EndTime=\"2024-03-01 11:00:00\" MessageId=\"None\""
      " BackupStatus=\"1\" BackupKey=\"b0b0\" Mode=\"1\" JobCredentialsId=\"None\">"
      "<BackupObjectResultRecords>"
      "<Record ObjectType=\"2\" ObjectName=\"shop\" BackupTime=\"2023-11-15T03:43:20+05:30\""
      " IsSuccess=\"True\" ObjectStatus=\"1\" BackupObjectResultKey=\"r1\" />"
      "</BackupObjectResultRecords>"
      "<BackupObjectRecords>"
      "<Record DestinationId=\"4\" ObjectType=\"2\" ObjectName=\"shop\" BackupTime=\"2024-03-01T10:05:09+05:30\""
      " IsSuccess=\"True\" Folder=\"None\" Size=\"2048\" ArchiveSize=\"512\" BackupObjectKey=\"o1\">"
      "<BackupObjectFileRecords>"
      "<Record FileName=\"shop202403011000diff.zip\" Exist=\"True\" />"
      "<Record FileName=\"shop.z01\" Exist=\"False\" />"
      "</BackupObjectFileRecords></Record>"
      "<Record DestinationId=\"5\" ObjectType=\"4\" ObjectName=\"etc\" BackupTime=\"2024-03-01T10:06:00+05:30\""
      " IsSuccess=\"False\" Folder=\"/etc/\" Size=\"1\" ArchiveSize=\"1\" BackupObjectKey=\"o2\">"
      "<BackupObjectFileRecords></BackupObjectFileRecords></Record>"
      "</BackupObjectRecords>"
      "<BackupLogRecords>"
      "<Record ActionType=\"Job_Start5\" CreatedTime=\"2024-03-01T10:00:01+05:30\" Severity=\"2\""
      " BackupLogKey=\"l1\"><BackupLogParamRecords>"
      "<Record ParamName=\"JobName\" ParamValue=\"Nightly &amp; &lt;all&gt;\" />"
      "<Record ParamName=\"ClientVersion\" ParamValue=\"None\" />"
      "</BackupLogParamRecords></Record>"
      "<Record ActionType=\"Job_RunError1\" CreatedTime=\"2024-03-01T10:07:00+05:30\" Severity=\"4\""
      " BackupLogKey=\"l2\"><BackupLogParamRecords></BackupLogParamRecords></Record>"
      "</BackupLogRecords></Backup>";
  EXPECT_EQ(backup_document(backup_row(), results, objects, logs, "2024-03-01 11:00:00"), expected);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(expected.c_str()));
}

TEST_F(BackupDocumentTest, EndTimeIsTheStoredOneOnceTheBackupHasEnded) {
  Map ended = backup_row();
  ended["EndTime"] = "2024-03-01 10:30:00";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(backup_document(ended, "", "", "", "2030-01-01 00:00:00").c_str()));
  EXPECT_STREQ(doc.child("Backup").attribute("EndTime").value(), "2024-03-01 10:30:00");

  Map open = backup_row();
  ASSERT_TRUE(doc.load_string(backup_document(open, "", "", "", "2030-01-01 00:00:00").c_str()));
  EXPECT_STREQ(doc.child("Backup").attribute("EndTime").value(), "2030-01-01 00:00:00");
  // An empty backup still has its three containers.
  for (const char* name : {"BackupObjectResultRecords", "BackupObjectRecords", "BackupLogRecords"})
    EXPECT_TRUE(doc.child("Backup").child(name)) << name;
}

TEST_F(BackupDocumentTest, BackupTypesMapToTheirCodesAndAnUnknownNameFails) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FULL", "1"}, {"DIFFERENTIAL", "2"}, {"TRANSACTION_LOG", "3"}, {"FULL_COPY_ONLY_BACKUP", "6"}};
  for (const auto& [name, code] : cases) {
    Map row = backup_row();
    row["BackupType"] = name;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(backup_document(row, "", "", "", "2030-01-01 00:00:00").c_str()));
    EXPECT_EQ(std::string(doc.child("Backup").attribute("BackupType").value()), code) << name;
  }
  Map row = backup_row();
  row["BackupType"] = "full";
  EXPECT_EQ(error_of([&] { backup_document(row, "", "", "", "x"); }), "BACKUP_TYPES has no key 'full'");
}

TEST_F(BackupDocumentTest, ValueAndFlagForms) {
  struct Case {
    Map value;
    std::string plain;
    std::string flag;
  };
  const std::vector<Case> cases = {
      {0, "0", "False"},         {0.0, "0.0", "False"},     {false, "False", "False"},
      {1, "1", "True"},          {true, "True", "True"},    {"0", "0", "True"},
      {nullptr, "None", "True"}, {-3, "-3", "True"},        {"", "", "True"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_value(c.value), c.plain) << c.value.dump();
    EXPECT_EQ(document_flag(c.value), c.flag) << c.value.dump();
  }
}

TEST_F(BackupDocumentTest, TimeStamps) {
  struct Case {
    Map value;
    std::string expected;
  };
  // Milliseconds: the fraction of the second is dropped, also before 1970.
  const std::vector<Case> millis = {
      {1700000000999LL, "2023-11-15T03:43:20+05:30"},
      {1700000000000LL, "2023-11-15T03:43:20+05:30"},
      {-1, "1970-01-01T05:29:59+05:30"},
      {1700000000500.7, "2023-11-15T03:43:20+05:30"},
  };
  for (const auto& c : millis) EXPECT_EQ(stamp_from_milliseconds(c.value, "+05:30"), c.expected) << c.value.dump();
  for (const Map& bad : {Map("1700000000000"), Map(nullptr), Map(true)}) {
    EXPECT_EQ(error_of([&] { stamp_from_milliseconds(bad, "+05:30"); }),
              "a time in milliseconds is not a number: " + bad.dump());
  }

  EXPECT_EQ(stamp_from_local_text("2024-02-29 23:59:59", "-00:00"), "2024-02-29T23:59:59-00:00");
  EXPECT_EQ(stamp_from_local_text("2024-3-1 1:2:3", "+05:30"), "2024-03-01T01:02:03+05:30");
  const std::string format = " does not match format '%Y-%m-%d %H:%M:%S'";
  const std::vector<std::pair<Map, std::string>> bad_texts = {
      {"2023-02-29 00:00:00", "time data '2023-02-29 00:00:00'" + format + ": no such date and time"},
      {"2024-01-01T00:00:00", "time data '2024-01-01T00:00:00'" + format},
      {"2024-01-01 00:00", "time data '2024-01-01 00:00'" + format},
      {"2024-01-01 24:00:00", "time data '2024-01-01 24:00:00'" + format + ": no such date and time"},
      {"2024-01-01 00:00:00 ", "time data '2024-01-01 00:00:00 '" + format + ": unconverted data remains"},
      {"", "time data ''" + format},
      {nullptr, "time data null is not a text"},
      {20240101, "time data 20240101 is not a text"},
  };
  for (const auto& [bad, error] : bad_texts)
    EXPECT_EQ(error_of([&] { stamp_from_local_text(bad, "+05:30"); }), error) << bad.dump();
  // Bad rows fail the record they belong to.
  EXPECT_EQ(error_of([&] {
              log_record(Map{{"ActionType", "a"}, {"CreatedDate", "yesterday"}, {"Severity", 2}, {"BackupLogKey", "k"}},
                         Map::array(), "+05:30");
            }),
            "time data 'yesterday'" + format);
  EXPECT_EQ(error_of([&] { object_result_record(Map{{"ObjectName", "x"}}, "+05:30"); }), "missing key: ObjectType");
}

TEST_F(BackupDocumentTest, EscapingReplacesWhatXmlCannotCarry) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\"b'c", "a&quot;b'c"},
      {"<&>", "&lt;&amp;&gt;"},
      {"t\tl\nc\r", "t&#9;l&#10;c&#13;"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"bell\x07\x1b[0m", "bell\xEF\xBF\xBD\xEF\xBF\xBD[0m"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin1 caf\xE9!", "latin1 caf\xEF\xBF\xBD!"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nonchar \xEF\xBF\xBE\xEF\xBF\xBF", "nonchar \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"del \x7f", "del \x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_attribute_text(c.in), c.out) << c.in;
  // The UTF-8 repair alone replaces only bytes of no well-formed sequence.
  const std::vector<Case> repairs = {
      {"<&>\t\x01 caf\xC3\xA9", "<&>\t\x01 caf\xC3\xA9"},
      {"latin1 caf\xE9!", "latin1 caf\xEF\xBF\xBD!"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : repairs) EXPECT_EQ(utf8_repaired(c.in), c.out) << c.in;
}

TEST_F(BackupDocumentTest, HostileTextComesBackUnchangedThroughAnXmlReader) {
  // Each value is read back as written, except what XML cannot hold at all,
  // which arrives as U+FFFD instead of breaking the whole document.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"He said \"stop\" & left", "He said \"stop\" & left"},
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},
      {"line1\r\nline2\n\tindented", "line1\r\nline2\n\tindented"},
      {"]]> &amp; &#38; %(x)s", "]]> &amp; &#38; %(x)s"},
      {"  leading and trailing  ", "  leading and trailing  "},
      {"ERROR 1045 (28000): Access denied\x01\x02", "ERROR 1045 (28000): Access denied\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"dump \xFF\xFE bytes", "dump \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
  };
  Map params = Map::array();
  for (const auto& [in, out] : values) params.push_back(Map{{"ParamName", in}, {"ParamValue", in}});
  std::string logs = log_record(Map{{"ActionType", "Scr_Out\"1"}, {"CreatedDate", "2024-03-01 10:00:01"},
                                    {"Severity", 4}, {"BackupLogKey", "k<1>"}},
                                params, "+05:30");
  Map backup = backup_row();
  backup["BackupKey"] = "key & \"quote\"";
  std::string text = backup_document(backup, "", "", logs, "2024-03-01 11:00:00");

  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_string(text.c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  pugi::xml_node root = doc.child("Backup");
  EXPECT_STREQ(root.attribute("BackupKey").value(), "key & \"quote\"");
  pugi::xml_node record = root.child("BackupLogRecords").child("Record");
  EXPECT_STREQ(record.attribute("ActionType").value(), "Scr_Out\"1");
  EXPECT_STREQ(record.attribute("BackupLogKey").value(), "k<1>");
  size_t i = 0;
  for (pugi::xml_node p : record.child("BackupLogParamRecords").children("Record")) {
    ASSERT_LT(i, values.size());
    EXPECT_EQ(std::string(p.attribute("ParamName").value()), values[i].second);
    EXPECT_EQ(std::string(p.attribute("ParamValue").value()), values[i].second);
    ++i;
  }
  EXPECT_EQ(i, values.size());
}

}  // namespace
}  // namespace korvex
