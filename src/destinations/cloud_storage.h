// Pieces shared by the S3 and Azure Blob destinations: the local file sent,
// part sizes, parts sent a few at a time, reply headers, service error texts,
// request times and downloads through a temporary name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "definitions/error.h"
#include "definitions/values.h"
#include "destinations/destination_driver.h"
#include "destinations/signing.h"
#include "helper/files.h"
#include "helper/logger.h"
#include "helper/paths.h"
#include "helper/received_xml.h"
#include "helper/transfer.h"
#include "helper/unique_fd.h"

namespace korvex {

// Parts of one file in flight at once, and parts signed ahead of sending (a
// signature is only accepted for a quarter of an hour after its time).
inline constexpr std::size_t kPartsInFlight = 4;
inline constexpr std::size_t kPartBatch = 16;

// The pages of one paged listing: each page but the first is asked for by a
// marker the service named, which must be new to this listing (a service that
// names an earlier marker again would be followed round for ever), and the
// pages are bounded.
class ListingPages {
 public:
  ListingPages(std::string operation, int max_pages) : operation_(std::move(operation)), max_pages_(max_pages) {}

  // Takes the marker of the next page; fails when this listing saw it before
  // or already has max_pages pages.
  void next(const std::string& marker) {
    if (!seen_.insert(marker).second) {
      throw Error(operation_ + " failed: the service named the marker of an earlier page again");
    }
    if (++pages_ >= max_pages_) {
      throw Error(operation_ + " failed: the listing has more than " + std::to_string(max_pages_) + " pages");
    }
  }

 private:
  std::string operation_;
  int max_pages_;
  int pages_ = 0;  // pages fetched before the next
  std::set<std::string> seen_;
};

// The entry `key` of a destination's settings; fails with the key's name in
// single quotes ('BucketName').
inline const Map& setting_of(const DestinationParams& params, const std::string& key) {
  if (!params.is_object() || !params.contains(key)) throw Error("'" + key + "'");
  return params[key];
}

// The prefix of stored names: the folder of DestinationPath without its
// leading "/" ("" for a blank path and for "/" alone). A path that is not text
// fails with get_correct_path's error, logged.
inline std::string folder_prefix(const DestinationParams& params) {
  return handle_exceptions_of_class_method([&] {
    const std::string path = get_correct_path(setting_of(params, "DestinationPath"));
    const size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? std::string() : path.substr(start);
  });
}

// Refuses an object name or prefix holding a "." or ".." segment before any
// request: HTTP clients and servers squash such segments, so the object
// reached would not be the one named and signed. Fails with "'<name>' holds a
// '.' or '..' segment, which an object name cannot carry".
inline void check_object_name(std::string_view name) {
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "." || segment == "..") {
      throw Error("'" + std::string(name) + "' holds a '.' or '..' segment, which an object name cannot carry");
    }
    start = end + 1;
  }
}

// Runs f, giving a transfer failure the operation's name.
template <class F>
decltype(auto) named_failure(const std::string& operation, F&& f) {
  try {
    return f();
  } catch (const TransferError& e) {
    throw Error(operation + " failed: " + e.what());
  }
}

// The destination test after its log line: connect, store a fresh test file
// made in working_dir, delete it at the destination, remove it locally. The
// first failure ends it and nothing is undone.
inline void store_and_remove_test_file(DestinationDriver& destination, const std::string& working_dir) {
  destination.connect();
  const std::string name = create_test_file(working_dir);
  destination.send_backup_to_destination(working_dir, name);
  destination.delete_file(name);
  remove_file_or_dir({working_dir + name});
}

// An open local file and its size.
struct LocalFile {
  UniqueFd fd;
  std::int64_t size = 0;
};

// Opens path for reading; fails with "can't open '<path>': <reason>".
inline LocalFile open_local_file(const std::string& path) {
  LocalFile file;
  file.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.fd) throw Error("can't open '" + path + "': " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) throw Error("can't read '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error("can't send '" + path + "': not a regular file");
  file.size = st.st_size;
  return file;
}

// The part size for a file of `size` bytes cut into at most max_parts parts:
// at least `minimum`, and whole MiB once the size needs larger parts.
inline std::int64_t part_size_for(std::int64_t size, std::int64_t max_parts, std::int64_t minimum) {
  constexpr std::int64_t kMiB = 1LL << 20;
  std::int64_t needed = (size + max_parts - 1) / max_parts;
  needed = (needed + kMiB - 1) / kMiB * kMiB;
  return std::max(minimum, needed);
}

// Runs make(i) for every part i in [0, count) through perform_all, kPartBatch
// requests made (and so signed) just before their batch goes, kPartsInFlight
// at once; check(i, outcome) sees each outcome in order and throws to stop.
// Once a part has failed (a dropped connection, a stall cut by the low-speed
// limit, a refusal), no part still queued is started: a stalled service holds
// the upload for one low-speed limit, not one per part.
template <class Make, class Check>
void send_parts(std::size_t count, Make make, Check check) {
  const auto go_on = [](const TransferOutcome& outcome) {
    return outcome.ok() && outcome.result.status >= 200 && outcome.result.status <= 299;
  };
  for (std::size_t first = 0; first < count; first += kPartBatch) {
    const std::size_t n = std::min(kPartBatch, count - first);
    std::vector<TransferRequest> batch;
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) batch.push_back(make(first + i));
    std::vector<TransferOutcome> outcomes = perform_all(batch, kPartsInFlight, go_on);
    // Parts start in order, so the first failure in part order is one that
    // ran; the parts never started come after it.
    for (std::size_t i = 0; i < n; ++i) check(first + i, outcomes[i]);
  }
}


