// Pieces shared by the cloud-drive destinations (Google Drive, OneDrive,
// Dropbox, Yandex Disk): the API root from the installation's settings, the
// bearer token with its refresh, and the rules every drive request follows.
//
// The rules, in one place: a reply 401 fetches a fresh token once (through the
// refresher the factory gives, the web service's GetTokenInfo) and sends the
// request once more with it; a reply 429 or 503 waits its Retry-After
// (seconds or an HTTP date; a few seconds when absent; never longer than the
// cap) and sends again, three sends at most. Every other reply is the
// caller's to judge.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "definitions/definitions.h"
#include "destinations/cloud_storage.h"
#include "helper/logger.h"
#include "helper/transfer.h"

namespace korvex {

// A fresh access token of the destination, or nothing when none was given.
using TokenRefresher = std::function<std::optional<std::string>()>;

// The root of a drive's API: the installation setting `setting` when set (an
// http address allowed there, for tests on loopback), else `fallback`.
// Fails naming the setting when its text is not an http(s) address.
inline Endpoint drive_api_root(const std::string& setting, const std::string& fallback) {
  const std::optional<std::string> text = installation_setting(setting);
  return parse_endpoint(setting, text && !text->empty() ? *text : fallback);
}

// The text without its leading and trailing "/" ("" when only "/" remain).
inline std::string strip_slashes(const std::string& text) {
  const size_t first = text.find_first_not_of('/');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// The display name of the settings' DestinationType ("Google Drive"); fails
// naming a missing key, or a code without a name.
inline std::string drive_display_name(const DestinationParams& params) {
  return handle_exceptions_of_class_method([&] {
    const std::string code = std::to_string(whole_number(setting_of(params, "DestinationType")));
    if (!DESTINATIONS_NAMES.contains(code)) throw Error("the destination type " + code + " has no name");
    return DESTINATIONS_NAMES.text(code);
  });
}

// The settings' AccessToken, none when it is null (the settings builder got
// none); fails naming a missing key or a token that is not text.
inline std::optional<std::string> drive_token(const DestinationParams& params) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    const Map& token = setting_of(params, "AccessToken");
    if (token.is_null()) return std::nullopt;
    return text_of(token, "AccessToken");
  });
}

// How often and how long a drive request is retried; tests replace `wait`.
struct DriveRetryRules {
  int tries = 3;                                // sends of one request at most, for 429 and 503
  std::chrono::seconds retry_after_cap{60};     // the longest wait a reply may ask for
  std::chrono::seconds wait_without_header{2};  // a 429/503 that names no wait
  std::function<void(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // False for a class that logs nothing (Yandex Disk): waits go unlogged.
  bool log = true;
};

// The wait a reply's Retry-After asks for: whole seconds, or an HTTP date
// ("Wed, 21 Oct 2015 07:28:00 GMT") from now; nothing when the header is
// absent or unreadable. Never negative.
inline std::optional<std::chrono::seconds> retry_after(const TransferResult& reply) {
  const std::optional<std::string> value = reply_header(reply, "Retry-After");
  if (!value || value->empty()) return std::nullopt;
  if (value->find_first_not_of("0123456789") == std::string::npos) {
    if (value->size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stol(*value));
  }
  std::tm tm{};
  const char* end = ::strptime(value->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  const std::time_t when = ::timegm(&tm);
  const std::time_t now = std::time(nullptr);
  return std::chrono::seconds(when > now ? when - now : 0);
}

// The bearer token of one drive destination object and the one way its
// requests go out.
class DriveSession {
 public:
  // `token` may be none: the first request is then refused and the refresh
  // fetches one.
  DriveSession(std::optional<std::string> token, TokenRefresher refresher, DriveRetryRules rules = {})
      : token_(std::move(token)), refresher_(std::move(refresher)), rules_(std::move(rules)) {}

  // "Authorization: Bearer <token>", the header line of every authorised request.
  std::string authorization() const { return "Authorization: Bearer " + token_.value_or("None"); }

  // Sends the request make() builds (called again for every send, so bodies
  // and files start afresh) through perform, with the Authorization line
  // added when `authorised`, following the rules above. Returns the last
  // reply; a transfer failure raises as perform does.
  TransferResult send(const std::function<TransferRequest()>& make, bool authorised = true,
                      const std::function<TransferResult(const TransferRequest&)>& perform = perform_transfer) {
    bool refreshed = false;
    for (int send = 1;; ++send) {
      TransferRequest request = make();
      if (authorised) request.headers.push_back(authorization());
      TransferResult reply = perform(request);
      if (reply.status == 401 && authorised && !refreshed && refresh()) {
        refreshed = true;
        --send;  // the refresh's own send does not count against the tries
        continue;
      }
      if ((reply.status == 429 || reply.status == 503) && send < rules_.tries) {
        back_off(reply);
        continue;
      }
      return reply;
    }
  }

  // Sends the download make() builds as send() does, each reply streamed into
  // dir + name and put in place only when it is a whole 200 (of expected_size
  // when known). Returns the last reply and whether the file was stored.
  FileDownload download(const std::function<TransferRequest()>& make, bool authorised, const std::string& dir,
                        const std::string& name, std::optional<std::int64_t> expected_size) {
    FileDownload last;
    send(make, authorised, [&](const TransferRequest& r) {
      last = download_to_file(r, dir, name, [](long status) { return status == 200; }, expected_size);
      return last.result;
    });
    return last;
  }

  // Waits as a refusing reply's Retry-After asks, within the rules' cap.
  void back_off(const TransferResult& reply) {
    std::chrono::seconds wait = retry_after(reply).value_or(rules_.wait_without_header);
    if (wait > rules_.retry_after_cap) wait = rules_.retry_after_cap;
    if (rules_.log) info("the service answered " + std::to_string(reply.status) + ", so the request goes again in " +
         std::to_string(wait.count()) + " s");
    rules_.wait(wait);
  }

 private:
  // Replaces the token with a fresh one; false when none came or it is the
  // one refused.
  bool refresh() {
    if (!refresher_) return false;
    info("the service refused the access token, so try to get a fresh one");
    std::optional<std::string> fresh = refresher_();
    if (!fresh || fresh->empty() || fresh == token_) return false;
    token_ = std::move(fresh);
    return true;
  }
  static void info(const std::string& text) {
    if (LoggerPtr logger = set_logger()) logger->info(text);
  }

  std::optional<std::string> token_;
  TokenRefresher refresher_;
  DriveRetryRules rules_;
};

}  // namespace korvex
