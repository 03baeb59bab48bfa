// The libcurl transfer layer: one easy handle per request, driven through a
// multi handle so one call or many share the same code path.
#include "helper/transfer.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <system_error>

#include "helper/files.h"
#include "helper/logger.h"
#include "helper/oneshot.h"
#include "helper/shared_library.h"
#include "helper/sigpipe_block.h"

namespace korvex {

namespace {

constexpr const char* kDeadlineText = "Timeout exception!";

// The libcurl functions this layer calls. libcurl and the thirty libraries
// it pulls in are loaded when the first transfer starts, so a command that
// moves nothing never pays for them.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads libcurl and runs its global set-up, once per process (forked children
// inherit both); a failure is retried on the next call.
const CurlApi& libcurl() {
  try {
    return function_table<CurlApi>("libcurl.so.4", [](const SharedLibrary& library, CurlApi& f) {
      library.resolve(f.global_init, "curl_global_init");
      library.resolve(f.easy_init, "curl_easy_init");
      library.resolve(f.easy_setopt, "curl_easy_setopt");
      library.resolve(f.easy_getinfo, "curl_easy_getinfo");
      library.resolve(f.easy_strerror, "curl_easy_strerror");
      library.resolve(f.easy_cleanup, "curl_easy_cleanup");
      library.resolve(f.multi_init, "curl_multi_init");
      library.resolve(f.multi_add_handle, "curl_multi_add_handle");
      library.resolve(f.multi_remove_handle, "curl_multi_remove_handle");
      library.resolve(f.multi_perform, "curl_multi_perform");
      library.resolve(f.multi_info_read, "curl_multi_info_read");
      library.resolve(f.multi_poll, "curl_multi_poll");
      library.resolve(f.multi_strerror, "curl_multi_strerror");
      library.resolve(f.multi_cleanup, "curl_multi_cleanup");
      library.resolve(f.share_init, "curl_share_init");
      library.resolve(f.share_setopt, "curl_share_setopt");
      library.resolve(f.share_cleanup, "curl_share_cleanup");
      library.resolve(f.slist_append, "curl_slist_append");
      library.resolve(f.slist_free_all, "curl_slist_free_all");
      if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("the transfer library could not start");
    });
  } catch (const Error& e) {
    throw TransferError(TransferError::Reason::Failed, e.what());
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { libcurl().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { libcurl().multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { libcurl().slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The URL's scheme, lower-cased ("" when it has none).
std::string scheme_of(const std::string& url) {
  const size_t colon = url.find("://");
  return colon == std::string::npos ? std::string() : lower(std::string_view(url).substr(0, colon));
}

std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Slist make_list(const std::vector<std::string>& lines) {
  Slist list;
  for (const std::string& line : lines) {
    curl_slist* next = libcurl().slist_append(list.get(), line.c_str());
    if (!next) throw TransferError(TransferError::Reason::Failed, "out of memory building a request");
    list.release();
    list.reset(next);
  }
  return list;
}

// One request in flight: its handle, the lists and buffers the handle points
// to, and what the callbacks learnt.
class Transfer {
 public:
  explicit Transfer(const TransferRequest& request) : request_(request) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Builds the handle; raises TransferError when the request is not allowed
  // or an option is refused.
  CURL* start();
  // The outcome once libcurl reports the handle done with `rc`.
  TransferOutcome finish(CURLcode rc);

 private:
  template <class T>
  void set(CURLoption option, T value) {
    const CURLcode rc = libcurl().easy_setopt(handle_.get(), option, value);
    if (rc != CURLE_OK) {
      throw TransferError(TransferError::Reason::Failed,
                          std::string("a transfer option was refused: ") + libcurl().easy_strerror(rc));
    }
  }
  void set_method();
  void set_file_transfer();
  std::string masked(std::string text) const;

  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static size_t on_read(char* buffer, size_t size, size_t count, void* self);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
  static int on_host_key(CURL*, const curl_khkey*, const curl_khkey*, enum curl_khmatch match, void*);

  const TransferRequest& request_;
  EasyHandle handle_;
  Slist headers_;
  Slist quote_before_;
  Slist quote_after_;
  char error_buffer_[CURL_ERROR_SIZE] = {0};
  bool http_ = false;
  bool deadline_bound_ = false;
  bool long_transfer_ = false;
  bool too_large_ = false;
  bool aborted_ = false;
  long interim_status_ = 0;
  std::int64_t body_position_ = 0;
  std::exception_ptr pending_;  // thrown inside a callback; raised after perform
  TransferResult result_;
};

CURL* Transfer::start() {
  const std::string scheme = scheme_of(request_.url);
  http_ = scheme == "http" || scheme == "https";
  long_transfer_ = !request_.time_limit;

  // The running one-shot deadline bounds every transfer.
  std::optional<std::chrono::milliseconds> limit = request_.time_limit;
  if (std::optional<std::chrono::milliseconds> left = remaining_call_time()) {
    if (left->count() <= 0) throw TransferError(TransferError::Reason::Deadline, kDeadlineText);
    if (!limit || *left < *limit) {
      limit = left;
      deadline_bound_ = true;
    }
  }

  handle_.reset(libcurl().easy_init());
  if (!handle_) throw TransferError(TransferError::Reason::Failed, "the transfer library could not start a request");

  set(CURLOPT_URL, request_.url.c_str());
  // The path goes out as given: what a caller signed is what is sent.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, request_.protocols.c_str());
  if (request_.follow_one_redirect && http_) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 1L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, request_.protocols.c_str());
    // libcurl keeps a given Authorization header to the first host, port and
    // scheme while this stays off; said here so no default can change it.
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  set(CURLOPT_PROXY, "");  // no proxy from the environment
  set(CURLOPT_NOSIGNAL, 1L);
  if (request_.session) {
    set(CURLOPT_SHARE, static_cast<CURLSH*>(request_.session->handle()));
  } else {
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request_.ca_file.empty()) {
    set(CURLOPT_CAINFO, request_.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  const std::chrono::milliseconds connect =
      limit ? std::min(*limit, kTransferConnectTimeout) : kTransferConnectTimeout;
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (limit) set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (long_transfer_) {
    set(CURLOPT_LOW_SPEED_LIMIT, request_.low_speed_bytes);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request_.low_speed_time.count()));
  }
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  if (request_.progress) {
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (!request_.user.empty()) set(CURLOPT_USERNAME, request_.user.c_str());
  if (!request_.password.empty()) set(CURLOPT_PASSWORD, request_.password.c_str());

  if (http_) {
    set_method();
  } else {
    set_file_transfer();
  }
  if (!request_.headers.empty()) {
    headers_ = make_list(request_.headers);
    set(CURLOPT_HTTPHEADER, headers_.get());
  }
  return handle_.get();
}

void Transfer::set_method() {
  const std::string& method = request_.method;
  const TransferBody& body = request_.body;
  const bool streamed = body.kind == TransferBody::Kind::Descriptor;
  if (streamed || body.kind == TransferBody::Kind::Text) {
    set(CURLOPT_READFUNCTION, &Transfer::on_read);
    set(CURLOPT_READDATA, static_cast<void*>(this));
  }
  const curl_off_t size = streamed ? body.size : static_cast<curl_off_t>(body.text.size());
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    set(CURLOPT_POST, 1L);
    if (!streamed) {
      // A small text goes as is; an empty POST sends Content-Length: 0.
      set(CURLOPT_POSTFIELDS, body.text.c_str());
    }
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else if (method == "PUT") {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, size);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body.kind != TransferBody::Kind::None) {
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, size);
    }
  }
}

void Transfer::set_file_transfer() {
  const std::string scheme = scheme_of(request_.url);
  if (scheme == "ftp" || scheme == "ftps") {
    if (request_.ftp_tls == FtpTls::Implicit && scheme != "ftps") {
      throw TransferError(TransferError::Reason::Refused, "implicit FTPS needs an ftps:// address");
    }
    if (request_.ftp_tls == FtpTls::Explicit && scheme != "ftp") {
      throw TransferError(TransferError::Reason::Refused, "explicit FTPS needs an ftp:// address");
    }
    if (scheme == "ftps" || request_.ftp_tls != FtpTls::None) {
      // TLS on control and data, never a plain fallback. TLS 1.3 is left out:
      // this libcurl truncates FTPS uploads over it.
      set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      set(CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
      set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
  } else if (scheme == "sftp" || scheme == "scp") {
    // Without a known-hosts file libcurl would accept any host key.
    if (request_.known_hosts_file.empty()) {
      throw TransferError(TransferError::Reason::Refused, "an SFTP transfer needs a known-hosts file");
    }
    set(CURLOPT_SSH_KNOWNHOSTS, request_.known_hosts_file.c_str());
    set(CURLOPT_SSH_KEYFUNCTION, &Transfer::on_host_key);
    set(CURLOPT_SSH_KEYDATA, static_cast<void*>(this));
  }
  // A server that answers nothing (after the last byte of an upload, say)
  // is as stalled as a transfer that moves nothing.
  if (long_transfer_) set(CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(request_.low_speed_time.count()));
  if (!request_.quote_before.empty()) {
    quote_before_ = make_list(request_.quote_before);
    set(CURLOPT_QUOTE, quote_before_.get());
  }
  if (!request_.quote_after.empty()) {
    quote_after_ = make_list(request_.quote_after);
    set(CURLOPT_POSTQUOTE, quote_after_.get());
  }
  if (request_.names_only) set(CURLOPT_DIRLISTONLY, 1L);
  if (request_.no_body) set(CURLOPT_NOBODY, 1L);
  if (request_.create_missing_dirs) set(CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
  if (request_.method == "PUT") {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_READFUNCTION, &Transfer::on_read);
    set(CURLOPT_READDATA, static_cast<void*>(this));
    const TransferBody& body = request_.body;
    const curl_off_t size =
        body.kind == TransferBody::Kind::Descriptor ? body.size : static_cast<curl_off_t>(body.text.size());
    set(CURLOPT_INFILESIZE_LARGE, size);
  }
}

std::string Transfer::masked(std::string text) const {
  const std::string& secret = request_.password;
  if (!secret.empty()) {
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return mask_secrets(text);
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const size_t n = size * count;
  try {
    const TransferSink& sink = self->request_.sink;
    switch (sink.kind) {
      case TransferSink::Kind::Collect:
        if (self->result_.body.size() + n > sink.cap) {
          self->too_large_ = true;
          return 0;
        }
        self->result_.body.append(data, n);
        break;
      case TransferSink::Kind::Descriptor: {
        size_t done = 0;
        while (done < n) {
          const ssize_t w = ::write(sink.fd, data + done, n - done);
          if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "writing a received body");
          }
          done += static_cast<size_t>(w);
        }
        break;
      }
      case TransferSink::Kind::Discard:
        break;
    }
    return n;
  } catch (...) {
    self->pending_ = std::current_exception();
    return 0;
  }
}

size_t Transfer::on_read(char* buffer, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const size_t room = size * count;
  try {
    const TransferBody& body = self->request_.body;
    if (body.kind == TransferBody::Kind::Text) {
      const std::int64_t left = static_cast<std::int64_t>(body.text.size()) - self->body_position_;
      const size_t n = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(room)));
      std::memcpy(buffer, body.text.data() + self->body_position_, n);
      self->body_position_ += static_cast<std::int64_t>(n);
      return n;
    }
    if (body.kind != TransferBody::Kind::Descriptor) return 0;
    const std::int64_t left = body.size - self->body_position_;
    if (left <= 0) return 0;
    const size_t want = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(room)));
    while (true) {
      const ssize_t r = ::pread(body.fd, buffer, want, body.offset + self->body_position_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw std::system_error(errno, std::generic_category(), "reading the body to send");
      if (r == 0) throw Error("the body to send ended before its announced size");
      self->body_position_ += r;
      return static_cast<size_t>(r);
    }
  } catch (...) {
    self->pending_ = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Keeps the reply headers of HTTP transfers. libcurl takes any 1xx status as
// interim and waits for another reply; only "100 Continue" is one here, any
// other 1xx is the reply's status: it is kept and the transfer stopped.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const size_t n = size * count;
  if (!self->http_) return n;
  try {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self->result_.headers.clear();  // a new reply (after 100 Continue)
      const size_t space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int code = 0;
        for (size_t i = space + 1; i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') return n;
          code = code * 10 + (line[i] - '0');
        }
        if (code > 100 && code < 200) {
          self->interim_status_ = code;
          return 0;
        }
      }
      return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    self->result_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
  } catch (...) {
    self->pending_ = std::current_exception();
    return 0;
  }
}

int Transfer::on_progress(void* self_ptr, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow) {
  auto* self = static_cast<Transfer*>(self_ptr);
  try {
    if (self->request_.progress({dltotal, dlnow, ultotal, ulnow})) return 0;
    self->aborted_ = true;
  } catch (...) {
    self->pending_ = std::current_exception();
  }
  return 1;
}

// Only a key the known-hosts file holds for this host passes; nothing is added.
int Transfer::on_host_key(CURL*, const curl_khkey*, const curl_khkey*, enum curl_khmatch match, void*) {
  return match == CURLKHMATCH_OK ? CURLKHSTAT_FINE : CURLKHSTAT_REJECT;
}

TransferOutcome Transfer::finish(CURLcode rc) {
  using Reason = TransferError::Reason;
  TransferOutcome outcome;
  auto fail = [&](Reason reason, const std::string& text) {
    outcome.error = std::make_exception_ptr(TransferError(reason, masked(text)));
    return std::move(outcome);
  };
  if (pending_) {
    outcome.error = pending_;
    return outcome;
  }
  if (interim_status_) {
    result_.status = interim_status_;
    outcome.result = std::move(result_);
    return outcome;
  }
  if (too_large_) {
    return fail(Reason::ReplyTooLarge,
                "the reply is larger than the " + size_text(request_.sink.cap) + " allowed in memory");
  }
  if (aborted_) return fail(Reason::Aborted, "the transfer was stopped by its progress check");
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    const std::optional<std::chrono::milliseconds> left = remaining_call_time();
    const bool deadline = call_deadline_passed() ||
                          (deadline_bound_ && (!long_transfer_ || (left && left->count() <= 100)));
    if (deadline) return fail(Reason::Deadline, kDeadlineText);
  }
  if (rc != CURLE_OK) {
    const std::string text = error_buffer_[0] ? error_buffer_ : libcurl().easy_strerror(rc);
    return fail(rc == CURLE_OPERATION_TIMEDOUT ? Reason::TimedOut : Reason::Failed, text);
  }
  CURL* h = handle_.get();
  libcurl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result_.status);
  char* content_type = nullptr;
  if (libcurl().easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
    result_.content_type = content_type;
  }
  curl_off_t length = -1;
  if (libcurl().easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    result_.content_length = length;
  }
  curl_off_t moved = 0;
  if (libcurl().easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &moved) == CURLE_OK) result_.uploaded = moved;
  if (libcurl().easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &moved) == CURLE_OK) result_.downloaded = moved;
  outcome.result = std::move(result_);
  return outcome;
}