// A reply header's value (name compared without case), or nothing.
inline std::optional<std::string> reply_header(const TransferResult& result, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const auto& [n, v] : result.headers) {
    if (ascii_lower(n) == wanted) {
      std::string value = v;
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      return value;
    }
  }
  return std::nullopt;
}

// The text of a child element of an XML reply ("" when absent). Replies of
// these services carry a default namespace, so elements are matched by tag.
inline std::string child_text(pugi::xml_node node, const char* name) { return node.child(name).text().get(); }

// The service's error code of a reply: Code from its XML body, else the code
// header (x-ms-/x-amz-error-code), else a name for the status ("" for none).
inline std::string reply_code(const TransferResult& result, const std::string& body,
                              std::string* message = nullptr) {
  std::string code;
  if (!body.empty()) {
    try {
      const ReceivedXml xml(body, "error reply");
      code = child_text(xml.root(), "Code");
      if (message) *message = child_text(xml.root(), "Message");
    } catch (const Error&) {
      // Not XML (a proxy's page, say): the status alone tells it.
    }
  }
  if (code.empty()) code = reply_header(result, "x-ms-error-code").value_or("");
  if (code.empty()) code = reply_header(result, "x-amz-error-code").value_or("");
  if (!code.empty()) return code;
  switch (result.status) {
    case 301: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 409: return "Conflict";
    default: return "";
  }
}

// "<operation> failed: <status> <Code>: <Message>" from an error reply, with
// the first line of Message. No request header, signature or key is in it.
inline std::string service_error(const std::string& operation, const TransferResult& result,
                                 const std::string& body) {
  std::string message;
  const std::string code = reply_code(result, body, &message);
  message = message.substr(0, message.find('\n'));
  std::string text = operation + " failed: " + std::to_string(result.status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  return text;
}

// The reply of a part sent through send_parts; fails naming the operation
// when the transfer failed, the status is not 2xx or fewer than `length`
// bytes went out.
inline const TransferResult& checked_part(const std::string& operation, const TransferOutcome& outcome,
                                          std::int64_t length) {
  try {
    if (!outcome.ok()) std::rethrow_exception(outcome.error);
  } catch (const std::exception& e) {
    throw Error(operation + " failed: " + e.what());
  }
  const TransferResult& r = outcome.result;
  if (r.status < 200 || r.status > 299) throw Error(service_error(operation, r, r.body));
  if (r.uploaded != length) {
    throw Error(operation + " sent " + std::to_string(r.uploaded) + " of " + std::to_string(length) + " bytes");
  }
  return r;
}

// The body of a reply that went to a descriptor sink (the first 64 KiB).
inline std::string body_in_file(int fd) {
  std::string body(64 << 10, '\0');
  const ssize_t n = ::pread(fd, body.data(), body.size(), 0);
  body.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return body;
}

// The current UTC time in a strftime pattern of numeric fields.
inline std::string utc_now(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char out[64];
  return std::string(out, std::strftime(out, sizeof out, pattern, &tm));
}

// The current UTC time as an HTTP date ("Thu, 17 Dec 2026 06:00:00 GMT"),
// whatever the locale.
inline std::string http_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::gmtime_r(&now, &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// A storage endpoint from the settings: scheme, "host[:port]", and the path
// below it ("" or "/base", no trailing "/"). Fails naming the setting when
// the text is not an http(s) address.
struct Endpoint {
  std::string scheme;
  std::string authority;
  std::string path;
  std::string root() const { return scheme + "://" + authority; }
};

inline Endpoint parse_endpoint(const std::string& setting, const std::string& text) {
  const auto refuse = [&] { return Error(setting + " is not an http or https address: '" + text + "'"); };
  const size_t colon = text.find("://");
  if (colon == std::string::npos) throw refuse();
  Endpoint e;
  e.scheme = ascii_lower(text.substr(0, colon));
  if (e.scheme != "http" && e.scheme != "https") throw refuse();
  const std::string rest = text.substr(colon + 3);
  const size_t slash = rest.find('/');
  e.authority = rest.substr(0, slash);
  if (slash != std::string::npos) e.path = rest.substr(slash);
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  if (e.authority.empty() || e.authority.find_first_of("@?# \t\r\n") != std::string::npos ||
      text.find('\0') != std::string::npos || e.path.find_first_of("?# \t\r\n") != std::string::npos) {
    throw refuse();
  }
  return e;
}

// Fetches a reply body into dir + name through a temporary name in dir:
// perform(fd) runs the request into the descriptor (and may run it again
// after ftruncate), giving the final reply; a status outside 2xx fails with
// service_error(operation, ...). A failure leaves no file.
template <class Perform>
void fetch_to_file(const std::string& dir, const std::string& name, const std::string& operation,
                   Perform perform) {
  ReplacingFile local(dir, name);
  const TransferResult result = perform(local.fd());
  if (result.status < 200 || result.status > 299) {
    throw Error(service_error(operation, result, body_in_file(local.fd())));
  }
  local.commit();
}

}  // namespace korvex
