#include "support/fake_dropbox.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include <httplib.h>

namespace korvex::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJsonType = "application/json";

// JSON as the service writes headers: ASCII only.
std::string ascii_json(const Json& j) { return j.dump(-1, ' ', true); }

// {".tag": a, a: {".tag": b, b: {".tag": c}}} of "a/b/c".
Json tagged(const std::string& tags) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= tags.size()) {
    size_t slash = tags.find('/', start);
    if (slash == std::string::npos) slash = tags.size();
    if (slash > start) parts.push_back(tags.substr(start, slash - start));
    start = slash + 1;
  }
  Json inner = nullptr;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    Json level = {{".tag", *it}};
    if (!inner.is_null()) level[*it] = inner;
    inner = level;
  }
  return inner.is_null() ? Json{{".tag", "other"}} : inner;
}

std::string hex_of(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The tag of a write mode given as text or as a tagged object.
std::string mode_tag(const Json& mode) {
  if (mode.is_string()) return mode.get<std::string>();
  if (mode.is_object() && mode.contains(".tag") && mode[".tag"].is_string()) return mode[".tag"].get<std::string>();
  return "";
}

}  // namespace

FakeDropbox::FakeDropbox() {
  size_cap_ = kRequestCap;
  start();
}

void FakeDropbox::set_quota(long long bytes) { control("POST", "quota", {{"bytes", bytes}}); }

void FakeDropbox::provider_reset() {
  for (auto& [id, session] : sessions_) {
    std::error_code ec;
    fs::remove(session.file, ec);
  }
  sessions_.clear();
  size_cap_ = kRequestCap;
  quota_ = -1;
}

std::optional<Json> FakeDropbox::provider_control(const std::string& method, const std::string& path,
                                                  const Json& body) {
  if (path == "quota" && method == "POST") {
    quota_ = body.value("bytes", -1LL);
    return Json{{"ok", true}};
  }
  return std::nullopt;
}

std::string FakeDropbox::new_id() { return "id:a4ayc_80_OEAAAAAAAAA" + std::to_string(next_id_++); }

std::string FakeDropbox::error_body(int status, const std::string& reason, const std::string& message) const {
  if (status == 401) {
    const std::string tag = reason.empty() ? "invalid_access_token" : reason;
    return Json{{"error_summary", tag + "/..."}, {"error", {{".tag", tag}}}}.dump();
  }
  if (status == 409) {
    Json body = {{"error_summary", (reason.empty() ? "other" : reason) + "/..."}, {"error", tagged(reason)}};
    if (!message.empty()) body["user_message"] = {{"locale", "en"}, {"text", message}};
    return body.dump();
  }
  if (status == 429) {
    return Json{{"error_summary", "too_many_requests/..."},
                {"error", {{"reason", {{".tag", "too_many_requests"}}}, {"retry_after", 1}}}}
        .dump();
  }
  // Other statuses come as plain text.
  return message.empty() ? "Error " + std::to_string(status) : message;
}

Json FakeDropbox::item_json(const DriveItem& item) const {
  const std::string display = path_display(item);
  Json j = {{".tag", item.folder ? "folder" : "file"},
            {"name", item.name},
            {"path_lower", lower_ascii(display)},
            {"path_display", display},
            {"id", item.id}};
  if (!item.folder) {
    j["client_modified"] = iso_time(item.modified_ms);
    j["server_modified"] = iso_time(item.modified_ms);
    j["rev"] = "0" + std::to_string(item.version) + "a1b2c3d4e5f6";
    j["size"] = item.size;
    j["is_downloadable"] = true;
  }
  return j;
}

std::string FakeDropbox::path_display(const DriveItem& item) const {
  std::string path;
  const DriveItem* at = &item;
  auto* self = const_cast<FakeDropbox*>(this);
  while (at && at->id != root_id()) {
    path = "/" + at->name + path;
    at = self->find(at->parent);
  }
  return path;
}

