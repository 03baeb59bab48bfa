#include "cli_desk/log_upload.h"

#include "definitions/definitions.h"
#include "helper/paths.h"

namespace korvex {

std::string app_log_path() { return get_correct_path(CONFIG["PathToApp"]) + CONFIG.text("LogFile"); }

Map upload_app_log(RemoteServerRequest& remote_request, const std::string& agent_key) {
  return remote_request.upload_log_file(agent_key, random_key(), "korvex.log", app_log_path());
}

}  // namespace korvex
