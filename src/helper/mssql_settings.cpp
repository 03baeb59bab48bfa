#include "helper/mssql_settings.h"

#include <pwd.h>
#include <sys/types.h>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/process.h"

namespace korvex {

std::string sqlcmd_path() { return installation_setting("SqlcmdPath").value_or("/opt/mssql-tools/bin/sqlcmd"); }

std::string mssql_service_user() { return installation_setting("MssqlServiceUser").value_or("mssql"); }

void grant_mssql_service_access(const std::string& path, const std::string& permissions) {
  const std::string account = mssql_service_user();
  // The entry names the account by its id: a name can never add entries.
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    throw Error("the MS SQL Server service account '" + account + "' does not exist");
  }
  run_command({"setfacl", "-m", "u:" + std::to_string(found->pw_uid) + ":" + permissions, "--", path});
}

}  // namespace korvex
