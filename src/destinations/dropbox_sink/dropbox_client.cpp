#include "destinations/dropbox_sink/dropbox_client.h"

#include <algorithm>

#include "helper/codes.h"
#include "helper/logger.h"

namespace korvex {

namespace {

constexpr const char* kDefaultApiRoot = "https://api.dropboxapi.com/2";
constexpr const char* kDefaultContentRoot = "https://content.dropboxapi.com/2";
// RPC calls are short; content moves under the low-speed limit instead.
constexpr std::chrono::seconds kCallLimit{120};
// The longest piece of a refusal's text carried into a failure.
constexpr size_t kShownReply = 300;

Endpoint root_of(const std::string& setting, const char* fallback) {
  return handle_exceptions_of_class_method([&] { return drive_api_root(setting, fallback); });
}

// The first line of a plain-text answer, cut short, control characters shown as "?".
std::string shown_text(const std::string& body) {
  std::string line = body.substr(0, body.find('\n'));
  if (line.size() > kShownReply) line = line.substr(0, kShownReply) + "...";
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

// The text member `key` of a JSON object, "" when absent or not text.
std::string text_member(const Map& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

// The error summary of a JSON error answer, or nothing when it is none.
std::optional<Map> json_error(const std::string& body) {
  try {
    Map parsed = parse_json(body, "the error answer");
    if (parsed.is_object() && parsed.contains("error_summary")) return parsed;
  } catch (const Error&) {
  }
  return std::nullopt;
}

bool ok(const TransferResult& reply) { return reply.status >= 200 && reply.status <= 299; }

}  // namespace

DropboxEndpointError::DropboxEndpointError(std::string route, std::string summary, Map error,
                                           std::string user_message)
    : Error("Dropbox " + route + " failed: " + (user_message.empty() ? summary : user_message)),
      route_(std::move(route)),
      summary_(std::move(summary)),
      error_(std::move(error)),
      user_message_(std::move(user_message)) {}

std::string DropboxEndpointError::tag() const { return text_member(error_, ".tag"); }

bool DropboxEndpointError::is_path_insufficient_space() const {
  if (tag() != "path") return false;
  for (const char* member : {"reason", "path"}) {
    if (error_.contains(member) && text_member(error_[member], ".tag") == "insufficient_space") return true;
  }
  return false;
}

std::string dropbox_api_arg(const Map& argument) {
  // Outside strings JSON holds no 0x7F, so every one is inside a string.
  const std::string text = default_json_text(argument);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == 0x7f) {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

DropboxClient::DropboxClient(std::optional<std::string> token, std::string who, DriveRetryRules rules)
    : token_(token),
      who_(std::move(who)),
      api_(root_of("DropboxApiRoot", kDefaultApiRoot)),
      content_(root_of("DropboxContentRoot", kDefaultContentRoot)),
      session_(std::move(token), {}, std::move(rules)) {}

TransferResult DropboxClient::send(const std::function<TransferRequest()>& make,
                                   const std::function<TransferResult(const TransferRequest&)>& perform) {
  // A line break in the token would add header lines of its own.
  if (token_ && token_->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw Error("the access token of " + who_ + " holds a line break");
  }
  return session_.send(make, true, perform);
}

Map DropboxClient::reply_json(const std::string& route, const std::string& body) const {
  return parse_json(body, "the Dropbox " + route + " reply");
}

void DropboxClient::fail(const std::string& route, const TransferResult& reply, const std::string& body) const {
  // The service's texts go into failures and the log: one line each.
  const std::optional<Map> error = json_error(body);
  const std::string summary = error ? shown_text(text_member(*error, "error_summary")) : "";
  if (reply.status == 401) {
    throw Error("Dropbox refused the access token of " + who_ + " (" + (summary.empty() ? "401" : summary) +
                "); the token comes from the destination's settings and cannot be renewed here: add a new one "
                "there");
  }
  if (reply.status == 409 && error) {
    const Map details = error->contains("error") ? (*error)["error"] : Map::object();
    std::string user_message;
    if (error->contains("user_message")) user_message = shown_text(text_member((*error)["user_message"], "text"));
    throw DropboxEndpointError(route, summary, details, user_message);
  }
  std::string text = "Dropbox answered " + std::to_string(reply.status) + " to " + route;
  const std::string detail = summary.empty() ? shown_text(body) : summary;
  if (!detail.empty()) text += ": " + detail;
  throw Error(text);
}

Map DropboxClient::rpc(const std::string& route, const Map& argument) {
  const std::string body = default_json_text(argument);
  const TransferResult reply = named_failure("Dropbox " + route, [&] {
    return send([&] {
      TransferRequest r;
      r.method = "POST";
      r.url = api_.root() + api_.path + "/" + route;
      r.protocols = api_.scheme;
      r.ca_file = installation_setting("StorageCaFile").value_or("");
      r.time_limit = kCallLimit;
      r.headers = {"Content-Type: application/json"};
      r.body = TransferBody::from_text(body);
      return r;
    });
  });
  if (!ok(reply)) fail(route, reply, reply.body);
  return reply_json(route, reply.body);
}

TransferRequest DropboxClient::content_request(const std::string& route, const Map& argument) const {
  TransferRequest r;
  r.method = "POST";
  r.url = content_.root() + content_.path + "/" + route;
  r.protocols = content_.scheme;
  r.ca_file = installation_setting("StorageCaFile").value_or("");
  r.time_limit = kCallLimit;
  r.headers = {"Dropbox-API-Arg: " + dropbox_api_arg(argument)};
  return r;
}

void DropboxClient::get_current_account() { rpc("users/get_current_account", nullptr); }

namespace {

// A listing page; a reply without its fields fails naming the missing one.
DropboxListing listing_of(const std::string& route, const Map& reply) {
  const std::string what = "the Dropbox " + route + " reply";
  if (!reply.is_object()) throw Error(what + " is not a JSON object");
  for (const char* key : {"entries", "has_more", "cursor"}) {
    if (!reply.contains(key)) throw Error(what + " has no '" + key + "'");
  }
  if (!reply["entries"].is_array()) throw Error(what + ": 'entries' is not a list");
  if (!reply["has_more"].is_boolean()) throw Error(what + ": 'has_more' is not true or false");
  DropboxListing page;
  page.cursor = text_of(reply["cursor"], "the listing's 'cursor'");
  page.has_more = reply["has_more"].get<bool>();
  for (const Map& entry : reply["entries"]) page.entries.push_back(entry);
  return page;
}

}  // namespace

DropboxListing DropboxClient::list_folder(const std::string& path) {
  return listing_of("files/list_folder", rpc("files/list_folder", Map{{"path", path}}));
}

DropboxListing DropboxClient::list_folder_continue(const std::string& cursor) {
  return listing_of("files/list_folder/continue", rpc("files/list_folder/continue", Map{{"cursor", cursor}}));
}

void DropboxClient::delete_v2(const std::string& path) { rpc("files/delete_v2", Map{{"path", path}}); }

void DropboxClient::download(const std::string& path, const std::string& dir, const std::string& name) {
  const std::string route = "files/download";
  bool stored = false;
  const TransferResult reply = named_failure("Dropbox " + route, [&] {
    return send(
        [&] {
          TransferRequest r = content_request(route, Map{{"path", path}});
          r.time_limit.reset();
          // The argument is all there is: no body, so no body type.
          r.headers.push_back("Content-Type:");
          return r;
        },
        [&](const TransferRequest& r) {
          FileDownload d = download_to_file(r, dir, name, [](long status) { return status == 200; });
          stored = d.stored;
          return d.result;
        });
  });
  if (!stored) fail(route, reply, reply.body);
}

void DropboxClient::upload(int fd, std::int64_t size, const std::string& path) {
  if (size > kSessionThreshold) {
    upload_in_session(fd, size, path);
    return;
  }
  const std::string route = "files/upload";
  const Map argument = {{"path", path}, {"mode", "overwrite"}};
  const TransferResult reply = named_failure("Dropbox " + route, [&] {
    return send([&] {
      TransferRequest r = content_request(route, argument);
      r.time_limit.reset();
      r.headers.push_back("Content-Type: application/octet-stream");
      r.headers.push_back("Expect:");
      r.body = TransferBody::from_descriptor(fd, 0, size);
      return r;
    });
  });
  if (!ok(reply)) fail(route, reply, reply.body);
}

void DropboxClient::upload_in_session(int fd, std::int64_t size, const std::string& path) {
  // One content request of the session: its argument and the bytes
  // [offset, offset + length) of the file.
  auto piece = [&](const std::string& route, const Map& argument, std::int64_t offset, std::int64_t length) {
    return send([&] {
      TransferRequest r = content_request(route, argument);
      r.time_limit.reset();
      r.headers.push_back("Content-Type: application/octet-stream");
      r.headers.push_back("Expect:");
      r.body = length > 0 ? TransferBody::from_descriptor(fd, offset, length) : TransferBody::from_text("");
      return r;
    });
  };
  const TransferResult started = named_failure("Dropbox files/upload_session/start", [&] {
    return piece("files/upload_session/start", Map{{"close", false}}, 0, 0);
  });
  if (!ok(started)) fail("files/upload_session/start", started, started.body);
  const std::string session_id =
      text_of(setting_of(reply_json("files/upload_session/start", started.body), "session_id"), "session_id");

  // The offset the session names after a misplaced chunk; counts a try
  // unless the session moved ahead.
  std::int64_t offset = 0;
  int broken = 0;
  std::string last_failure;
  auto resume_at = [&](const DropboxEndpointError& e, const Map& offset_error) {
    const Map& correct = setting_of(offset_error, "correct_offset");
    if (!correct.is_number_integer() || correct.get<std::int64_t>() < 0 || correct.get<std::int64_t>() > size) {
      throw Error("the Dropbox upload session lost its place (" + e.summary() + ")");
    }
    const std::int64_t at = correct.get<std::int64_t>();
    if (at <= offset && ++broken > kChunkTries) throw Error("the Dropbox upload failed: " + e.summary());
    if (at > offset) broken = 0;
    LoggerPtr logger = set_logger();
    if (logger) logger->info("the dropbox upload session holds " + std::to_string(at) + " bytes, so go on from there");
    offset = at;
  };
  while (true) {
    while (offset < size) {
      const std::int64_t length = std::min(kChunkSize, size - offset);
      const Map argument = {{"cursor", {{"session_id", session_id}, {"offset", offset}}}, {"close", false}};
      std::optional<TransferResult> reply;
      try {
        reply = piece("files/upload_session/append_v2", argument, offset, length);
      } catch (const TransferError& e) {
        last_failure = e.what();
      }
      if (reply && ok(*reply)) {
        offset += length;
        broken = 0;
        continue;
      }
      if (reply) {
        try {
          fail("files/upload_session/append_v2", *reply, reply->body);
        } catch (const DropboxEndpointError& e) {
          if (e.tag() != "incorrect_offset") throw;
          resume_at(e, e.error());
          continue;
        }
      }
      // The connection broke: send the chunk again; the session tells
      // where it stands if it kept part of it.
      if (++broken > kChunkTries) throw Error("the Dropbox upload failed: " + last_failure);
    }
    const Map argument = {
        {"cursor", {{"session_id", session_id}, {"offset", size}}},
        {"commit", {{"path", path}, {"mode", "overwrite"}, {"autorename", false}, {"mute", false}}}};
    const TransferResult finished = named_failure("Dropbox files/upload_session/finish", [&] {
      return piece("files/upload_session/finish", argument, size, 0);
    });
    if (ok(finished)) return;
    try {
      fail("files/upload_session/finish", finished, finished.body);
    } catch (const DropboxEndpointError& e) {
      const Map& error = e.error();
      if (e.tag() != "lookup_failed" || !error.contains("lookup_failed") ||
          text_member(error["lookup_failed"], ".tag") != "incorrect_offset") {
        throw;
      }
      resume_at(e, error["lookup_failed"]);
    }
  }
}

}  // namespace korvex