// Removes an easy handle from the multi handle when it goes.
struct Attached {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Attached() {
    if (easy) libcurl().multi_remove_handle(multi, easy);
  }
};

}  // namespace

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) && c < 0x80) {
      out += ch;
    } else if (ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TransferSession::TransferSession() {
  CURLSH* share = libcurl().share_init();
  if (!share) throw TransferError(TransferError::Reason::Failed, "the transfer library could not start a session");
  if (libcurl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    libcurl().share_cleanup(share);
    throw TransferError(TransferError::Reason::Failed, "the transfer library cannot keep connections");
  }
  share_ = share;
}

TransferSession::~TransferSession() {
  // Closing a kept connection writes to it (an SSH disconnect, an FTP QUIT):
  // a server that went away meanwhile must not end the process.
  const SigpipeBlock no_sigpipe;
  libcurl().share_cleanup(static_cast<CURLSH*>(share_));
}

TransferBody TransferBody::from_text(std::string text) {
  TransferBody body;
  body.kind = Kind::Text;
  body.text = std::move(text);
  return body;
}

TransferBody TransferBody::from_descriptor(int fd, std::int64_t offset, std::int64_t size) {
  TransferBody body;
  body.kind = Kind::Descriptor;
  body.fd = fd;
  body.offset = offset;
  body.size = size;
  return body;
}

TransferSink TransferSink::collect(std::size_t cap) {
  TransferSink sink;
  sink.cap = cap;
  return sink;
}

TransferSink TransferSink::to_descriptor(int fd) {
  TransferSink sink;
  sink.kind = Kind::Descriptor;
  sink.fd = fd;
  return sink;
}

TransferSink TransferSink::discard() {
  TransferSink sink;
  sink.kind = Kind::Discard;
  return sink;
}

namespace {

std::vector<TransferOutcome> run_all(const std::vector<const TransferRequest*>& requests, std::size_t max_in_flight,
                                     const std::function<bool(const TransferOutcome&)>& go_on = {}) {
  if (max_in_flight == 0) max_in_flight = 1;
  // A peer that drops its connection must fail the transfer, not end the process.
  const SigpipeBlock no_sigpipe;
  std::vector<TransferOutcome> outcomes(requests.size());
  MultiHandle multi(libcurl().multi_init());
  if (!multi) throw TransferError(TransferError::Reason::Failed, "the transfer library could not start");

  struct Slot {
    size_t index;
    std::unique_ptr<Transfer> transfer;
    std::unique_ptr<Attached> attached;
  };
  std::deque<Slot> running;
  size_t next = 0;
  bool stopped = false;

  auto start_more = [&] {
    while (!stopped && running.size() < max_in_flight && next < requests.size()) {
      const size_t index = next++;
      auto transfer = std::make_unique<Transfer>(*requests[index]);
      try {
        CURL* easy = transfer->start();
        const CURLMcode mrc = libcurl().multi_add_handle(multi.get(), easy);
        if (mrc != CURLM_OK) {
          throw TransferError(TransferError::Reason::Failed,
                              std::string("a transfer could not start: ") + libcurl().multi_strerror(mrc));
        }
        auto attached = std::make_unique<Attached>();  // built in place: a copy would detach on its way out
        attached->multi = multi.get();
        attached->easy = easy;
        running.push_back(Slot{index, std::move(transfer), std::move(attached)});
      } catch (...) {
        outcomes[index].error = std::current_exception();
        if (go_on && !go_on(outcomes[index])) stopped = true;
      }
    }
  };

  start_more();
  while (!running.empty()) {
    int still_running = 0;
    CURLMcode mrc = libcurl().multi_perform(multi.get(), &still_running);
    if (mrc != CURLM_OK) {
      throw TransferError(TransferError::Reason::Failed,
                          std::string("the transfers failed: ") + libcurl().multi_strerror(mrc));
    }
    int queued = 0;
    while (CURLMsg* msg = libcurl().multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(running.begin(), running.end(),
                             [&](const Slot& slot) { return slot.attached->easy == msg->easy_handle; });
      if (it == running.end()) continue;
      const CURLcode rc = msg->data.result;
      outcomes[it->index] = it->transfer->finish(rc);
      if (go_on && !go_on(outcomes[it->index])) stopped = true;
      running.erase(it);  // detaches the handle before the transfer goes
    }
    start_more();
    if (running.empty()) break;
    mrc = libcurl().multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mrc != CURLM_OK) {
      throw TransferError(TransferError::Reason::Failed,
                          std::string("the transfers failed: ") + libcurl().multi_strerror(mrc));
    }
  }
  for (; next < requests.size(); ++next) {
    outcomes[next].error = std::make_exception_ptr(
        TransferError(TransferError::Reason::Failed, "not started: an earlier request failed"));
  }
  return outcomes;
}

}  // namespace

