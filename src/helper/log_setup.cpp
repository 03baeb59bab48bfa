// set_logger: the log file and the level the process's logger is given, read
// afresh on each call from the installation's settings.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "definitions/definitions.h"
#include "helper/dynamic_settings.h"
#include "helper/logger.h"
#include "helper/paths.h"

namespace korvex {

LoggerPtr set_logger() {
  // The process's one logger; every holder shares it.
  static const LoggerPtr logger = std::make_shared<Logger>();

  const std::string path = get_correct_path_unwrapped(CONFIG["PathToApp"]) + CONFIG.text("LogFile");
  // Opening without O_CREAT both tests that the file exists and avoids a race
  // between that test and the open; a link planted at the name is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;  // nothing there
    throw Error("can't open log file " + path + ": " + std::strerror(errno));
  }

  bool active = false;
  try {
    auto value = get_dynamic_settings_unwrapped("is_logging_activated");
    active = value && is_text_true_unwrapped(*value);
  } catch (const std::exception&) {
    active = false;  // an unreadable switch counts as off
  }
  logger->reconfigure(fd, active ? Logger::Level::Info : Logger::Level::Warning);
  return logger;
}

}  // namespace korvex
