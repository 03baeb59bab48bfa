// Construction, the URL pieces and the one HTTP exchange of the web client.
#include "cloud_calls/cloud_calls.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "definitions/definitions.h"
#include "helper/oneshot.h"
#include "helper/times.h"

namespace korvex {

namespace {

constexpr const char* kFailureTemplate = "request to a remote server occurred with error: ";
constexpr const char* kTimeoutText = "Timeout exception!";

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl takes any 1xx status as interim and waits for another reply; only
// "100 Continue" is one here. Any other 1xx is the reply's status: it is kept
// and the transfer stopped.
size_t on_header(char* data, size_t size, size_t count, void* out) {
  const std::string_view line(data, size * count);
  const size_t space = line.find(' ');
  if (line.starts_with("HTTP/") && space != std::string_view::npos && line.size() >= space + 4) {
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') return size * count;
      code = code * 10 + (line[i] - '0');
    }
    if (code > 100 && code < 200) {
      *static_cast<long*>(out) = code;
      return 0;
    }
  }
  return size * count;
}

std::string status_failure(long status, const std::string& url) {
  return "Wrong request has occurred. Status code - " + std::to_string(status) + ". Url: " + url;
}

void add_header(CurlList& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (!next) throw Error("out of memory building request headers");
  list.release();
  list.reset(next);
}

template <class T>
void set_option(CURL* h, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) throw Error(std::string("HTTP client option failed: ") + curl_easy_strerror(rc));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The charset parameter of a Content-Type, lower-cased; empty when none.
std::string declared_charset(const char* content_type) {
  if (!content_type) return "";
  std::string ct = lower(content_type);
  size_t pos = ct.find("charset=");
  if (pos == std::string::npos) return "";
  std::string cs = ct.substr(pos + 8);
  cs = cs.substr(0, cs.find_first_of("; \t"));
  cs.erase(std::remove(cs.begin(), cs.end(), '"'), cs.end());
  return cs;
}

// The reply body as UTF-8: converted from the declared charset (none: UTF-8).
std::string to_utf8(const std::string& body, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return body;
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Error("unsupported reply charset: " + charset);
  std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);
  std::string out;
  std::string in = body;
  char* src = in.data();
  size_t src_left = in.size();
  char buf[4096];
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, sizeof buf - dst_left);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      throw Error("reply body is not valid " + charset + " text");
    }
  }
  return out;
}

}  // namespace

std::string url_quote(const std::string& value) {
  // libcurl escapes every byte but the unreserved characters, in upper-case hex.
  if (value.empty()) return "";
  std::unique_ptr<char, void (*)(void*)> escaped(
      curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), curl_free);
  if (!escaped) throw Error("a query value could not be encoded");
  return escaped.get();
}

std::string web_time_stamp() { return "/Date(" + std::to_string(get_time_in_milliseconds()) + ")/"; }

RemoteServerRequest::RemoteServerRequest() {
  logger = set_logger();
  // An empty WebApiPath (the shipped value) selects the built-in root; any
  // other value is the root, unchanged.
  std::string configured = CONFIG.text("WebApiPath");
  set_root(configured.empty() ? kDefaultWebApiRoot : configured);
}

RemoteServerRequest::RemoteServerRequest(const std::string& web_root) {
  logger = set_logger();
  set_root(web_root);
}

void RemoteServerRequest::set_root(const std::string& web_root) {
  const std::string api = web_root + "Client/Service/";
  listener_service_url = api + "Listener.svc/rest/";
  agent_service_url = api + "AccountContent.svc/rest/";
  backup_service_url = api + "BackupLog.svc/rest/";
  client_service_url = api + "ClientContent.svc/rest/";
  download_trace_service_url = api + "DownloadTrace.svc/rest/";
  job_trace_service_url = api + "JobTrace.svc/rest/";
  oauth2_service_url = api + "OAuth2.svc/rest/";
  quick_listener_service_url = api + "QuickListener.svc/rest/";
  receiver_service_url = api + "Receiver.svc/rest/";
  restore_trace_service_url = api + "RestoreTrace.svc/rest/";
  sender_service_url = api + "Sender.svc/rest/";
  logger_url = api + "Logging.svc/rest/";
  ca_file_ = installation_setting("WebApiCaFile").value_or("");
}

Map RemoteServerRequest::make_request(bool is_get_request, const std::string& url, const Map& payload) {
  return handle_exceptions_of_class_method([&]() -> Map {
    try {
      // Time left of a running one-shot call bounds the exchange; outside one
      // only the client's own upper limit does.
      std::chrono::milliseconds limit = kWebCallTimeLimit;
      bool deadline_bound = false;
      if (std::optional<std::chrono::milliseconds> left = remaining_call_time()) {
        if (left->count() <= 0) throw Error(kTimeoutText);
        if (*left < limit) {
          limit = *left;
          deadline_bound = true;
        }
      }

      CurlHandle curl(curl_easy_init());
      if (!curl) throw Error("the HTTP client could not be initialised");
      CURL* h = curl.get();
      char error_buffer[CURL_ERROR_SIZE] = {0};
      std::string body;
      std::string request_body;
      CurlList headers;

      set_option(h, CURLOPT_URL, url.c_str());
      set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
      set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
      set_option(h, CURLOPT_PROXY, "");  // no proxy from the environment
      set_option(h, CURLOPT_NOSIGNAL, 1L);
      set_option(h, CURLOPT_FORBID_REUSE, 1L);
      set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
      set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!ca_file_.empty()) set_option(h, CURLOPT_CAINFO, ca_file_.c_str());
      set_option(h, CURLOPT_CONNECTTIMEOUT_MS,
                 static_cast<long>(std::min(limit, kWebConnectTimeout).count()));
      set_option(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
      set_option(h, CURLOPT_ERRORBUFFER, error_buffer);
      set_option(h, CURLOPT_WRITEFUNCTION, &append_body);
      set_option(h, CURLOPT_WRITEDATA, static_cast<void*>(&body));
      long informational = 0;
      set_option(h, CURLOPT_HEADERFUNCTION, &on_header);
      set_option(h, CURLOPT_HEADERDATA, static_cast<void*>(&informational));

      if (is_get_request) {
        set_option(h, CURLOPT_HTTPGET, 1L);
      } else {
        set_option(h, CURLOPT_POST, 1L);
        if (!payload.is_null()) {
          request_body = payload.dump();
          add_header(headers, "Content-Type: application/json");
        } else {
          add_header(headers, "Content-Type:");  // no form type on an empty POST
        }
        add_header(headers, "Expect:");
        set_option(h, CURLOPT_POSTFIELDS, request_body.c_str());
        set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
      }
      if (headers) set_option(h, CURLOPT_HTTPHEADER, headers.get());

      CURLcode rc = curl_easy_perform(h);
      if (informational) throw Error(status_failure(informational, url));
      if (rc == CURLE_OPERATION_TIMEDOUT && (deadline_bound || call_deadline_passed())) {
        throw Error(kTimeoutText);
      }
      if (rc != CURLE_OK) throw Error(error_buffer[0] ? error_buffer : curl_easy_strerror(rc));

      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status / 100 != 2) {
        throw Error(status_failure(status, url));
      }
      char* content_type = nullptr;
      curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
      return Map::parse(to_utf8(body, declared_charset(content_type)));
    } catch (const std::exception& e) {
      std::string text = kFailureTemplate + mask_secrets(e.what());
      if (logger) logger->error(text);
      Map failure = Map::object();
      failure["Data"] = nullptr;
      failure["IsSuccess"] = false;
      failure["ErrorMessage"] = text;
      return failure;
    }
  });
}

}  // namespace korvex