std::vector<TransferOutcome> perform_all(const std::vector<TransferRequest>& requests, std::size_t max_in_flight,
                                         const std::function<bool(const TransferOutcome&)>& go_on) {
  std::vector<const TransferRequest*> pointers;
  for (const TransferRequest& request : requests) pointers.push_back(&request);
  return run_all(pointers, max_in_flight, go_on);
}

TransferResult perform_transfer(const TransferRequest& request) {
  // A single request runs on the same path as a batch.
  std::vector<TransferOutcome> outcomes = run_all({&request}, 1);
  if (outcomes[0].error) std::rethrow_exception(outcomes[0].error);
  return std::move(outcomes[0].result);
}

FileDownload download_to_file(TransferRequest request, const std::string& dir, const std::string& name,
                              const std::function<bool(long status)>& accepted,
                              std::optional<std::int64_t> expected_size) {
  ReplacingFile local(dir, name);
  request.sink = TransferSink::to_descriptor(local.fd());
  FileDownload download;
  download.result = perform_transfer(request);
  TransferResult& result = download.result;
  if (!accepted(result.status)) {
    result.body.assign(64 << 10, '\0');
    const ssize_t n = ::pread(local.fd(), result.body.data(), result.body.size(), 0);
    result.body.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return download;
  }
  const std::int64_t received = ::lseek(local.fd(), 0, SEEK_END);
  for (const std::optional<std::int64_t>& wanted : {result.content_length, expected_size}) {
    if (wanted && *wanted != received) {
      throw TransferError(TransferError::Reason::Failed, "the download brought " + std::to_string(received) +
                                                             " bytes instead of " + std::to_string(*wanted));
    }
  }
  local.commit();
  download.stored = true;
  return download;
}

}  // namespace korvex
