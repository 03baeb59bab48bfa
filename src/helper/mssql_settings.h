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

// Gives the account of mssql_service_user() the access `permissions` ("wx",
// "rx", "r", ...) to `path` through a POSIX ACL entry that names the account
// by its id; the mode bits stay as they are. Fails with "the MS SQL Server
// service account '<name>' does not exist" or setfacl's text.
void grant_mssql_service_access(const std::string& path, const std::string& permissions);

}  // namespace korvex
