// The agent's one libcurl transfer layer: HTTP(S) calls, FTP/FTPS/SFTP
// transfers and commands, one at a time or several at once.
//
// A TransferRequest says what to send and where the reply goes; perform_transfer
// runs it with the safe defaults owned here: peer and host verification (an
// optional CA file replaces the system's CAs), only the request's protocols,
// no redirects unless the request asks for one, the URL's path sent as written
// (dot segments kept), no proxy from the environment, a 15 s connect time-out, the
// one-shot deadline as time limit while one runs, a low-speed limit for long
// transfers, FTPS verified and capped at TLS 1.2, SFTP host keys checked
// against a known-hosts file before any password is sent. Failure texts never
// hold the request's password nor agentKey=/secretKey= values.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "definitions/error.h"

namespace korvex {

// Time allowed to open a connection (also bounded by the one-shot deadline).
inline constexpr std::chrono::milliseconds kTransferConnectTimeout{15000};
// Upper size of a reply collected in memory unless the request sets another.
inline constexpr std::size_t kReplyCapBytes = 8u << 20;

// What a request sends: nothing, a small text, or bytes read from a file
// descriptor (from `offset`, `size` bytes; pread, so several requests may
// share one descriptor). The descriptor stays the caller's.
struct TransferBody {
  enum class Kind { None, Text, Descriptor };
  Kind kind = Kind::None;
  std::string text;
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t size = 0;

  static TransferBody none() { return {}; }
  static TransferBody from_text(std::string text);
  static TransferBody from_descriptor(int fd, std::int64_t offset, std::int64_t size);
};

// Where the reply body goes: collected in memory up to `cap` bytes (over it the
// transfer fails with TransferError::Reason::ReplyTooLarge), written to a file
// descriptor as it arrives (the caller's descriptor), or dropped.
struct TransferSink {
  enum class Kind { Collect, Descriptor, Discard };
  Kind kind = Kind::Collect;
  std::size_t cap = kReplyCapBytes;
  int fd = -1;

  static TransferSink collect(std::size_t cap = kReplyCapBytes);
  static TransferSink to_descriptor(int fd);
  static TransferSink discard();
};

// Bytes moved so far; totals are 0 while unknown.
struct TransferProgress {
  std::int64_t download_total = 0;
  std::int64_t downloaded = 0;
  std::int64_t upload_total = 0;
  std::int64_t uploaded = 0;
};

// FTP security: plain, explicit TLS on an ftp:// URL (AUTH TLS, TLS required
// for control and data), or implicit TLS (an ftps:// URL).
enum class FtpTls { None, Explicit, Implicit };

// Connections kept open between requests: the requests performed through one
// session reuse its open connection to the same server and login (an FTP
// control connection, an SSH connection) instead of opening one each. The
// connections close when the session goes.
class TransferSession {
 public:
  // Fails with a TransferError when the transfer library cannot start.
  TransferSession();
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;
  void* handle() const { return share_; }

 private:
  void* share_ = nullptr;
};

struct TransferRequest {
  // HTTP: "GET", "POST", "PUT", "DELETE", "HEAD" (any other is sent as the
  // custom method). FTP/SFTP: "GET" downloads (or lists a folder URL), "PUT"
  // uploads the body; quote commands alone run with no_body.
  std::string method = "GET";
  std::string url;
  // Comma-separated libcurl protocol names allowed for this use, e.g. "https",
  // "http,https" (only where a setting names an http address), "ftp", "ftps",
  // "sftp".
  std::string protocols = "https";
  // HTTP header lines "Name: value"; "Name:" removes a header libcurl adds.
  std::vector<std::string> headers;
  TransferBody body;
  TransferSink sink;
  // Called as bytes move; returning false aborts the transfer
  // (TransferError::Reason::Aborted). Exceptions it throws abort the transfer
  // and are raised again by the perform call.
  std::function<bool(const TransferProgress&)> progress;

  // Login (never put into the URL, so no failure text shows it).
  std::string user;
  std::string password;

  // Replaces the system's trusted CAs when not empty (WebApiCaFile,
  // StorageCaFile).
  std::string ca_file;

  // A short call's overall limit (e.g. 300 s for a web call). Without it the
  // transfer is long: no overall limit, but cut when it moves fewer than
  // low_speed_bytes per second for low_speed_time (an FTP or SFTP server that
  // leaves a command unanswered that long is cut too). A running one-shot
  // deadline bounds both kinds.
  std::optional<std::chrono::milliseconds> time_limit;
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};

