#include "helper/times.h"
#include "helper/codes.h"
#include "helper/console.h"
#include "helper/log_template.h"
#include "helper/job_files/job_description.h"

#include <gtest/gtest.h>

#include <chrono>

#include "helper/core_support.h"

namespace korvex {
namespace {

using test::error_of;
using test::ScopedTz;

long long clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TimeInMilliseconds, ClockWithoutADate) {
  const long long before = clock_ms();
  const long long value = get_time_in_milliseconds();
  const long long from_null = get_time_in_milliseconds(Map());
  const long long after = clock_ms();
  EXPECT_LE(before, value);
  EXPECT_LE(value, after + 1);  // rounded, so up to half a millisecond ahead
  EXPECT_LE(before, from_null);
  EXPECT_LE(from_null, after + 1);
}

TEST(TimeInMilliseconds, LocalDateTextsByZone) {
  struct Case {
    const char* zone;
    const char* text;
    long long ms;
  };
  const Case cases[] = {
      {"UTC0", "01/02/2024 03:04:05", 1704164645000LL},
      {"UTC0", "1/2/2024 3:4:5", 1704164645000LL},
      {"<+01>-1", "01/02/2024 03:04:05", 1704164645000LL - 3600000},
      {"<-0330>3:30", "01/02/2024 03:04:05", 1704164645000LL + 12600000},
      // Central Europe: winter +1, summer +2, whatever the present date.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "01/15/2024 12:00:00", 1705316400000LL},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "07/01/2024 12:00:00", 1719828000000LL},
      {"UTC0", "02/29/2024 23:59:59", 1709251199000LL},
      {"UTC0", "01/01/1970 00:00:00", 0},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.zone);
    EXPECT_EQ(get_time_in_milliseconds(c.text), c.ms) << c.zone << " " << c.text;
    EXPECT_EQ(get_time_in_milliseconds(std::string(c.text)), c.ms);
    EXPECT_EQ(get_time_in_milliseconds(Map(c.text)), c.ms);
  }
}

TEST(TimeInMilliseconds, TextsThatDoNotMatchFail) {
  ScopedTz tz("UTC0");
  for (const char* bad : {"", "01/02/2024", "01/02/2024 03:04:05 ", " 01/02/2024 03:04:05", "2024-01-02 03:04:05",
                          "13/01/2024 00:00:00", "00/01/2024 00:00:00", "02/30/2024 00:00:00", "02/29/2023 00:00:00",
                          "01/02/2024 24:00:00", "01/02/2024 03:60:00", "01/02/2024 03:04:60", "01/02/24 03:04:05",
                          "001/02/2024 03:04:05", "01/02/2024 03:04:05x"}) {
    auto text = error_of([&] { get_time_in_milliseconds(bad); });
    ASSERT_TRUE(text) << '"' << bad << '"';
    EXPECT_NE(text->find("does not match format"), std::string::npos) << *text;
  }
  EXPECT_EQ(error_of([] { get_time_in_milliseconds(Map(1700000000)); }), "a date must be a text, got 1700000000");
}

TEST(UtcOffset, ByZoneInForce) {
  struct Case {
    const char* zone;
    const char* offset;
  };
  const Case cases[] = {
      {"UTC0", "-00:00"},
      {"<+01>-1", "+01:00"},
      {"AAA-1BBB,0/0,J365/25", "+02:00"},  // daylight saving all year
      {"<+0530>-5:30", "+05:30"},
      {"<+0545>-5:45", "+05:45"},
      {"<-0330>3:30", "-03:30"},
      {"<-10>10", "-10:00"},
      {"<+1245>-12:45", "+12:45"},
      {"<+14>-14", "+14:00"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.zone);
    EXPECT_EQ(get_utc_offset(), c.offset) << c.zone;
  }
}