void FakeDropbox::routes() {
  const auto rpc = [this](const std::string& route, void (FakeDropbox::*handler)(Call&)) {
    serve(Listener::Api, "POST", "/2/" + route, Auth::Bearer, [this, handler](Call& c) { (this->*handler)(c); });
  };
  rpc("users/get_current_account", &FakeDropbox::current_account);
  rpc("files/list_folder", &FakeDropbox::list_folder);
  rpc("files/list_folder/continue", &FakeDropbox::list_continue);
  rpc("files/delete_v2", &FakeDropbox::delete_v2);
  const auto content = [this](const std::string& route, void (FakeDropbox::*handler)(Call&)) {
    serve(Listener::Content, "POST", "/2/" + route, Auth::Bearer, [this, handler](Call& c) { (this->*handler)(c); });
  };
  content("files/upload", &FakeDropbox::upload);
  content("files/download", &FakeDropbox::download);
  content("files/upload_session/start", &FakeDropbox::session_start);
  content("files/upload_session/append_v2", &FakeDropbox::session_append);
  content("files/upload_session/finish", &FakeDropbox::session_finish);
}

// ---- requests -----------------------------------------------------------------

void FakeDropbox::bad_request(Call& call, const std::string& route, const std::string& detail) const {
  call.res.status = 400;
  call.res.set_content("Error in call to API function \"" + route + "\": " + detail, "text/plain; charset=utf-8");
}

void FakeDropbox::endpoint_error(Call& call, const std::string& summary, const Json& error) const {
  call.res.status = 409;
  call.res.set_content(Json{{"error_summary", summary + "/..."}, {"error", error}}.dump(), kJsonType);
}

