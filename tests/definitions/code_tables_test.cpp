#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "definitions/definitions.h"

namespace korvex {
namespace {

// Every code table, whole and in order: the codes travel to and from the web
// service and into stored rows, so any change here is a compatibility break.
TEST(CodeTables, WholeTablesInOrder) {
  struct Case {
    const ConstTable& table;
    const char* json;
  };
  const Case cases[] = {
      {MESSAGE_TYPES_CONSTS,
       R"({"SAVE_JOB":1,"DELETE_JOB":2,"RUN_JOB":3,"SAVE_DESTINATION":101,"DELETE_DESTINATION":102,)"
       R"("CANCEL_JOB":4,"REQUEST_ENVIRONMENT":1001,"TEST_DESTINATION":201,"UPDATE_PROFILE":1101,)"
       R"("AGENT_CONFIGURATION_CHANGED":18002,"ACTIVATE_LOGGING":14001,"DEACTIVATE_LOGGING":14002,)"
       R"("UPLOAD_LOGS":14003,"CLEANUP_UPLOAD_LOGS":14004,"UPLOAD_ROUTINE_DATABASE":14005,)"
       R"("UPLOAD_CONTEXT_DATABASE":14006,"UPGRADE_APP":1050,"CHECK_TEMP_FOLDER":202,)"
       R"("RESTORE_BACKUP":2001,"CANCEL_RESTORE_BACKUP":2002,"DOWNLOAD_BACKUP":1501,)"
       R"("DOWNLOAD_FOLDER_BACKUP":1503,"CANCEL_DOWNLOAD":1502,"CANCEL_PROCESS":11001})"},
      {SYNCHRONOUS_MESSAGE_TYPES, "[3,1,2,101,102]"},
      {DESTINATIONS_CONSTS,
       R"({"FOLDER":1,"FTP":2,"AMAZON":3,"DROPBOX":4,"GOOGLE":5,"ONEDRIVE":6,"ONEDRIVE_BUSINESS":7,)"
       R"("AZURE":8,"BACKBLAZE":9,"YANDEX":10,"BOX":11})"},
      {DESTINATIONS_WITH_DYNAMIC_ACCESS_TOKEN, "[6,7,5]"},
      {DESTINATIONS_NAMES,
       R"({"1":"Folder","2":"FTP","3":"Amazon S3","4":"Dropbox","5":"Google Drive","6":"One Drive",)"
       R"("7":"One Drive for Business","8":"Azure Blob","9":"Backblaze B2","10":"Yandex Disk"})"},
      {REQUEST_PATH_CONSTS,
       R"({"registerAgent":"registerAgent","getAgentStatus":"getAgentStatus",)"
       R"("updateAgentName":"updateAgentName","setAgentActivity":"setAgentActivity",)"
       R"("saveAgentConnection":"saveAgentConnection","updateAgentConnection":"updateAgentConnection",)"
       R"("getAgentConnections":"getAgentConnections","getAgentConnection":"getAgentConnection",)"
       R"("testAgentConnection":"testAgentConnection","removeAgentConnection":"removeAgentConnection",)"
       R"("listJobs":"listJobs","runJob":"runJob","restoreDB":"restoreDB",)"
       R"("showConsoleCommands":"showConsoleCommands","getAppInfo":"getAppInfo",)"
       R"("getAppVersion":"getAppVersion","setAppLogs":"setAppLogs","uploadLogs":"uploadLogs",)"
       R"("getAgentInfo":"getAgentInfo"})"},
      {SEVERITY_PARAMS, R"({"Debug":1,"Info":2,"Warning":3,"Error":4})"},
      {BACKUP_TYPES,
       R"({"UNKNOWN":0,"FULL":1,"DIFFERENTIAL":2,"TRANSACTION_LOG":3,"FOLDER":4,"SCRIPT":5,)"
       R"("FULL_COPY_ONLY_BACKUP":6})"},
      {RUN_SCRIPT_TYPES,
       R"({"BEFORE_BACKUP":"BEFORE_BACKUP","AFTER_BACKUP":"AFTER_BACKUP","MAINTENANCE":"MAINTENANCE"})"},
      {JOB_TYPES, R"({"MAINTENANCE":"Maintenance","BACKUP":"Backup"})"},
      {SERVER_TYPES_CONSTS,
       R"({"MYSQL":{"mysql":4},"PHPMYADMIN":{"phpmyadmin":4},"POSTGRESQL":{"postgresql":6},)"
       R"("MSSQL":{"mssql":1}})"},
      {AVAILABLE_SERVER_TYPES, R"(["mysql","postgresql","mssql"])"},
      {LOG_TYPES, R"({"ERROR":"ERROR","INFO":"INFO","DEBUG":"DEBUG","WARNING":"WARNING"})"},
      {UPDATE_APP_SOURCES, R"({"AUTO":0,"MANUALLY":1})"},
      {COMPRESSION_LEVELS,
       R"({"EInternal":{"None":"-0","Lowest":"-3","Normal":"-6","Highest":"-9"},)"
       R"("E7Zip":{"None":"-mx0","Lowest":"-mx1","Normal":"-mx5","Highest":"-mx9"}})"},
      // Nice values: the lowest priority gets the highest nice value.
      {COMPRESSION_PRIORITIES,
       R"({"Idle":"10","BelowNormal":"5","Normal":"0","AboveNormal":"-5","High":"-10"})"},
      {SYSTEM_DATABASES_MYSQL, R"(["mysql","information_schema","performance_schema"])"},
      {SYSTEM_DATABASES_POSTGRESQL, "[]"},
      {SYSTEM_DATABASES_MSSQL, R"(["master","model","msdb","tempdb"])"},
      {CONSOLE_COLORS, R"({"RED":"RED","GREEN":"GREEN","WHITE":"WHITE"})"},
      {RESTORE_STATUSES,
       R"({"CREATED":0,"DOWNLOADING":1,"DOWNLOADED":2,"UNCOMPRESSING":3,"UNCOMPRESSED":4,)"
       R"("RESTORING":5,"RESTORED":6,"FAILED":7,"CANCELED":8})"},
      {DOWNLOAD_STATUSES, R"({"CREATED":0,"DOWNLOADING":1,"DOWNLOADED":2,"FAILED":3})"},
      {DEFAULT_SQL_PORTS, R"({"MYSQL":3306,"POSTGRESQL":5432,"MSSQL":1433})"},
      {FTP_PROTOCOLS,
       R"({"FTP":"FTP","SFTP":"SFTP","FTP_IMPLICIT":"FTP_IMPLICIT","FTP_EXPLICIT":"FTP_EXPLICIT"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.table.all().dump(), c.json) << c.table.name();
  }
}

TEST(CodeTables, Constants) {
  EXPECT_EQ(PIN_INTERVAL, 45);
  EXPECT_STREQ(FULL_BACKUP_CONST, "FULL");
  EXPECT_STREQ(DIFFERENTIAL_BACKUP_CONST, "DIFFERENTIAL");
  EXPECT_STREQ(TRANSACTION_LOG_BACKUP_CONST, "TRANSACTION_LOG");
  EXPECT_STREQ(FULL_COPY_ONLY_BACKUP_CONST, "FULL_COPY_ONLY_BACKUP");
  // Its own name, with "_CONST": not a backup-type name.
  EXPECT_STREQ(TRANSACTION_LOG_COPY_ONLY_BACKUP_CONST, "TRANSACTION_LOG_COPY_ONLY_BACKUP_CONST");
  EXPECT_FALSE(BACKUP_TYPES.contains(TRANSACTION_LOG_COPY_ONLY_BACKUP_CONST));
  for (const char* name : {FULL_BACKUP_CONST, DIFFERENTIAL_BACKUP_CONST, TRANSACTION_LOG_BACKUP_CONST,
                           FULL_COPY_ONLY_BACKUP_CONST}) {
    EXPECT_TRUE(BACKUP_TYPES.contains(name)) << name;
  }
  EXPECT_STREQ(DIFF_BACKUP_SUFFIX, "diff");
  EXPECT_STREQ(TRANS_LOG_BACKUP_SUFFIX, "log");
  EXPECT_STREQ(CONNECTION_TYPE_TCP, "tcp");
  EXPECT_STREQ(CONNECTION_TYPE_PHPMYADMIN, "phpmyadmin");
  // 5000 units of 10^6 bytes, beyond a 32-bit integer.
  EXPECT_EQ(MAX_BACKUP_SIZE, 5000LL * 1000000LL);
  EXPECT_GT(MAX_BACKUP_SIZE, static_cast<long long>(INT_MAX));
  EXPECT_STREQ(COMPRESSION_ENGINE_7Z, "E7Zip");
  EXPECT_STREQ(COMPRESSION_ENGINE_ZIP, "EInternal");
  EXPECT_STREQ(COMPRESSION_LEVEL_DEFAULT, "Normal");
  EXPECT_STREQ(COMPRESSION_PRIORITY_DEFAULT, "Normal");
  EXPECT_STREQ(E7Zip_EXT, ".7z");
  EXPECT_STREQ(ZIP_EXT, ".zip");
}

// The lookups other modules make, by the keys and codes they use.
TEST(CodeTables, LookupsAsCallersMakeThem) {
  // Membership of the list the batch handler tests.
  for (long long code : {3, 1, 2, 101, 102}) EXPECT_TRUE(SYNCHRONOUS_MESSAGE_TYPES.contains(code)) << code;
  for (long long code : {4, 2001, 1001}) EXPECT_FALSE(SYNCHRONOUS_MESSAGE_TYPES.contains(code)) << code;
  // Derived lists agree with the tables they come from.
  EXPECT_EQ(SYNCHRONOUS_MESSAGE_TYPES[0], MESSAGE_TYPES_CONSTS["RUN_JOB"]);
  EXPECT_EQ(SYNCHRONOUS_MESSAGE_TYPES[4], MESSAGE_TYPES_CONSTS["DELETE_DESTINATION"]);
  EXPECT_TRUE(DESTINATIONS_WITH_DYNAMIC_ACCESS_TOKEN.contains(DESTINATIONS_CONSTS["GOOGLE"].get<long long>()));
  EXPECT_FALSE(DESTINATIONS_WITH_DYNAMIC_ACCESS_TOKEN.contains(DESTINATIONS_CONSTS["DROPBOX"].get<long long>()));

  EXPECT_EQ(DESTINATIONS_NAMES[3], "Amazon S3");
  EXPECT_EQ(DESTINATIONS_NAMES.text("6"), "One Drive");
  EXPECT_EQ(SERVER_TYPES_CONSTS["MYSQL"]["mysql"], 4);
  EXPECT_EQ(SERVER_TYPES_CONSTS["PHPMYADMIN"][CONNECTION_TYPE_PHPMYADMIN], 4);
  EXPECT_EQ(SERVER_TYPES_CONSTS["MSSQL"]["mssql"], 1);
  EXPECT_EQ(COMPRESSION_LEVELS[COMPRESSION_ENGINE_ZIP][COMPRESSION_LEVEL_DEFAULT], "-6");
  EXPECT_EQ(COMPRESSION_LEVELS[COMPRESSION_ENGINE_7Z][COMPRESSION_LEVEL_DEFAULT], "-mx5");
  EXPECT_EQ(COMPRESSION_LEVELS[COMPRESSION_ENGINE_7Z]["None"], "-mx0");
  EXPECT_EQ(COMPRESSION_PRIORITIES.text(COMPRESSION_PRIORITY_DEFAULT), "0");
  EXPECT_TRUE(AVAILABLE_SERVER_TYPES.contains("postgresql"));
  EXPECT_FALSE(AVAILABLE_SERVER_TYPES.contains("oracle"));
  EXPECT_FALSE(SYSTEM_DATABASES_POSTGRESQL.contains("postgres"));
  EXPECT_TRUE(SYSTEM_DATABASES_MSSQL.contains("tempdb"));
}

// A code turns back into its name by walking the table in order.
TEST(CodeTables, BackupTypeReverseLookup) {
  auto name_of = [](long long code) -> std::string {
    for (const auto& [name, value] : BACKUP_TYPES.all().items()) {
      if (value.get<long long>() == code) return name;
    }
    return "";
  };
  const std::pair<long long, const char*> cases[] = {
      {0, "UNKNOWN"}, {1, "FULL"}, {2, "DIFFERENTIAL"}, {3, "TRANSACTION_LOG"},
      {4, "FOLDER"},  {5, "SCRIPT"}, {6, "FULL_COPY_ONLY_BACKUP"}, {7, ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(name_of(code), name) << code;
}

// A missing key or code fails with an Error that names the table and the key.
TEST(CodeTables, MissingEntriesNameWhatIsMissing) {
  struct Case {
    std::function<void()> lookup;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {[] { DESTINATIONS_NAMES[11]; }, {"DESTINATIONS_NAMES", "11"}},
      {[] { MESSAGE_TYPES_CONSTS["NO_SUCH_TYPE"]; }, {"MESSAGE_TYPES_CONSTS", "NO_SUCH_TYPE"}},
      {[] { COMPRESSION_PRIORITIES.text("Realtime"); }, {"COMPRESSION_PRIORITIES", "Realtime"}},
      {[] { SYNCHRONOUS_MESSAGE_TYPES[5]; }, {"SYNCHRONOUS_MESSAGE_TYPES", "5"}},
      {[] { SYSTEM_DATABASES_POSTGRESQL[0]; }, {"SYSTEM_DATABASES_POSTGRESQL", "0"}},
      {[] { BACKUP_TYPES.text("FULL"); }, {"BACKUP_TYPES", "FULL", "not a text"}},
  };
  for (const Case& c : cases) {
    try {
      c.lookup();
      ADD_FAILURE() << "no error for " << c.named[1];
    } catch (const Error& e) {
      for (const std::string& part : c.named) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvex
