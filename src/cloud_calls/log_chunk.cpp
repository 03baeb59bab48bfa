// UploadLogChunk with the log streamed: the JSON body is written to an
// unnamed private file as the log is read, then sent from that file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cloud_calls/cloud_calls.h"
#include "definitions/error.h"
#include "helper/transfer.h"
#include "helper/unique_fd.h"
#include "helper/utf8.h"

namespace korvex {

namespace {

std::string os_error(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// The JSON body, buffered and written to its file in large pieces.
class BodyWriter {
 public:
  BodyWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void add(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= kFlushAt) flush();
  }
  // A piece of one JSON string's content: repaired to UTF-8, then escaped.
  void add_string_content(std::string_view bytes) {
    if (bytes.empty()) return;
    const std::string quoted = Map(utf8_repaired(bytes)).dump();
    add(std::string_view(quoted).substr(1, quoted.size() - 2));
  }
  void flush() {
    const char* data = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(os_error("can't write the log upload's body beside", path_));
      data += n;
      left -= static_cast<size_t>(n);
    }
    buffer_.clear();
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  int fd_;
  std::string path_;
  std::string buffer_;
};

// How many bytes at the end of `bytes` start a UTF-8 sequence that the next
// read may complete (0 to 3); they wait for it.
size_t incomplete_tail(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[n - back]);
    if (byte < 0x80) return 0;
    if (byte >= 0xC0) {
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      return length > back ? back : 0;
    }
  }
  return 0;
}

// Writes the lines of the log as a JSON array of strings, each line with its
// line end as "\n" ("\r\n" and a lone "\r" end a line too), the last one
// without when the log does not end with one.
void write_lines(int log_fd, const std::string& log_path, BodyWriter& body) {
  body.add("[");
  bool in_line = false;   // a string is open
  bool first = true;      // no line written yet
  bool after_cr = false;  // the last line ended with "\r": a "\n" next belongs to it
  std::string pending;    // bytes read and not yet written
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(log_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(os_error("can't read", log_path));
    pending.append(buffer, static_cast<size_t>(n));
    const size_t usable = n == 0 ? pending.size() : pending.size() - incomplete_tail(pending);
    const std::string_view view(pending.data(), usable);
    size_t start = 0;
    for (size_t i = 0; i <= usable; ++i) {
      const bool at_end = i == usable;
      const char c = at_end ? '\0' : view[i];
      if (!at_end && c != '\n' && c != '\r') continue;
      if (!at_end && c == '\n' && after_cr && i == start) {  // the "\n" of "\r\n"
        after_cr = false;
        start = i + 1;
        continue;
      }
      if (i > start || !at_end) {
        if (!in_line) {
          body.add(first ? "\"" : ",\"");
          first = false;
          in_line = true;
        }
        body.add_string_content(view.substr(start, i - start));
        after_cr = false;
      }
      if (!at_end) {
        body.add("\\n\"");
        in_line = false;
        after_cr = c == '\r';
        start = i + 1;
      }
    }
    pending.erase(0, usable);
    if (n == 0) break;
  }
  if (in_line) body.add("\"");
  body.add("]");
}

// An unnamed file in `folder`, mode 0600, gone with its descriptor: no copy
// of the log stays behind. A file system without unnamed files gets a hidden
// name, removed at once.
UniqueFd private_scratch_file(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.log-upload.XXXXXX";
  fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd) ::unlink(name.c_str());
  return fd;
}

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Map RemoteServerRequest::upload_log_file(const std::string& agent_key, const std::string& file_id,
                                         const std::string& file_name, const std::string& log_path) {
  return handle_exceptions_of_class_method([&] {
    UniqueFd log(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!log) throw Error(os_error("can't open", log_path));
    const std::string folder = folder_of(log_path);
    UniqueFd body_file = private_scratch_file(folder);
    if (!body_file) throw Error(os_error("can't create the log upload's body in", folder));
    BodyWriter body(body_file.get(), folder);
    body.add("{\"SessionId\":" + Map(file_id).dump() + ",\"FileName\":" + Map(file_name).dump() + ",\"FileStream\":");
    write_lines(log.get(), log_path, body);
    body.add("}");
    body.flush();
    log.reset();
    struct stat st {};
    if (::fstat(body_file.get(), &st) != 0) throw Error(os_error("can't measure the log upload's body in", folder));
    return make_request_from(false, logger_url + "UploadLogChunk?agentKey=" + url_quote(agent_key),
                             TransferBody::from_descriptor(body_file.get(), 0, st.st_size));
  });
}

}  // namespace korvex
