#include "helper/db_clients/mssql_settings.h"

#include <pwd.h>
#include <sys/types.h>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/process.h"

namespace korvex {

std::string sqlcmd_path() { return installation_setting("SqlcmdPath").value_or("/opt/mssql-tools/bin/sqlcmd"); }

std::string mssql_service_user() { return installation_setting("MssqlServiceUser").value_or("mssql"); }

std::string mssql_service_acl_entry() {
  const std::string account = mssql_service_user();
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    throw Error("the MS SQL Server service account '" + account + "' does not exist");
  }
  return "u:" + std::to_string(found->pw_uid);
}

void grant_mssql_service_access(const std::string& path, const std::string& permissions) {
  run_command({"setfacl", "-m", mssql_service_acl_entry() + ":" + permissions, "--", path});
}

void revoke_mssql_service_access(const std::string& path) {
  run_command({"setfacl", "-x", mssql_service_acl_entry(), "--", path});
}

}  // namespace korvex
