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

// The POSIX ACL qualifier of the account of mssql_service_user(), by its id
// ("u:<uid>"), so that a name can never add entries. Fails with "the MS SQL
// Server service account '<name>' does not exist".
std::string mssql_service_acl_entry();

// Gives that account the access `permissions` ("wx", "rx", "r", ...) to
// `path` through its ACL entry; the mode bits stay as they are. Fails with
// mssql_service_acl_entry's text or setfacl's.
void grant_mssql_service_access(const std::string& path, const std::string& permissions);

// Removes that account's ACL entry from `path`. Fails as the grant does.
void revoke_mssql_service_access(const std::string& path);

}  // namespace korvex
