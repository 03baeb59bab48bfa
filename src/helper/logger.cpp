#include "helper/logger.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "helper/paths.h"

namespace korvex {

namespace {

const char* level_name(Logger::Level level) {
  switch (level) {
    case Logger::Level::Debug: return "DEBUG";
    case Logger::Level::Info: return "INFO";
    case Logger::Level::Warning: return "WARNING";
    case Logger::Level::Error: return "ERROR";
    case Logger::Level::Critical: return "CRITICAL";
  }
  return "INFO";
}

std::string now_text() {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm local {};
  ::localtime_r(&tv.tv_sec, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

std::string base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

namespace {

// Copies `text` with the value of every JSON member `name` replaced
// ("Password": "x" -> "Password": "***"), also inside JSON carried as an
// escaped text (\"Password\":\"x\"); a number or literal is replaced up to its
// end. One pass per quoting form, each byte copied once: linear in the text.
std::string masked_member(const std::string& text, std::string_view name) {
  std::string in = text;
  for (const std::string_view quote : {std::string_view("\""), std::string_view("\\\"")}) {
    const std::string quoted = std::string(quote) + std::string(name) + std::string(quote);
    std::string out;
    out.reserve(in.size());
    size_t copied = 0;  // in[0, copied) is in out
    size_t pos = 0;
    while ((pos = in.find(quoted, pos)) != std::string::npos) {
      pos += quoted.size();
      size_t at = in.find_first_not_of(" \t\r\n", pos);
      if (at == std::string::npos || in[at] != ':') continue;
      at = in.find_first_not_of(" \t\r\n", at + 1);
      if (at == std::string::npos) break;
      size_t start = at;
      size_t end = 0;
      if (in.compare(at, quote.size(), quote) == 0) {
        start = at + quote.size();
        if (quote.size() == 1) {
          end = start;
          while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
          end = std::min(end, in.size());
        } else {
          end = in.find(quote, start);
          if (end == std::string::npos) end = in.size();
        }
      } else if (in[at] == '{' || in[at] == '[') {
        continue;  // a container: its members are checked by their own names
      } else {
        end = in.find_first_of(",}] \t\r\n\\", at);
        if (end == std::string::npos) end = in.size();
      }
      out.append(in, copied, start - copied);
      out += "***";
      copied = end;
      pos = end;
    }
    out.append(in, copied, std::string::npos);
    in = std::move(out);
  }
  return in;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  for (const char* name : {"agentKey=", "secretKey="}) {
    const size_t len = std::strlen(name);
    std::string next;
    next.reserve(out.size());
    size_t copied = 0;
    size_t pos = 0;
    while ((pos = out.find(name, pos)) != std::string::npos) {
      const size_t start = pos + len;
      size_t end = out.find_first_of("&\"' \t\r\n,;)", start);
      if (end == std::string::npos) end = out.size();
      next.append(out, copied, start - copied);
      next += "***";
      copied = end;
      pos = end;
    }
    next.append(out, copied, std::string::npos);
    out = std::move(next);
  }
  for (std::string_view member :
       {"AgentKey", "SecretKey", "Password", "SshPassword", "CompressionPassword", "AccessToken", "RefreshToken"}) {
    out = masked_member(out, member);
  }
  return out;
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::reconfigure(int fd, Level threshold) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  threshold_ = threshold;
}

void Logger::write(Level level, std::string_view msg, const std::source_location& loc) {
  if (level < threshold_ || fd_ < 0) return;
  std::string line = std::string(level_name(level)) + " - " + now_text() + " - " + base_name(loc.file_name()) +
                     " - " + std::to_string(loc.line()) + " - " + mask_secrets(msg) + "\n";
  // One write per record: O_APPEND keeps records of concurrent processes whole.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "korvex: a log record could not be written: %s\n",
                   n < 0 ? std::strerror(errno) : "nothing written");
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void Logger::debug(std::string_view msg, std::source_location loc) { write(Level::Debug, msg, loc); }
void Logger::info(std::string_view msg, std::source_location loc) { write(Level::Info, msg, loc); }
void Logger::warning(std::string_view msg, std::source_location loc) { write(Level::Warning, msg, loc); }
void Logger::error(std::string_view msg, std::source_location loc) { write(Level::Error, msg, loc); }
void Logger::critical(std::string_view msg, std::source_location loc) { write(Level::Critical, msg, loc); }

}  // namespace korvex
