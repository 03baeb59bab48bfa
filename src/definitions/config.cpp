#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "definitions/definitions.h"
#include "definitions/settings_text.h"
#include "definitions/values.h"

namespace korvex {

namespace {

const char* const kDefaultRoot = "/opt/korvex/";
const char* const kDefaultSettingsFile = "/etc/korvex/korvex.conf";

// The file is read once per process: every reader of one process agrees.
const std::map<std::string, std::string>& settings() {
  static const std::map<std::string, std::string> values = [] {
    std::ifstream in(installation_settings_path(), std::ios::binary);
    return settings_from_text(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }();
  return values;
}

const Map& config_data() {
  static const Map table = [] {
    Map c = Map::object();
    c["DYNAMIC_SETTINGS_FILE_NAME"] = "dynamic_settings.txt";
    c["DEFAULT_DOWNLOAD_DIR"] = "downloads";
    c["DEFAULT_BACKUP_DIR"] = "backups/";
    c["LogFile"] = "korvex.log";
    c["PathToApp"] = APP_ROOT_DIR() + "app/";
    c["Locale"] = "en";
    c["SECRET_KEY"] = installation_setting("SECRET_KEY").value_or("");
    c["WebApiPath"] = installation_setting("WebApiPath").value_or("");
    c["DB_NAME"] = "korvex.db";
    c["LAST_DB_VERSION"] = 3;
    c["APP_NAME"] = "korvex";
    c["DevStatusMode"] = "fr";
    c["DevStatuses"] = Map::array({"dev", "a", "b", "rc", "fr"});
    c["DEV_COMMAND"] = "korvex_dev";
    c["PROD_COMMAND"] = "/usr/local/bin/korvex";
    c["PATH_TO_APP_SERVICE"] = "/etc/systemd/system/korvex.service";
    c["MSSQL_DEFAULT_PATH"] = "/var/opt/mssql/data/";
    c["PATH_TO_DIST"] = "./dist/";
    return c;
  }();
  return table;
}

}  // namespace

const std::string& APP_ROOT_DIR() {
  static const std::string root = [] {
    const char* env = std::getenv("KORVEX_ROOT");
    std::string r = (env && *env) ? env : kDefaultRoot;
    if (r.back() != '/') r += '/';
    return r;
  }();
  return root;
}

const ConstTable CONFIG("CONFIG", &config_data);

std::map<std::string, std::string> settings_from_text(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string t = trimmed(std::string(text.substr(start, end - start)));
    start = end + 1;
    if (t.empty() || t[0] == '#') continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimmed(t.substr(0, eq));
    if (!key.empty() && !out.count(key)) out[key] = trimmed(t.substr(eq + 1));
  }
  return out;
}

std::string installation_settings_path() {
  const char* env = std::getenv("KORVEX_CONF");
  return (env && *env) ? env : kDefaultSettingsFile;
}

std::optional<std::string> installation_setting(const std::string& key) {
  const auto& s = settings();
  auto it = s.find(key);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

bool is_valid_secret_key(std::string_view key) {
  if (key.size() != 16) return false;
  for (unsigned char ch : key) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  // The settings file drops blanks around a value: a key cannot begin or end with one.
  return key.front() != ' ' && key.back() != ' ';
}

std::string secret_key() {
  std::string key = CONFIG.text("SECRET_KEY");
  if (key.empty()) {
    throw Error("SECRET_KEY is not set: the installation settings file " +
                installation_settings_path() +
                " must hold a line SECRET_KEY=<16 printable ASCII characters>");
  }
  if (!is_valid_secret_key(key)) {
    throw Error("SECRET_KEY in " + installation_settings_path() +
                " is malformed: it must be exactly 16 printable ASCII characters, the first and the last not blank");
  }
  return key;
}

std::optional<std::string> installation_settings_problem() {
  const std::string path = installation_settings_path();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return "the installation settings file " + path + " cannot be read (" + std::strerror(error) +
           "): without its SECRET_KEY no password can be stored or read";
  }
  ::close(fd);
  try {
    secret_key();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace korvex
