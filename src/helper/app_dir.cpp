#include "helper/app_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "definitions/definitions.h"
#include "helper/dynamic_settings.h"
#include "helper/files.h"
#include "helper/logger.h"
#include "helper/paths.h"
#include "helper/times.h"

namespace korvex {

namespace {

RequestParamsReader g_request_params_reader = nullptr;

// An operating-system failure while preparing the directory.
struct OsFailure {};

// Changes a mode only on a file or folder of the agent's own (never through a
// link planted at the name).
void make_private(const std::string& path, mode_t mode) {
  try {
    set_own_mode(path, mode);
  } catch (const Error&) {
    throw OsFailure{};
  }
}

void make_folder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) throw OsFailure{};
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
      const std::string part = folder.substr(0, slash);
      const bool last = slash + 1 == folder.size();
      if (::mkdir(part.c_str(), last ? 0700 : 0755) != 0) {
        if (errno == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw OsFailure{};
      }
    }
    if (::stat(folder.c_str(), &st) != 0) throw OsFailure{};
  }
  // Only the agent may enter its folder, whatever the umask was. The name
  // without its final "/", so that a link there is not followed.
  if (S_ISDIR(st.st_mode)) make_private(folder.substr(0, folder.size() - 1), 0700);
}

// Creates the file empty and private when missing; an existing regular file
// of the agent's own keeps its content and is made private.
void make_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno != EEXIST) throw OsFailure{};
    make_private(path, 0600);
    return;
  }
  const bool ok = ::fchmod(fd, 0600) == 0;
  if (::close(fd) != 0 || !ok) throw OsFailure{};
}

// A local date and time as a count of seconds of its own clock face, so that
// two of them compare as wall-clock values.
long long wall_seconds(std::tm tm) { return static_cast<long long>(::timegm(&tm)); }

}  // namespace

void set_request_params_reader(RequestParamsReader reader) { g_request_params_reader = reader; }

bool create_app_directory(const std::string& run_command) {
  try {
    const std::string folder = get_correct_path(CONFIG["PathToApp"]);
    try {
      make_folder(folder);
      make_file(folder + CONFIG.text("LogFile"));
      make_file(folder + CONFIG.text("DB_NAME"));
      make_file(folder + CONFIG.text("DYNAMIC_SETTINGS_FILE_NAME"));
    } catch (const OsFailure&) {
      return false;
    }
    const std::optional<std::string> logging = get_dynamic_settings("is_logging_activated");
    update_dynamic_settings("is_logging_activated", !logging || is_text_true(logging));
    update_dynamic_settings("is_dev_mode", run_command == CONFIG.text("DEV_COMMAND"));
    return true;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

int get_pin_interval() {
  return handle_function_exceptions([]() -> int {
    if (!g_request_params_reader) {
      throw Error("can't read the polling parameters: the local database is not loaded");
    }
    const std::optional<Map> row = g_request_params_reader();
    if (!row) return PIN_INTERVAL;
    if (!row->is_object() || !row->contains("RequestExpiration") || !row->contains("RequestInterval")) {
      throw Error("malformed polling parameters: " + row->dump());
    }
    const Map& interval_value = (*row)["RequestInterval"];
    if (interval_value.is_boolean()) throw Error("polling interval is not a whole number: " + interval_value.dump());
    const long long interval_ms = whole_number(interval_value, Fraction::refuse);
    const std::string expiration = text_of((*row)["RequestExpiration"], "polling expiration");
    const std::tm expiry = parse_date_time(expiration, "%Y-%m-%d %H:%M:%S");

    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    const long long expiry_s = wall_seconds(expiry);
    const long long now_s = wall_seconds(local);
    // Not earlier than now, the fraction of the present second counting.
    const bool in_force = expiry_s > now_s || (expiry_s == now_s && now.tv_nsec == 0);
    if (!in_force) return PIN_INTERVAL;
    const long long seconds = interval_ms / 1000;  // truncates toward zero
    if (seconds < 1) return 1;                     // never poll in a busy loop
    if (seconds > std::numeric_limits<int>::max()) throw Error("polling interval out of range: " + std::to_string(interval_ms));
    return static_cast<int>(seconds);
  });
}

std::string parse_working_dir(const Map&) {
  return handle_function_exceptions([] {
    try {
      if (LoggerPtr logger = set_logger()) logger->info("try to parse a working dir");
      const std::string base = CONFIG.text("PathToApp");
      std::string joined;
      size_t start = 0;
      while (start <= base.size()) {
        size_t slash = base.find('/', start);
        if (slash == std::string::npos) slash = base.size();
        if (slash > start) joined += base.substr(start, slash - start) + "/";
        start = slash + 1;
      }
      return "/" + joined + CONFIG.text("DEFAULT_DOWNLOAD_DIR") + "/";
    } catch (const std::exception& e) {
      throw Error(std::string("failed to get user's names ") + e.what());
    }
  });
}

}  // namespace korvex