TEST(PrintColorText, RedOnlyForRed) {
  struct Case {
    Map color;
    const char* code;
  };
  const Case cases[] = {{Map(), "92m"}, {Map("GREEN"), "92m"}, {Map("WHITE"), "92m"},
                        {Map("red"), "92m"}, {Map("RED"), "0;31m"}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    print_color_text(" as is \t", c.color);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("\x1b[") + c.code + " as is \t\x1b[0m\n");
  }
  ::testing::internal::CaptureStdout();
  print_color_text("url?agentKey=abc&secretKey=def");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\x1b[92murl?agentKey=***&secretKey=***\x1b[0m\n");
}

TEST(LogAction, TemplatesRenderOnlyWithParameters) {
  const Map none;
  const Map empty = Map::object();
  const Map params = {{"Script", "a.sql"}, {"Output", 3}, {"Unused", true}};
  EXPECT_EQ(get_log_action("en", "Job_SqlScriptOut2"), R"(SQL script "%(Script)s" output: %(Output)s)");
  EXPECT_EQ(get_log_action("en", "Job_SqlScriptOut2", empty), R"(SQL script "%(Script)s" output: %(Output)s)");
  EXPECT_EQ(get_log_action("en", "Job_SqlScriptOut2", params), R"(SQL script "a.sql" output: 3)");
  EXPECT_EQ(get_log_action("en", "Job_ForcedUpdate", params), "The application is being updated before the job starts");
  EXPECT_EQ(get_log_action("en", "Dst_SendFilesToDestinationProgress", {{"ProgressUpload", 50}, {"Speed", 1.5}}),
            "Uploaded 50 % (average speed = 1.5)");
  EXPECT_EQ(get_log_action("en", "Dst_SendFilesToDestinationProgress", none),
            "Uploaded %(ProgressUpload)s %% (average speed = %(Speed)s)");

  auto missing = error_of([] { get_log_action("en", "Job_SqlScriptOut2", {{"Script", "a.sql"}}); });
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("Output"), std::string::npos);
  auto locale = error_of([] { get_log_action("de", "Job_ForcedUpdate"); });
  ASSERT_TRUE(locale);
  EXPECT_NE(locale->find("de"), std::string::npos);
  auto key = error_of([] { get_log_action("ru", "Job_ForcedUpdate"); });
  ASSERT_TRUE(key);
  EXPECT_NE(key->find("Job_ForcedUpdate"), std::string::npos);
}

