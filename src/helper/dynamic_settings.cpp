#include "helper/dynamic_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "definitions/definitions.h"
#include "helper/logger.h"

namespace korvex {

namespace {

const char* const kBlanks = " \t\r\n\v\f";

bool is_blank(const std::string& line) { return line.find_first_not_of(kBlanks) == std::string::npos; }

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Error("can't read dynamic settings file " + path + ": " + std::strerror(errno));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (in.bad()) throw Error("can't read dynamic settings file " + path);
  return lines;
}

// Closes the descriptor of the lock file on every path.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw Error("can't open lock file " + path + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw Error("can't lock " + path + ": " + std::strerror(errno));
      }
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string dynamic_settings_path() {
  return CONFIG.text("PathToApp") + CONFIG.text("DYNAMIC_SETTINGS_FILE_NAME");
}

std::optional<std::string> get_dynamic_settings_unwrapped(const std::string& setting) {
  for (const std::string& line : read_lines(dynamic_settings_path())) {
    if (is_blank(line)) continue;
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq);
    if (key != setting) continue;
    if (eq == std::string::npos) throw Error("dynamic setting " + setting + " has no value");
    size_t end = line.find('=', eq + 1);
    return trim(line.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1));
  }
  return std::nullopt;
}

std::optional<std::string> get_dynamic_settings(const std::string& setting) {
  return handle_function_exceptions([&] { return get_dynamic_settings_unwrapped(setting); });
}

void update_dynamic_settings(const std::string& setting, const std::string& value) {
  handle_function_exceptions([&] {
    const std::string path = dynamic_settings_path();
    FileLock lock(path + ".lock");
    std::ostringstream out;
    for (const std::string& line : read_lines(path)) {
      if (is_blank(line)) continue;
      if (line.substr(0, line.find('=')) == setting) continue;
      out << line << '\n';
    }
    out << setting << '=' << value << '\n';
    const std::string data = out.str();

    struct stat st {};
    mode_t mode = (::stat(path.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0600;
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw Error("can't write dynamic settings file " + tmp + ": " + std::strerror(errno));
    ::fchmod(fd, mode);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        throw Error("can't write dynamic settings file " + tmp + ": " + reason);
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      ::unlink(tmp.c_str());
      throw Error("can't write dynamic settings file " + tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      std::string reason = std::strerror(errno);
      ::unlink(tmp.c_str());
      throw Error("can't replace dynamic settings file " + path + ": " + reason);
    }
  });
}

void update_dynamic_settings(const std::string& setting, bool value) {
  update_dynamic_settings(setting, std::string(value ? "True" : "False"));
}

bool is_text_true_unwrapped(std::string_view text) {
  if (text.size() != 4) return false;
  const char* word = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool is_text_true(const Map& text) {
  return handle_function_exceptions([&] {
    if (!text.is_string()) throw Error("is_text_true expects a text, got " + value_text(text));
    return is_text_true_unwrapped(text.get<std::string>());
  });
}

bool is_text_true(const std::optional<std::string>& text) {
  return is_text_true(text ? Map(*text) : Map());
}

}  // namespace korvex