  // FTP / FTPS / SFTP.
  FtpTls ftp_tls = FtpTls::None;
  std::vector<std::string> quote_before;  // commands before the transfer (DELE, MKD, RMD, RNFR/RNTO; SFTP rm, mkdir, rename ...)
  std::vector<std::string> quote_after;   // commands after it
  bool names_only = false;                // a folder URL lists bare names
  bool no_body = false;                   // no transfer; a file URL's size comes back in content_length
  bool create_missing_dirs = false;       // an upload creates the missing folders of its path
  std::string known_hosts_file;           // SFTP: required; an unknown or changed key is refused
  // A session whose open connections this request may use and keep (the
  // session must outlive the request); without one the connection closes
  // when the request ends.
  const TransferSession* session = nullptr;

  // HTTP: follow at most one redirect (a 3xx reply with Location), only to
  // the request's own protocols, so to https unless the caller allowed http
  // for a root a setting names. An Authorization header given above goes
  // only to the first host, port and scheme, never along a redirect to
  // another. Off: the 3xx reply is the result.
  bool follow_one_redirect = false;
};

struct TransferResult {
  long status = 0;  // HTTP status (an interim 1xx other than 100 ends the call with it); FTP last reply code
  std::string body; // the collected reply (sink Collect)
  std::string content_type;                   // HTTP Content-Type, "" when none
  std::optional<std::int64_t> content_length; // size announced by the peer (HTTP Content-Length, FTP SIZE)
  std::vector<std::pair<std::string, std::string>> headers;  // HTTP reply headers of the final reply, in order
  std::int64_t uploaded = 0;
  std::int64_t downloaded = 0;
};

// A failed transfer. The text is libcurl's error detail (or the layer's own
// text), masked; reason tells callers what kind of failure it was.
class TransferError : public Error {
 public:
  enum class Reason {
    Failed,         // connection, TLS, protocol or peer failure
    Deadline,       // the one-shot deadline ran out (before or during the transfer)
    TimedOut,       // the request's own time limit or the low-speed limit
    ReplyTooLarge,  // the collected reply went over its cap
    Aborted,        // the progress callback asked to stop
    Refused,        // the request itself is not allowed (protocol, missing known-hosts file)
  };
  TransferError(Reason reason, const std::string& text) : Error(text), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// `value` percent-encoded for a URL: every byte but A-Z a-z 0-9 - . _ ~ as
// %XX in upper-case hex.
std::string percent_encode(std::string_view value);

// Runs one request. Raises TransferError on any failure of the transfer; an
// HTTP status outside 2xx is not a failure (see result.status). An exception
// from the progress callback or a sink write is raised again as it was.
TransferResult perform_transfer(const TransferRequest& request);

// The outcome of one request of perform_all: its result, or the failure that
// perform_transfer would have raised.
struct TransferOutcome {
  TransferResult result;
  std::exception_ptr error;
  bool ok() const { return !error; }
};

// Runs every request, up to max_in_flight at once, in this thread (libcurl's
// multi interface). Outcomes come back in the requests' order. One failure
// does not stop the others, unless go_on (given each outcome as its request
// ends) answers false: then no request that has not started yet starts, and
// each of those gets the failure "not started: an earlier request failed"
// (requests already under way run to their end).
std::vector<TransferOutcome> perform_all(const std::vector<TransferRequest>& requests,
                                         std::size_t max_in_flight = 4,
                                         const std::function<bool(const TransferOutcome&)>& go_on = {});

// A download into a local file (download_to_file): the final reply, and
// whether the file was put in place.
struct FileDownload {
  TransferResult result;  // for a refused reply, body holds its first 64 KiB
  bool stored = false;
};

// Runs `request` (its sink replaced) with the reply streamed into a hidden
// temporary name in dir (ReplacingFile), and puts it in place as dir + name
// only when accepted(status) holds and the body came whole: as long as the
// Content-Length the peer announced and, when given, as expected_size. A
// refused status leaves no file and is no failure (see stored). A body of
// another length fails with a TransferError "the download brought <n> bytes
// instead of <m>";
// a transfer failure raises as perform_transfer; the temporary file never
// stays. Headers are never part of a failure text.
FileDownload download_to_file(TransferRequest request, const std::string& dir, const std::string& name,
                              const std::function<bool(long status)>& accepted,
                              std::optional<std::int64_t> expected_size = std::nullopt);

}  // namespace korvex
