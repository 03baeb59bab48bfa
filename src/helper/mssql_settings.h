// Installation settings of the MS SQL Server client and of its dump folders.
#pragma once

#include <string>

namespace korvex {

// The sqlcmd program: the installation setting SqlcmdPath, else
// "/opt/mssql-tools/bin/sqlcmd".
std::string sqlcmd_path();

// The account the MS SQL Server service runs as, which is given access to the
// dump folders: the installation setting MssqlServiceUser, else "mssql".
std::string mssql_service_user();

}  // namespace korvex