std::optional<Json> FakeDropbox::argument(Call& call, const std::string& route, Body body) {
  const std::string type = call.req.get_header_value("Content-Type");
  auto refuse_type = [&](const std::string& expected) {
    bad_request(call, route, "Bad HTTP \"Content-Type\" header: \"" + type + "\".  Expecting one of " + expected + ".");
    return std::nullopt;
  };
  if (body == Body::Json) {
    if (type != "application/json" && type != "application/json; charset=utf-8" &&
        type != "text/plain; charset=dropbox-cors-hack") {
      if (!(type.empty() && call.body_size == 0)) {
        return refuse_type("\"application/json\", \"application/json; charset=utf-8\", "
                           "\"text/plain; charset=dropbox-cors-hack\"");
      }
    }
    const std::string text = call.body();
    if (text.empty()) return Json(nullptr);
    try {
      return Json::parse(text);
    } catch (const std::exception&) {
      bad_request(call, route, "request body: could not decode input as JSON");
      return std::nullopt;
    }
  }
  if (body == Body::Upload && type != "application/octet-stream" && type != "text/plain; charset=dropbox-cors-hack") {
    return refuse_type("\"application/octet-stream\", \"text/plain; charset=dropbox-cors-hack\"");
  }
  if (body == Body::Download && !type.empty() && type != "text/plain" && type != "text/plain; charset=utf-8" &&
      type != "application/octet-stream" && type != "application/octet-stream; charset=utf-8") {
    return refuse_type("\"text/plain\", \"text/plain; charset=utf-8\", \"application/octet-stream\", "
                       "\"application/octet-stream; charset=utf-8\"");
  }
  if (!call.req.has_header("Dropbox-API-Arg")) {
    bad_request(call, route, "Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
    return std::nullopt;
  }
  const std::string header = call.req.get_header_value("Dropbox-API-Arg");
  for (unsigned char c : header) {
    if (c < 0x20 || c >= 0x7f) {
      bad_request(call, route,
                  "HTTP header \"Dropbox-API-Arg\": the value must be printable ASCII; escape other characters as "
                  "\\uXXXX");
      return std::nullopt;
    }
  }
  try {
    return Json::parse(header);
  } catch (const std::exception&) {
    bad_request(call, route, "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
    return std::nullopt;
  }
}

std::optional<FakeDropbox::Path> FakeDropbox::path_of(Call& call, const std::string& route, const Json& arg,
                                                      const std::string& key, bool root_allowed,
                                                      const std::string& tag) {
  if (!arg.is_object() || !arg.contains(key) || !arg[key].is_string()) {
    bad_request(call, route, "request body: missing required field '" + key + "'");
    return std::nullopt;
  }
  const std::string text = arg[key].get<std::string>();
  if (text.empty()) {
    if (root_allowed) return Path{};
    bad_request(call, route, "request body: " + key + ": '' did not match pattern '(/(.|[\\r\\n])*)|(ns:[0-9]+(/.*)?)|(id:.*)'");
    return std::nullopt;
  }
  if (text == "/" && root_allowed) {
    bad_request(call, route, "request body: " + key + ": Specify the root folder as an empty string rather than as \"/\".");
    return std::nullopt;
  }
  if (text[0] != '/') {
    bad_request(call, route, "request body: " + key + ": '" + text + "' did not match pattern '(/(.|[\\r\\n])*)?|id:.*|(ns:[0-9]+(/.*)?)'");
    return std::nullopt;
  }
  Path path;
  size_t start = 1;
  bool malformed = text.back() == '/';
  while (!malformed && start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string segment = text.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") malformed = true;
    path.segments.push_back(segment);
    start = slash + 1;
  }
  if (malformed) {
    endpoint_error(call, tag + "/malformed_path", {{".tag", tag}, {tag, {{".tag", "malformed_path"}}}});
    return std::nullopt;
  }
  return path;
}

DriveItem* FakeDropbox::child_named(const std::string& parent, const std::string& name) {
  for (DriveItem* child : children(parent)) {
    if (lower_ascii(child->name) == lower_ascii(name)) return child;
  }
  return nullptr;
}

DriveItem* FakeDropbox::resolve(const Path& path) {
  DriveItem* at = find(root_id());
  for (const std::string& segment : path.segments) {
    if (!at || !at->folder) return nullptr;
    at = child_named(at->id, segment);
  }
  return at;
}

std::string FakeDropbox::body_copy(const Call& call) {
  const std::string file = scratch_file();
  if (call.body_file.empty()) {
    std::ofstream(file, std::ios::binary);
  } else {
    fs::copy_file(call.body_file, file);
  }
  return file;
}

long long FakeDropbox::used_bytes() {
  long long used = 0;
  for (const DriveItem* item : all_items()) used += item->folder ? 0 : item->size;
  return used;
}

// ---- RPC calls -------------------------------------------------------------------

void FakeDropbox::current_account(Call& call) {
  const std::optional<Json> arg = argument(call, "users/get_current_account", Body::Json);
  if (!arg) return;
  if (!arg->is_null()) {
    bad_request(call, "users/get_current_account", "request body: expected null, got value");
    return;
  }
  call.res.set_content(Json{{"account_id", "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc"},
                            {"name", {{"given_name", "Ann"}, {"surname", "Korvex"}, {"display_name", "Ann Korvex"}}},
                            {"email", "ann@example.com"},
                            {"email_verified", true},
                            {"disabled", false},
                            {"country", "PL"},
                            {"locale", "en"},
                            {"account_type", {{".tag", "basic"}}},
                            {"root_info", {{".tag", "user"}, {"root_namespace_id", "3235641"}, {"home_namespace_id", "3235641"}}}}
                           .dump(),
                       kJsonType);
}

void FakeDropbox::list_folder(Call& call) {
  const std::string route = "files/list_folder";
  const std::optional<Json> arg = argument(call, route, Body::Json);
  if (!arg) return;
  size_t limit = kPageSize;
  if (arg->is_object() && arg->contains("limit")) {
    const Json& l = (*arg)["limit"];
    if (!l.is_number_integer() || l.get<long long>() < 1 || l.get<long long>() > 2000) {
      bad_request(call, route, "request body: limit: value must be between 1 and 2000");
      return;
    }
    limit = l.get<size_t>();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<Path> path = path_of(call, route, *arg, "path", true, "path");
  if (!path) return;
  const DriveItem* folder = resolve(*path);
  if (!folder) {
    endpoint_error(call, "path/not_found", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
    return;
  }
  if (!folder->folder) {
    endpoint_error(call, "path/not_folder", {{".tag", "path"}, {"path", {{".tag", "not_folder"}}}});
    return;
  }
  list_page(call, *folder, 0, limit);
}

void FakeDropbox::list_continue(Call& call) {
  const std::string route = "files/list_folder/continue";
  const std::optional<Json> arg = argument(call, route, Body::Json);
  if (!arg) return;
  if (!arg->is_object() || !arg->contains("cursor") || !(*arg)["cursor"].is_string()) {
    bad_request(call, route, "request body: missing required field 'cursor'");
    return;
  }
  // A cursor: "AAF", the folder's id in hex, ".", the offset, ".", the page size.
  const std::string cursor = (*arg)["cursor"].get<std::string>();
  const size_t first = cursor.find('.');
  const size_t second = first == std::string::npos ? first : cursor.find('.', first + 1);
  std::optional<std::string> id;
  if (cursor.rfind("AAF", 0) == 0 && second != std::string::npos) id = unhex(cursor.substr(3, first - 3));
  const std::string offset = second == std::string::npos ? "" : cursor.substr(first + 1, second - first - 1);
  const std::string limit = second == std::string::npos ? "" : cursor.substr(second + 1);
  if (!id || offset.empty() || limit.empty() || offset.size() > 9 || limit.size() > 9 ||
      offset.find_first_not_of("0123456789") != std::string::npos ||
      limit.find_first_not_of("0123456789") != std::string::npos) {
    bad_request(call, route, "Invalid \"cursor\" parameter: \"" + cursor + "\"");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const DriveItem* folder = find(*id);
  if (!folder || !folder->folder) {
    endpoint_error(call, "path/not_found", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
    return;
  }
  list_page(call, *folder, std::stoul(offset), std::stoul(limit));
}

void FakeDropbox::list_page(Call& call, const DriveItem& folder, size_t offset, size_t limit) {
  if (page_size_ > 0) limit = std::min(limit, static_cast<size_t>(page_size_));
  const std::vector<DriveItem*> found = children(folder.id);
  const size_t end = std::min(found.size(), offset + limit);
  Json entries = Json::array();
  for (size_t i = offset; i < end; ++i) entries.push_back(item_json(*found[i]));
  const bool more = end < found.size();
  const std::string cursor = "AAF" + hex_of(folder.id) + "." + std::to_string(end) + "." + std::to_string(limit);
  call.res.set_content(Json{{"entries", entries}, {"cursor", cursor}, {"has_more", more}}.dump(), kJsonType);
}

void FakeDropbox::delete_v2(Call& call) {
  const std::string route = "files/delete_v2";
  const std::optional<Json> arg = argument(call, route, Body::Json);
  if (!arg) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<Path> path = path_of(call, route, *arg, "path", false, "path_lookup");
  if (!path) return;
  DriveItem* item = resolve(*path);
  if (!item || item->id == root_id()) {
    endpoint_error(call, "path_lookup/not_found", {{".tag", "path_lookup"}, {"path_lookup", {{".tag", "not_found"}}}});
    return;
  }
  const Json metadata = item_json(*item);
  remove(item->id);
  call.res.set_content(Json{{"metadata", metadata}}.dump(), kJsonType);
}

// ---- content calls -------------------------------------------------------------------

void FakeDropbox::store(Call& call, const Path& path, const Json& mode, const std::string& file, long long size,
                        bool upload_shape) {
  auto write_error = [&](const std::string& tags, const Json& reason) {
    std::error_code ec;
    fs::remove(file, ec);
    Json error = {{".tag", "path"}};
    if (upload_shape) {
      error["reason"] = reason;
      error["upload_session_id"] = "pid_upload_session:ABIKTyOkskLNCYDucCAkKOaN2Msp";
    } else {
      error["path"] = reason;
    }
    endpoint_error(call, "path/" + tags, error);
  };
  const std::string tag = mode_tag(mode);
  if (tag != "add" && tag != "overwrite" && tag != "update") {
    fs::remove(file);
    bad_request(call, upload_shape ? "files/upload" : "files/upload_session/finish",
                "request body: mode: unknown tag '" + tag + "'");
    return;
  }
  // A full account stores nothing, not even the folders.
  const Path folder{std::vector<std::string>(path.segments.begin(), path.segments.end() - 1)};
  const DriveItem* parent_now = resolve(folder);
  const DriveItem* before = parent_now && parent_now->folder ? child_named(parent_now->id, path.segments.back()) : nullptr;
  if (quota_ >= 0 && used_bytes() - (before && !before->folder ? before->size : 0) + size > quota_) {
    write_error("insufficient_space", {{".tag", "insufficient_space"}});
    return;
  }
  // The folders of the path, made where missing.
  DriveItem* parent = find(root_id());
  for (size_t i = 0; i + 1 < path.segments.size(); ++i) {
    DriveItem* next = child_named(parent->id, path.segments[i]);
    if (next && !next->folder) {
      write_error("conflict/file_ancestor", {{".tag", "conflict"}, {"conflict", {{".tag", "file_ancestor"}}}});
      return;
    }
    if (!next) {
      DriveItem folder;
      folder.id = new_id();
      folder.name = path.segments[i];
      folder.parent = parent->id;
      folder.folder = true;
      next = &add(folder);
    }
    parent = next;
  }
  DriveItem* existing = child_named(parent->id, path.segments.back());
  if (existing && existing->folder) {
    write_error("conflict/folder", {{".tag", "conflict"}, {"conflict", {{".tag", "folder"}}}});
    return;
  }
  if (existing && tag == "add") {
    write_error("conflict/file", {{".tag", "conflict"}, {"conflict", {{".tag", "file"}}}});
    return;
  }
  if (!existing) {
    DriveItem item;
    item.id = new_id();
    item.name = path.segments.back();
    item.parent = parent->id;
    existing = &add(item);
    existing->version = 0;
  }
  put_content(*existing, file);
  call.res.set_content(item_json(*existing).dump(), kJsonType);
}

void FakeDropbox::upload(Call& call) {
  const std::string route = "files/upload";
  const std::optional<Json> arg = argument(call, route, Body::Upload);
  if (!arg || call.dropped) return;
  if (size_cap_ >= 0 && call.body_size > size_cap_) {
    endpoint_error(call, "payload_too_large", {{".tag", "payload_too_large"}});
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<Path> path = path_of(call, route, *arg, "path", false, "path");
  if (!path) return;
  const std::string file = body_copy(call);
  store(call, *path, arg->value("mode", Json("add")), file, call.body_size, true);
}

void FakeDropbox::download(Call& call) {
  const std::string route = "files/download";
  const std::optional<Json> arg = argument(call, route, Body::Download);
  if (!arg) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<Path> path = path_of(call, route, *arg, "path", false, "path");
  if (!path) return;
  const DriveItem* item = resolve(*path);
  if (!item || item->id == root_id()) {
    endpoint_error(call, "path/not_found", {{".tag", "path"}, {"path", {{".tag", "not_found"}}}});
    return;
  }
  if (item->folder) {
    endpoint_error(call, "path/not_file", {{".tag", "path"}, {"path", {{".tag", "not_file"}}}});
    return;
  }
  call.res.set_header("Dropbox-API-Result", ascii_json(item_json(*item)));
  send_content(call.req, call.res, *item);
}

bool FakeDropbox::append_to(Call& call, const Json& cursor, bool finishing) {
  const std::string route = finishing ? "files/upload_session/finish" : "files/upload_session/append_v2";
  if (!cursor.is_object() || !cursor.contains("session_id") || !cursor["session_id"].is_string() ||
      !cursor.contains("offset") || !cursor["offset"].is_number_integer()) {
    bad_request(call, route, "request body: cursor: missing required field 'session_id' or 'offset'");
    return false;
  }
  // finish nests its lookup errors under lookup_failed.
  auto lookup_error = [&](const std::string& tag, const Json& extra) {
    Json error = {{".tag", tag}};
    error.update(extra);
    if (finishing) {
      endpoint_error(call, "lookup_failed/" + tag, {{".tag", "lookup_failed"}, {"lookup_failed", error}});
    } else {
      endpoint_error(call, tag, error);
    }
  };
  auto it = sessions_.find(cursor["session_id"].get<std::string>());
  if (it == sessions_.end() || it->second.epoch != session_epoch_) {
    lookup_error("not_found", Json::object());
    return false;
  }
  Session& session = it->second;
  if (session.closed) {
    lookup_error("closed", Json::object());
    return false;
  }
  if (cursor["offset"].get<long long>() != session.received) {
    lookup_error("incorrect_offset", {{"correct_offset", session.received}});
    return false;
  }
  if (size_cap_ >= 0 && call.body_size > size_cap_) {
    lookup_error("payload_too_large", Json::object());
    return false;
  }
  // The bytes that arrived are kept, also from a connection dropped mid-way.
  if (call.body_size > 0) {
    std::ifstream in(call.body_file, std::ios::binary);
    std::ofstream out(session.file, std::ios::binary | std::ios::app);
    out << in.rdbuf();
    session.received += call.body_size;
  }
  return !call.dropped;
}

void FakeDropbox::session_start(Call& call) {
  const std::string route = "files/upload_session/start";
  const std::optional<Json> arg = argument(call, route, Body::Upload);
  if (!arg || call.dropped) return;
  if (size_cap_ >= 0 && call.body_size > size_cap_) {
    endpoint_error(call, "payload_too_large", {{".tag", "payload_too_large"}});
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Session session;
  session.file = body_copy(call);
  session.received = call.body_size;
  session.closed = arg->is_object() && arg->value("close", false);
  session.epoch = session_epoch_;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string id = "pid_upload_session:";
  for (int i = 0; i < 40; ++i) id += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[rng() % 64];
  sessions_[id] = session;
  call.res.set_content(Json{{"session_id", id}}.dump(), kJsonType);
}

void FakeDropbox::session_append(Call& call) {
  const std::string route = "files/upload_session/append_v2";
  const std::optional<Json> arg = argument(call, route, Body::Upload);
  if (!arg) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!arg->is_object() || !arg->contains("cursor")) {
    bad_request(call, route, "request body: missing required field 'cursor'");
    return;
  }
  if (!append_to(call, (*arg)["cursor"], false)) return;
  if (arg->value("close", false)) sessions_[(*arg)["cursor"]["session_id"].get<std::string>()].closed = true;
  call.res.set_content("null", kJsonType);
}

void FakeDropbox::session_finish(Call& call) {
  const std::string route = "files/upload_session/finish";
  const std::optional<Json> arg = argument(call, route, Body::Upload);
  if (!arg) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!arg->is_object() || !arg->contains("cursor") || !arg->contains("commit") || !(*arg)["commit"].is_object()) {
    bad_request(call, route, "request body: missing required field 'cursor' or 'commit'");
    return;
  }
  const Json& commit = (*arg)["commit"];
  const std::optional<Path> path = path_of(call, route, commit, "path", false, "path");
  if (!path) return;
  // A closed session still takes its finish.
  const std::string id = (*arg)["cursor"].value("session_id", "");
  const bool was_closed = sessions_.count(id) && sessions_[id].closed;
  if (was_closed) sessions_[id].closed = false;
  if (!append_to(call, (*arg)["cursor"], true)) return;
  const Session session = sessions_.at(id);
  sessions_.erase(id);
  store(call, *path, commit.value("mode", Json("add")), session.file, session.received, false);
}

}  // namespace korvex::test