TEST(LogAction, RenderingRules) {
  const Map params = {{"A", "x"}, {"N", nullptr}, {"B", false}};
  const std::pair<const char*, const char*> rendered[] = {
      {"%(A)s-%(A)s", "x-x"}, {"100%%", "100%"}, {"%(N)s %(B)s", "None False"}, {"plain", "plain"}};
  for (const auto& [text, out] : rendered) EXPECT_EQ(render_log_template(text, params), out);
  const std::pair<const char*, const char*> refused[] = {
      {"%(A)d", "unsupported format in log template '%(A)d': only %(name)s is allowed"},
      {"50% done", "unsupported format character ' ' in log template '50% done'"},
      {"%s", "unsupported format character 's' in log template '%s'"},
      {"end %", "incomplete format in log template 'end %'"},
      {"%(A", "incomplete format key in log template '%(A'"},
      {"%(Z)s", "log template '%(Z)s' needs the parameter 'Z'"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(error_of([&] { render_log_template(text, params); }), error);
}

TEST(BackupType, NamesByCode) {
  struct Case {
    Map code;
    const char* name;
  };
  const Case cases[] = {{0, "UNKNOWN"},
                        {3, "TRANSACTION_LOG"},
                        {"3", "TRANSACTION_LOG"},
                        {" 2 ", "DIFFERENTIAL"},
                        {6, "FULL_COPY_ONLY_BACKUP"},
                        {4.9, "FOLDER"},
                        {7, "FULL"},
                        {-1, "FULL"}};
  for (const Case& c : cases) EXPECT_EQ(get_backup_type(c.code), c.name) << c.code.dump();
  const std::pair<Map, const char*> refused[] = {
      {"three", "invalid literal for a whole number: 'three'"},
      {"", "invalid literal for a whole number: ''"},
      {"3.0", "invalid literal for a whole number: '3.0'"},
      {Map(), "not a whole number: null"},
      {1e30, "whole number out of range: 1e+30"},
  };
  for (const auto& [bad, error] : refused) EXPECT_EQ(error_of([&] { get_backup_type(bad); }), error) << bad.dump();
}

TEST(CorrectResponse, TwoHundreds) {
  struct Case {
    Map status;
    bool ok;
  };
  const Case cases[] = {{200, true},  {204, true},  {299, true},   {"201", true}, {250.7, true}, {199, false},
                        {300, false}, {404, false}, {500, false},  {-250, false}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(is_correct_response(c.status), c.ok) << c.status.dump();
  const std::pair<Map, const char*> refused[] = {{"OK", "invalid literal for a whole number: 'OK'"},
                                                 {Map(), "not a whole number: null"},
                                                 {"2xx", "invalid literal for a whole number: '2xx'"},
                                                 {-1e30, "whole number out of range: -1e+30"}};
  for (const auto& [bad, error] : refused) EXPECT_EQ(error_of([&] { is_correct_response(bad); }), error);
}

TEST(Databases, NamesUnderTheListedPath) {
  const char* doc = R"(<?xml version="1.0" encoding="utf-8"?>
<JobInfo>
  <DatabaseBackupInfo>
    <AllNonSystemDatabases>true</AllNonSystemDatabases>
    <Database>direct</Database>
    <Databases><Database>one</Database><Database></Database><Database> two </Database></Databases>
    <Databases><Database>three &amp; <![CDATA[<four>]]></Database><Other>x</Other><Database>one</Database></Databases>
    <ExcludeDatabases><Database>skip</Database></ExcludeDatabases>
  </DatabaseBackupInfo>
  <Databases><Database>wrong level</Database></Databases>
  <DatabaseBackupInfo><Databases><Database>caf&#xe9;<!-- c --></Database><database>case</database></Databases></DatabaseBackupInfo>
</JobInfo>)";
  EXPECT_EQ(get_databases(doc),
            (std::vector<std::string>{"one", " two ", "three & <four>", "one", "caf\xc3\xa9"}));
  EXPECT_EQ(get_databases("<AnyRoot/>"), std::vector<std::string>{});
}

TEST(Databases, NamespacedElementsDoNotMatch) {
  EXPECT_EQ(get_databases(R"(<J xmlns="urn:x"><DatabaseBackupInfo><Databases><Database>a</Database>
            </Databases></DatabaseBackupInfo></J>)"),
            std::vector<std::string>{});
  EXPECT_EQ(get_databases(R"(<J xmlns:p="urn:x"><p:DatabaseBackupInfo><Databases><Database>a</Database>
            </Databases></p:DatabaseBackupInfo><DatabaseBackupInfo xmlns=""><Databases><Database>b</Database>
            </Databases></DatabaseBackupInfo></J>)"),
            std::vector<std::string>{"b"});
}

TEST(Databases, TextIsUnicodeWhateverTheDeclarationSays) {
  for (const char* encoding : {"UTF-16", "ISO-8859-1", "windows-1251", "no-such-encoding"}) {
    const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                            "\"?><J><DatabaseBackupInfo><Databases><Database>\xd0\xb1\xd0\xb0\xd0\xb7\xd0\xb0"
                            "</Database></Databases></DatabaseBackupInfo></J>";
    EXPECT_EQ(get_databases(doc), std::vector<std::string>{"\xd0\xb1\xd0\xb0\xd0\xb7\xd0\xb0"}) << encoding;
  }
}

// The password the job's archives were made with, as the job reads it.
TEST(Databases, ArchivePasswordOfTheLastCompressionSection) {
  const std::pair<std::string, std::string> cases[] = {
      {"<J/>", ""},
      {"<J><CompressionInfo IsEncryptionEnabled=\"False\" Password=\"pw\"/></J>", ""},
      {"<J><CompressionInfo Password=\"pw\"/></J>", ""},
      {"<J><CompressionInfo IsEncryptionEnabled=\"true\" Password=\"p &amp; w &quot;x&quot;\"/></J>", "p & w \"x\""},
      {"<J><CompressionInfo IsEncryptionEnabled=\"True\" Password=\"first\"/>"
       "<CompressionInfo IsEncryptionEnabled=\"True\" Password=\"last\"/></J>",
       "last"},
      {"<J><CompressionInfo IsEncryptionEnabled=\"True\"/></J>", ""},
  };
  for (const auto& [doc, password] : cases) EXPECT_EQ(get_archive_password(doc), password) << doc;
  EXPECT_EQ(error_of([] { get_archive_password(nullptr); }), "job description is not a text: None");
}

TEST(Databases, HostileOrBrokenDocumentsFailCleanly) {
  const std::string list = "<DatabaseBackupInfo><Databases><Database>";
  const std::string end = "</Database></Databases></DatabaseBackupInfo>";
  const std::string no_dtd = "job description refused: document type declarations are not accepted";
  const std::string malformed = "job description refused: malformed entity or character reference";
  const std::pair<std::string, std::string> cases[] = {
      {"<!DOCTYPE J [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><J>" + list + "&x;" + end + "</J>", no_dtd},
      {"<!DOCTYPE J [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><J>" + list + "&b;" + end + "</J>", no_dtd},
      {"<!DOCTYPE J SYSTEM \"http://127.0.0.1:1/j.dtd\"><J/>", no_dtd},
      {"<J>" + list + "&undefined;" + end + "</J>", "job description refused: undefined entity reference &undefined;"},
      {"<J>" + list + "a & b" + end + "</J>", malformed},
      {"<J>" + list + "&#0;" + end + "</J>", malformed},
      {"<J>" + list + "bad \xff byte" + end + "</J>", "job description is not valid UTF-8 text (offset 48)"},
      {"<J>" + list + "ctl \x01" + end + "</J>",
       "job description holds the character U+0001, which XML cannot carry, at offset 48"},
      {"<J>" + list + "unclosed</J>", "job description is not well-formed XML: Start-end tags mismatch at offset 54"},
      {"<J></J><K/>", "job description is not well-formed XML: more than one root element"},
      {"text only", "job description is not well-formed XML: text outside the root element"},
      {"", "job description is not well-formed XML: no root element"},
  };
  for (const auto& [doc, text] : cases) EXPECT_EQ(error_of([&] { get_databases(doc); }), text) << doc;
  EXPECT_EQ(error_of([] { get_databases(Map()); }), "job description is not a text: None");
  EXPECT_EQ(error_of([] { get_databases(Map(5)); }), "job description is not a text: 5");
}

TEST(ParseDateTime, FieldsAndCalendar) {
  const std::tm tm = parse_date_time("2024-02-29 23:05:09", "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 1);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 23);
  EXPECT_EQ(tm.tm_min, 5);
  EXPECT_EQ(tm.tm_sec, 9);
  EXPECT_EQ(tm.tm_isdst, -1);
  EXPECT_EQ(error_of([] { parse_date_time("2023-02-29 00:00:00", "%Y-%m-%d %H:%M:%S"); }),
            "time data '2023-02-29 00:00:00' does not match format '%Y-%m-%d %H:%M:%S': no such date and time");
  EXPECT_EQ(error_of([] { parse_date_time("2024-01-01 5", "%Y-%m-%d %Q"); }), "unsupported date directive %Q");
}

}  // namespace
}  // namespace korvex
