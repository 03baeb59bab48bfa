#include "cli_desk/log_upload.h"

#include "definitions/definitions.h"
#include "helper/files.h"
#include "helper/paths.h"

namespace korvex {

std::string app_log_path() { return get_correct_path(CONFIG["PathToApp"]) + CONFIG.text("LogFile"); }

Map upload_app_log(RemoteServerRequest& remote_request, const std::string& agent_key) {
  const std::vector<std::string> lines = get_file_content_bytes(app_log_path());
  return remote_request.upload_log_chunk(agent_key, random_key(), "korvex.log", lines);
}

}  // namespace korvex
