#include "definitions/definitions.h"

namespace korvex {

namespace {

// Builds a table once, on first use, from a function that returns it.
#define KORVEX_TABLE(NAME, ...)                      \
  const Map& NAME##_data() {                         \
    static const Map table = [] { __VA_ARGS__ }();   \
    return table;                                    \
  }

Map each_to_itself(std::initializer_list<const char*> names) {
  Map m = Map::object();
  for (const char* n : names) m[n] = n;
  return m;
}

KORVEX_TABLE(message_types, {
  Map m = Map::object();
  m["SAVE_JOB"] = 1;
  m["DELETE_JOB"] = 2;
  m["RUN_JOB"] = 3;
  m["SAVE_DESTINATION"] = 101;
  m["DELETE_DESTINATION"] = 102;
  m["CANCEL_JOB"] = 4;
  m["REQUEST_ENVIRONMENT"] = 1001;
  m["TEST_DESTINATION"] = 201;
  m["UPDATE_PROFILE"] = 1101;
  m["AGENT_CONFIGURATION_CHANGED"] = 18002;
  m["ACTIVATE_LOGGING"] = 14001;
  m["DEACTIVATE_LOGGING"] = 14002;
  m["UPLOAD_LOGS"] = 14003;
  m["CLEANUP_UPLOAD_LOGS"] = 14004;
  m["UPLOAD_ROUTINE_DATABASE"] = 14005;
  m["UPLOAD_CONTEXT_DATABASE"] = 14006;
  m["UPGRADE_APP"] = 1050;
  m["CHECK_TEMP_FOLDER"] = 202;
  m["RESTORE_BACKUP"] = 2001;
  m["CANCEL_RESTORE_BACKUP"] = 2002;
  m["DOWNLOAD_BACKUP"] = 1501;
  m["DOWNLOAD_FOLDER_BACKUP"] = 1503;
  m["CANCEL_DOWNLOAD"] = 1502;
  m["CANCEL_PROCESS"] = 11001;
  return m;
})

KORVEX_TABLE(synchronous_message_types, {
  const Map& t = message_types_data();
  return Map::array({t["RUN_JOB"], t["SAVE_JOB"], t["DELETE_JOB"], t["SAVE_DESTINATION"],
                     t["DELETE_DESTINATION"]});
})

KORVEX_TABLE(destinations, {
  Map m = Map::object();
  m["FOLDER"] = 1;
  m["FTP"] = 2;
  m["AMAZON"] = 3;
  m["DROPBOX"] = 4;
  m["GOOGLE"] = 5;
  m["ONEDRIVE"] = 6;
  m["ONEDRIVE_BUSINESS"] = 7;
  m["AZURE"] = 8;
  m["BACKBLAZE"] = 9;
  m["YANDEX"] = 10;
  m["BOX"] = 11;
  return m;
})

KORVEX_TABLE(dynamic_token_destinations, {
  const Map& d = destinations_data();
  return Map::array({d["ONEDRIVE"], d["ONEDRIVE_BUSINESS"], d["GOOGLE"]});
})

// Keyed by the destination-type code as decimal text.
KORVEX_TABLE(destination_names, {
  Map m = Map::object();
  m["1"] = "Folder";
  m["2"] = "FTP";
  m["3"] = "Amazon S3";
  m["4"] = "Dropbox";
  m["5"] = "Google Drive";
  m["6"] = "One Drive";
  m["7"] = "One Drive for Business";
  m["8"] = "Azure Blob";
  m["9"] = "Backblaze B2";
  m["10"] = "Yandex Disk";
  return m;
})

KORVEX_TABLE(request_paths, {
  return each_to_itself({"registerAgent", "getAgentStatus", "updateAgentName", "setAgentActivity",
                         "saveAgentConnection", "updateAgentConnection", "getAgentConnections",
                         "getAgentConnection", "testAgentConnection", "removeAgentConnection",
                         "listJobs", "runJob", "restoreDB", "showConsoleCommands", "getAppInfo",
                         "getAppVersion", "setAppLogs", "uploadLogs", "getAgentInfo"});
})

KORVEX_TABLE(severity_params, {
  Map m = Map::object();
  m["Debug"] = 1;
  m["Info"] = 2;
  m["Warning"] = 3;
  m["Error"] = 4;
  return m;
})

KORVEX_TABLE(backup_types, {
  Map m = Map::object();
  m["UNKNOWN"] = 0;
  m["FULL"] = 1;
  m["DIFFERENTIAL"] = 2;
  m["TRANSACTION_LOG"] = 3;
  m["FOLDER"] = 4;
  m["SCRIPT"] = 5;
  m["FULL_COPY_ONLY_BACKUP"] = 6;
  return m;
})

KORVEX_TABLE(run_script_types, { return each_to_itself({"BEFORE_BACKUP", "AFTER_BACKUP", "MAINTENANCE"}); })

KORVEX_TABLE(job_types, {
  Map m = Map::object();
  m["MAINTENANCE"] = "Maintenance";
  m["BACKUP"] = "Backup";
  return m;
})

KORVEX_TABLE(server_types, {
  Map m = Map::object();
  m["MYSQL"] = Map{{"mysql", 4}};
  m["PHPMYADMIN"] = Map{{CONNECTION_TYPE_PHPMYADMIN, 4}};
  m["POSTGRESQL"] = Map{{"postgresql", 6}};
  m["MSSQL"] = Map{{"mssql", 1}};
  return m;
})

KORVEX_TABLE(available_server_types, { return Map::array({"mysql", "postgresql", "mssql"}); })

KORVEX_TABLE(log_types, { return each_to_itself({"ERROR", "INFO", "DEBUG", "WARNING"}); })

KORVEX_TABLE(update_app_sources, {
  Map m = Map::object();
  m["AUTO"] = 0;
  m["MANUALLY"] = 1;
  return m;
})

KORVEX_TABLE(compression_levels, {
  Map zip = Map::object();
  zip["None"] = "-0";
  zip["Lowest"] = "-3";
  zip[COMPRESSION_LEVEL_DEFAULT] = "-6";
  zip["Highest"] = "-9";
  Map sz = Map::object();
  sz["None"] = "-mx0";
  sz["Lowest"] = "-mx1";
  sz[COMPRESSION_LEVEL_DEFAULT] = "-mx5";
  sz["Highest"] = "-mx9";
  Map m = Map::object();
  m[COMPRESSION_ENGINE_ZIP] = zip;
  m[COMPRESSION_ENGINE_7Z] = sz;
  return m;
})

// Nice values: a lower value gives the archiver more favourable scheduling.
KORVEX_TABLE(compression_priorities, {
  Map m = Map::object();
  m["Idle"] = "10";
  m["BelowNormal"] = "5";
  m[COMPRESSION_PRIORITY_DEFAULT] = "0";
  m["AboveNormal"] = "-5";
  m["High"] = "-10";
  return m;
})

KORVEX_TABLE(system_databases_mysql, { return Map::array({"mysql", "information_schema", "performance_schema"}); })
KORVEX_TABLE(system_databases_postgresql, { return Map::array(); })
KORVEX_TABLE(system_databases_mssql, { return Map::array({"master", "model", "msdb", "tempdb"}); })

KORVEX_TABLE(console_colors, { return each_to_itself({"RED", "GREEN", "WHITE"}); })

KORVEX_TABLE(restore_statuses, {
  Map m = Map::object();
  m["CREATED"] = 0;
  m["DOWNLOADING"] = 1;
  m["DOWNLOADED"] = 2;
  m["UNCOMPRESSING"] = 3;
  m["UNCOMPRESSED"] = 4;
  m["RESTORING"] = 5;
  m["RESTORED"] = 6;
  m["FAILED"] = 7;
  m["CANCELED"] = 8;
  return m;
})

KORVEX_TABLE(download_statuses, {
  Map m = Map::object();
  m["CREATED"] = 0;
  m["DOWNLOADING"] = 1;
  m["DOWNLOADED"] = 2;
  m["FAILED"] = 3;
  return m;
})

KORVEX_TABLE(default_sql_ports, {
  Map m = Map::object();
  m["MYSQL"] = 3306;
  m["POSTGRESQL"] = 5432;
  m["MSSQL"] = 1433;
  return m;
})

KORVEX_TABLE(ftp_protocols, { return each_to_itself({"FTP", "SFTP", "FTP_IMPLICIT", "FTP_EXPLICIT"}); })

#undef KORVEX_TABLE

}  // namespace

