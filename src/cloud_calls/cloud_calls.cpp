// Construction, the URL pieces and the one HTTP exchange of the web client.
#include "cloud_calls/cloud_calls.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "definitions/definitions.h"
#include "definitions/json_reading.h"
#include "helper/oneshot.h"
#include "helper/times.h"
#include "helper/transfer.h"
#include "helper/utf8.h"

namespace korvex {

namespace {

constexpr const char* kFailureTemplate = "request to a remote server occurred with error: ";

std::string status_failure(long status, const std::string& url) {
  return "Wrong request has occurred. Status code - " + std::to_string(status) + ". Url: " + url;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The charset parameter of a Content-Type, lower-cased; empty when none.
std::string declared_charset(const std::string& content_type) {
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

std::string url_quote(const std::string& value) { return percent_encode(value); }

std::string web_time_stamp() { return web_time_stamp(Map(get_time_in_milliseconds())); }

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
  // Plain http only where a root names it: this one or the WebApiPath setting.
  allow_http_ = web_root.starts_with("http://") || CONFIG.text("WebApiPath").starts_with("http://");
}

Map RemoteServerRequest::make_request(bool is_get_request, const std::string& url, const Map& payload) {
  return exchange(is_get_request, url,
                  [&] { return payload.is_null() ? TransferBody::none() : TransferBody::from_text(payload.dump()); });
}

Map RemoteServerRequest::make_request_from(bool is_get_request, const std::string& url, const TransferBody& body) {
  return exchange(is_get_request, url, [&] { return body; });
}

Map RemoteServerRequest::exchange(bool is_get_request, const std::string& url,
                                  const std::function<TransferBody()>& make_body, bool mark_unreadable) {
  return handle_exceptions_of_class_method([&]() -> Map {
    last_reply_from_service_ = false;
    try {
      TransferRequest request;
      request.url = url;
      request.protocols = allow_http_ ? "http,https" : "https";
      request.ca_file = ca_file_;
      request.time_limit = kWebCallTimeLimit;
      request.sink = TransferSink::collect();
      if (is_get_request) {
        request.method = "GET";
      } else {
        request.method = "POST";
        TransferBody body = make_body();
        if (body.kind != TransferBody::Kind::None) {
          request.body = std::move(body);
          request.headers.push_back("Content-Type: application/json");
        } else {
          request.headers.push_back("Content-Type:");  // no form type on an empty POST
        }
        request.headers.push_back("Expect:");
      }
      TransferResult reply = perform_transfer(request);
      if (reply.status / 100 != 2) throw Error(status_failure(reply.status, url));
      const std::string text = to_utf8(reply.body, declared_charset(reply.content_type));
      Map answer;
      if (!mark_unreadable) {
        answer = parse_json(text, "the reply");
      } else {
        JsonReading reading;
        reading.mark_unreadable = true;
        answer = parse_json(json_strings_repaired(text, reading.unreadable_strings), "the reply", reading);
      }
      last_reply_from_service_ = true;
      return answer;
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
