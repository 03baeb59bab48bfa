#include "helper/mssql_settings.h"

#include "definitions/definitions.h"

namespace korvex {

std::string sqlcmd_path() { return installation_setting("SqlcmdPath").value_or("/opt/mssql-tools/bin/sqlcmd"); }

std::string mssql_service_user() { return installation_setting("MssqlServiceUser").value_or("mssql"); }

}  // namespace korvex