const ConstTable MESSAGE_TYPES_CONSTS("MESSAGE_TYPES_CONSTS", &message_types_data);
const ConstTable SYNCHRONOUS_MESSAGE_TYPES("SYNCHRONOUS_MESSAGE_TYPES", &synchronous_message_types_data);
const ConstTable DESTINATIONS_CONSTS("DESTINATIONS_CONSTS", &destinations_data);
const ConstTable DESTINATIONS_WITH_DYNAMIC_ACCESS_TOKEN("DESTINATIONS_WITH_DYNAMIC_ACCESS_TOKEN",
                                                        &dynamic_token_destinations_data);
const ConstTable DESTINATIONS_NAMES("DESTINATIONS_NAMES", &destination_names_data);
const ConstTable REQUEST_PATH_CONSTS("REQUEST_PATH_CONSTS", &request_paths_data);
const ConstTable SEVERITY_PARAMS("SEVERITY_PARAMS", &severity_params_data);
const ConstTable BACKUP_TYPES("BACKUP_TYPES", &backup_types_data);
const ConstTable RUN_SCRIPT_TYPES("RUN_SCRIPT_TYPES", &run_script_types_data);
const ConstTable JOB_TYPES("JOB_TYPES", &job_types_data);
const ConstTable SERVER_TYPES_CONSTS("SERVER_TYPES_CONSTS", &server_types_data);
const ConstTable AVAILABLE_SERVER_TYPES("AVAILABLE_SERVER_TYPES", &available_server_types_data);
const ConstTable LOG_TYPES("LOG_TYPES", &log_types_data);
const ConstTable UPDATE_APP_SOURCES("UPDATE_APP_SOURCES", &update_app_sources_data);
const ConstTable COMPRESSION_LEVELS("COMPRESSION_LEVELS", &compression_levels_data);
const ConstTable COMPRESSION_PRIORITIES("COMPRESSION_PRIORITIES", &compression_priorities_data);
const ConstTable SYSTEM_DATABASES_MYSQL("SYSTEM_DATABASES_MYSQL", &system_databases_mysql_data);
const ConstTable SYSTEM_DATABASES_POSTGRESQL("SYSTEM_DATABASES_POSTGRESQL", &system_databases_postgresql_data);
const ConstTable SYSTEM_DATABASES_MSSQL("SYSTEM_DATABASES_MSSQL", &system_databases_mssql_data);
const ConstTable CONSOLE_COLORS("CONSOLE_COLORS", &console_colors_data);
const ConstTable RESTORE_STATUSES("RESTORE_STATUSES", &restore_statuses_data);
const ConstTable DOWNLOAD_STATUSES("DOWNLOAD_STATUSES", &download_statuses_data);
const ConstTable DEFAULT_SQL_PORTS("DEFAULT_SQL_PORTS", &default_sql_ports_data);
const ConstTable FTP_PROTOCOLS("FTP_PROTOCOLS", &ftp_protocols_data);

}  // namespace korvex
