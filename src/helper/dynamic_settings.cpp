#include "helper/dynamic_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "definitions/definitions.h"
#include "definitions/values.h"
#include "helper/files.h"
#include "helper/logger.h"

namespace korvex {

namespace {

const char* const kBlanks = " \t\r\n\v\f";

bool is_blank(const std::string& line) { return line.find_first_not_of(kBlanks) == std::string::npos; }

// The file's lines without their ends ("\n", "\r\n" or a lone "\r" end a
// line). `last_ended` tells whether the last line had an end.
struct Lines {
  std::vector<std::string> lines;
  bool last_ended = true;
  std::string text;  // the whole file as read
};

Lines read_lines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("can't read dynamic settings file " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string reason = std::strerror(errno);
      ::close(fd);
      throw Error("can't read dynamic settings file " + path + ": " + reason);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  Lines out;
  out.text = data;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      out.lines.push_back(data.substr(start));
      out.last_ended = false;
      break;
    }
    out.lines.push_back(data.substr(start, end - start));
    start = end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1);
  }
  return out;
}

// Closes the descriptor of the lock file on every path.
class FileLock {
 public:
  // A link planted at the lock's name is refused, not followed.
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)) {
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
  const Lines file = read_lines(dynamic_settings_path());
  for (size_t i = 0; i < file.lines.size(); ++i) {
    const std::string& line = file.lines[i];
    if (is_blank(line)) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      // The key part of a line without "=" holds its line end, so only a last
      // line without one can match, and then it has no value.
      if (line == setting && i + 1 == file.lines.size() && !file.last_ended) {
        throw Error("dynamic setting " + setting + " has no value");
      }
      continue;
    }
    if (line.compare(0, eq, setting) != 0 || eq != setting.size()) continue;
    size_t end = line.find('=', eq + 1);
    return trimmed(line.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1));
  }
  return std::nullopt;
}

std::optional<std::string> get_dynamic_settings(const std::string& setting) {
  return handle_function_exceptions([&] { return get_dynamic_settings_unwrapped(setting); });
}

void update_dynamic_settings(const std::string& setting, const std::string& value) {
  handle_function_exceptions([&] {
    if (setting.empty() || setting.find_first_of("=\r\n", 0) != std::string::npos ||
        setting.find('\0') != std::string::npos) {
      throw Error("invalid dynamic setting name '" + setting + "'");
    }
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      throw Error("invalid value for dynamic setting " + setting + ": it holds a line break");
    }
    const std::string path = dynamic_settings_path();
    // The update never creates the file (nor its lock beside a missing file).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      throw Error("can't read dynamic settings file " + path + ": " + std::strerror(errno));
    }
    FileLock lock(path + ".lock");
    std::ostringstream out;
    const Lines file = read_lines(path);
    const std::string entry = setting + '=' + value;
    size_t key_lines = 0;
    bool same_entry = false;
    for (size_t i = 0; i < file.lines.size(); ++i) {
      const std::string& line = file.lines[i];
      if (is_blank(line)) continue;
      const size_t eq = line.find('=');
      // As in a read, a line without "=" is the key's only when it is the
      // last line and has no line end.
      const bool keys_line = eq != std::string::npos
                                 ? line.compare(0, eq, setting) == 0 && eq == setting.size()
                                 : line == setting && i + 1 == file.lines.size() && !file.last_ended;
      if (keys_line) {
        ++key_lines;
        same_entry = line == entry;
        continue;
      }
      out << line << '\n';
    }
    // Every start writes its switches: a private file whose one entry for the
    // key already holds the value is left alone (no rewrite, no sync),
    // wherever that entry stands.
    if (key_lines == 1 && same_entry && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600) return;
    out << entry << '\n';
    const std::string data = out.str();

    // A fresh private file under a temporary name replaces the file: nothing
    // planted beside it is opened or followed.
    const size_t slash = path.find_last_of('/');
    ReplacingFile replacement(path.substr(0, slash + 1), path.substr(slash + 1));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(replacement.fd(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("can't write dynamic settings file " + path + ": " + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    replacement.commit();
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
