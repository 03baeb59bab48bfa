// The application log sent to the web service for support.
#pragma once

#include <string>

#include "cloud_calls/cloud_calls.h"
#include "definitions/values.h"

namespace korvex {

// Path of the application's log file (PathToApp followed by LogFile).
std::string app_log_path();

// Sends the log file's lines in one UploadLogChunk call under a fresh session
// id (32 hex digits of a UUID v4) as "korvex.log", streamed from the file;
// bytes that are not UTF-8 go as U+FFFD; no retry. Returns the reply envelope
// (IsSuccess false when the call failed). Fails, sending nothing, when the
// log file cannot be read.
Map upload_app_log(RemoteServerRequest& remote_request, const std::string& agent_key);

}  // namespace korvex
