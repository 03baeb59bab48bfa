#include "support/fake_graph.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <httplib.h>

namespace korvex::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kApiPrefix = "/v1.0/me/drive/";

// A path segment as Graph reads it: %XX decoded, "+" kept.
std::string decode_segment(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A path segment percent-encoded: every byte but A-Z a-z 0-9 - . _ ~.
std::string encode_segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool valid_folder_name(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\:*?\"<>|") == std::string::npos;
}

// The usual code and message of an error status.
std::pair<const char*, const char*> usual_error(int status) {
  switch (status) {
    case 400: return {"invalidRequest", "Invalid request"};
    case 401: return {"InvalidAuthenticationToken", "Access token has expired or is not yet valid."};
    case 403: return {"accessDenied", "Access denied"};
    case 404: return {"itemNotFound", "The resource could not be found."};
    case 409: return {"nameAlreadyExists", "An item with the same name already exists under the parent"};
    case 413: return {"requestTooLarge", "The request is too large for a simple upload; use an upload session."};
    case 416: return {"invalidRange", "The uploaded fragment overlaps with data that has already been received."};
    case 429: return {"activityLimitReached", "The request has been throttled"};
    case 500: return {"generalException", "An unspecified error has occurred."};
    case 503: return {"serviceNotAvailable", "The service is not available. Try the request again after a delay."};
    case 507: return {"quotaLimitReached", "Insufficient Space Available"};
    default: return {"generalException", "An error has occurred."};
  }
}

}  // namespace

FakeGraph::FakeGraph() {
  size_cap_ = kSimpleUploadCap;
  start();
}

void FakeGraph::provider_reset() {
  for (auto& [id, session] : sessions_) {
    std::error_code ec;
    fs::remove(session.file, ec);
  }
  sessions_.clear();
  size_cap_ = kSimpleUploadCap;
}

std::string FakeGraph::new_id() {
  // Personal OneDrive ids: the drive's id, "!", a number.
  return "9F3A1B2C4D5E6F70!" + std::to_string(next_id_++);
}

std::string FakeGraph::error_body(int status, const std::string& reason, const std::string& message) const {
  const auto [code, text] = usual_error(status);
  const std::string date = iso_time(now_ms());
  return Json{{"error",
               {{"code", reason.empty() ? code : reason},
                {"message", message.empty() ? text : message},
                {"innerError",
                 {{"date", date}, {"request-id", "5e4a1c2b-fake"}, {"client-request-id", "5e4a1c2b-fake"}}}}}}
      .dump();
}

void FakeGraph::unauthorized_headers(httplib::Response& res) const {
  res.set_header("WWW-Authenticate",
                 "Bearer realm=\"\", authorization_uri=\"https://login.microsoftonline.com/common/oauth2/authorize\", "
                 "client_id=\"00000003-0000-0000-c000-000000000000\"");
}

Json FakeGraph::item_json(const DriveItem& item) const {
  Json j = {{"id", item.id},
            {"name", item.id == root_id() ? "root" : item.name},
            {"size", item.size},
            {"createdDateTime", iso_time(item.created_ms)},
            {"lastModifiedDateTime", iso_time(item.modified_ms)},
            {"eTag", "\"{" + item.id + "}," + std::to_string(item.version) + "\""},
            {"cTag", "\"c:{" + item.id + "}," + std::to_string(item.version) + "\""}};
  if (!item.parent.empty()) {
    j["parentReference"] = {{"driveId", "9f3a1b2c4d5e6f70"}, {"driveType", "personal"}, {"id", item.parent}};
  }
  if (item.folder) {
    j["folder"] = {{"childCount", 0}};
    if (item.id == root_id()) j["root"] = Json::object();
  } else {
    j["file"] = {{"mimeType", "application/octet-stream"}};
    j["@microsoft.graph.downloadUrl"] = content_root() + "/dl/" + encode_segment(item.id) + "?tempauth=fake";
  }
  return j;
}

void FakeGraph::routes() {
  // Every API call goes through one handler that takes its address apart.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    serve(Listener::Api, method, R"(/v1\.0/me/drive/[\s\S]*)", Auth::Bearer, [this](Call& c) { api(c); });
  }
  // Upload sessions and downloads are pre-authenticated addresses.
  serve(Listener::Content, "PUT", "/up/([A-Za-z0-9]+)", Auth::None, [this](Call& c) { fragment(c); });
  serve(Listener::Content, "GET", "/up/([A-Za-z0-9]+)", Auth::None, [this](Call& c) { session_state(c); });
  serve(Listener::Content, "DELETE", "/up/([A-Za-z0-9]+)", Auth::None, [this](Call& c) { cancel_session(c); });
  serve(Listener::Content, "GET", "/dl/([^/]+)", Auth::None, [this](Call& c) { download(c); });
}

std::optional<FakeGraph::Address> FakeGraph::address_of(Call& call) {
  std::string rest = call.req.target.substr(0, call.req.target.find('?'));
  rest = rest.substr(std::string(kApiPrefix).size());
  Address a;
  std::string tail;
  if (rest.rfind("root", 0) == 0) {
    a.base = root_id();
    tail = rest.substr(4);
  } else if (rest.rfind("items/", 0) == 0) {
    const size_t end = rest.find_first_of(":/", 6);
    const std::string id = decode_segment(rest.substr(6, end == std::string::npos ? std::string::npos : end - 6));
    a.base = id == "root" ? root_id() : id;
    tail = end == std::string::npos ? "" : rest.substr(end);
  } else {
    fail(call.res, 400, "invalidRequest", "Invalid request");
    return std::nullopt;
  }
  if (tail.rfind(":/", 0) == 0) {
    tail = tail.substr(2);
    const size_t colon = tail.find(':');
    const std::string path = tail.substr(0, colon);
    tail = colon == std::string::npos ? "" : tail.substr(colon + 1);
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      const std::string segment = path.substr(start, slash - start);
      if (!segment.empty()) a.segments.push_back(decode_segment(segment));
      start = slash + 1;
    }
  }
  if (tail.rfind("/", 0) == 0) tail = tail.substr(1);
  if (!tail.empty() && tail != "children" && tail != "content" && tail != "createUploadSession") {
    fail(call.res, 400, "invalidRequest", "Invalid request");
    return std::nullopt;
  }
  a.action = tail;
  return a;
}

DriveItem* FakeGraph::child_named(const std::string& parent, const std::string& name) {
  for (DriveItem* child : children(parent)) {
    if (!child->trashed && lower_ascii(child->name) == lower_ascii(name)) return child;
  }
  return nullptr;
}

DriveItem* FakeGraph::resolve(const Address& address, size_t segments) {
  DriveItem* at = find(address.base);
  for (size_t i = 0; at && i < segments; ++i) {
    if (address.segments[i] == "." || address.segments[i] == "..") return nullptr;
    at = at->folder ? child_named(at->id, address.segments[i]) : nullptr;
  }
  return at;
}

void FakeGraph::api(Call& call) {
  const std::string method = call.req.method;
  std::unique_lock<std::mutex> lock(mutex_);
  const std::optional<Address> address = address_of(call);
  if (!address) return;
  // Uploads name an item that may not exist yet: its folder must.
  if ((method == "PUT" && address->action == "content" && !address->segments.empty()) ||
      (method == "POST" && address->action == "createUploadSession")) {
    lock.unlock();
    if (method == "PUT") {
      put_simple(call, *address);
    } else {
      create_session(call, *address);
    }
    return;
  }
  DriveItem* item = resolve(*address, address->segments.size());
  if (!item) {
    fail(call.res, 404, "itemNotFound", "The resource could not be found.");
    return;
  }
  if (method == "GET" && address->action.empty()) {
    call.res.set_content(item_json(*item).dump(), kJsonType);
  } else if (method == "GET" && address->action == "children") {
    list_children(call, *item);
  } else if (method == "GET" && address->action == "content") {
    if (item->folder) {
      fail(call.res, 400, "invalidRequest", "A folder has no content.");
      return;
    }
    call.res.status = 302;
    call.res.set_header("Location", content_root() + "/dl/" + encode_segment(item->id) +
                                        "?tempauth=" + std::to_string(next_id_));
  } else if (method == "POST" && address->action == "children") {
    lock.unlock();
    create_folder(call, *item);
  } else if (method == "PUT" && address->action == "content") {
    lock.unlock();
    put_simple(call, *address);
  } else if (method == "DELETE" && address->action.empty()) {
    if (item->id == root_id()) {
      fail(call.res, 403, "accessDenied", "The root cannot be deleted.");
      return;
    }
    remove(item->id);
    call.res.status = 204;
  } else {
    fail(call.res, 400, "invalidRequest", "Invalid request");
  }
}

void FakeGraph::list_children(Call& call, const DriveItem& folder) {
  long long top = 200;
  if (call.req.has_param("$top")) {
    const std::string text = call.req.get_param_value("$top");
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(text) < 1 || std::stoll(text) > 999) {
      fail(call.res, 400, "invalidRequest", "Invalid $top value");
      return;
    }
    top = std::stoll(text);
  }
  if (page_size_ > 0) top = std::min<long long>(top, page_size_);
  size_t offset = 0;
  if (call.req.has_param("$skiptoken")) {
    const std::string token = call.req.get_param_value("$skiptoken");
    if (token.size() < 2 || token[0] != 's' || token.find_first_not_of("0123456789", 1) != std::string::npos) {
      fail(call.res, 400, "invalidRequest", "Invalid $skiptoken value");
      return;
    }
    offset = std::stoul(token.substr(1));
  }
  std::vector<const DriveItem*> found;
  for (const DriveItem* child : children(folder.id)) {
    if (!child->trashed) found.push_back(child);
  }
  const size_t end = std::min(found.size(), offset + static_cast<size_t>(top));
  Json value = Json::array();
  for (size_t i = offset; i < end; ++i) value.push_back(item_json(*found[i]));
  Json reply = {{"@odata.context", graph_root() + "/$metadata#users('me')/drive/items('" + folder.id + "')/children"}};
  if (end < found.size()) {
    reply["@odata.nextLink"] = graph_root() + "/me/drive/items/" + encode_segment(folder.id) +
                               "/children?$top=" + std::to_string(top) + "&$skiptoken=s" + std::to_string(end);
  }
  reply["value"] = value;
  call.res.set_content(reply.dump(), kJsonType);
}

std::string FakeGraph::free_name(const std::string& parent, const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = stem.size() == name.size() ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    const std::string candidate = stem + " " + std::to_string(n) + ext;
    if (!child_named(parent, candidate)) return candidate;
  }
}

void FakeGraph::create_folder(Call& call, const DriveItem& parent_item) {
  const std::string parent = parent_item.id;
  Json record;
  try {
    record = Json::parse(call.body());
  } catch (const std::exception&) {
    fail(call.res, 400, "invalidRequest", "Unable to read JSON request payload.");
    return;
  }
  if (!record.is_object() || !record.contains("name") || !record["name"].is_string() || !record.contains("folder")) {
    fail(call.res, 400, "invalidRequest", "The request needs a name and the folder facet.");
    return;
  }
  std::string name = record["name"].get<std::string>();
  if (!valid_folder_name(name)) {
    fail(call.res, 400, "invalidRequest", "The provided name contains invalid characters.");
    return;
  }
  const std::string conflict = record.value("@microsoft.graph.conflictBehavior", "fail");
  std::lock_guard<std::mutex> lock(mutex_);
  if (!parent_item.folder) {
    fail(call.res, 400, "invalidRequest", "The parent is not a folder.");
    return;
  }
  if (DriveItem* existing = child_named(parent, name)) {
    if (conflict == "rename") {
      name = free_name(parent, name);
    } else if (conflict == "replace") {
      remove(existing->id);
    } else {
      fail(call.res, 409, "nameAlreadyExists", "An item with the same name already exists under the parent");
      return;
    }
  }
  DriveItem item;
  item.id = new_id();
  item.name = name;
  item.parent = parent;
  item.folder = true;
  const DriveItem& stored = add(item);
  call.res.status = 201;
  call.res.set_content(item_json(stored).dump(), kJsonType);
}

void FakeGraph::store_file(Call& call, const std::string& parent, const std::string& name_in,
                           const std::string& conflict, const std::string& file) {
  std::string name = name_in;
  DriveItem* existing = child_named(parent, name);
  if (existing && conflict == "rename") {
    name = free_name(parent, name);
    existing = nullptr;
  }
  if (existing && (conflict == "fail" || existing->folder)) {
    std::error_code ec;
    fs::remove(file, ec);
    fail(call.res, 409, "nameAlreadyExists", "An item with the same name already exists under the parent");
    return;
  }
  if (existing) {
    put_content(*existing, file);
    call.res.status = 200;
    call.res.set_content(item_json(*existing).dump(), kJsonType);
    return;
  }
  DriveItem item;
  item.id = new_id();
  item.name = name;
  item.parent = parent;
  DriveItem& stored = add(item);
  put_content(stored, file);
  stored.version = 1;
  call.res.status = 201;
  call.res.set_content(item_json(stored).dump(), kJsonType);
}

void FakeGraph::put_simple(Call& call, const Address& address) {
  if (size_cap_ >= 0 && call.body_size > size_cap_) {
    fail(call.res, 413, "requestTooLarge", "The request is too large for a simple upload; use an upload session.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string file = scratch_file();
  fs::copy_file(call.body_file.empty() ? "/dev/null" : call.body_file, file);
  const std::string conflict = call.req.has_param("@microsoft.graph.conflictBehavior")
                                   ? call.req.get_param_value("@microsoft.graph.conflictBehavior")
                                   : "replace";
  if (address.segments.empty()) {
    // PUT items/<id>/content: new content of a stored file.
    DriveItem* item = find(address.base);
    if (!item || item->folder) {
      fs::remove(file);
      fail(call.res, item ? 400 : 404, "", "");
      return;
    }
    put_content(*item, file);
    call.res.set_content(item_json(*item).dump(), kJsonType);
    return;
  }
  DriveItem* parent = resolve(address, address.segments.size() - 1);
  if (!parent || !parent->folder) {
    fs::remove(file);
    fail(call.res, 404, "itemNotFound", "The resource could not be found.");
    return;
  }
  store_file(call, parent->id, address.segments.back(), conflict, file);
}

Json FakeGraph::session_json(const Session& session) const {
  return {{"expirationDateTime", iso_time(now_ms() + 3600 * 1000)},
          {"nextExpectedRanges", Json::array({std::to_string(session.received) + "-"})}};
}

void FakeGraph::create_session(Call& call, const Address& address) {
  std::string conflict = "replace";
  if (call.body_size > 0) {
    try {
      const Json body = Json::parse(call.body());
      if (body.contains("item") && body["item"].contains("@microsoft.graph.conflictBehavior")) {
        conflict = body["item"]["@microsoft.graph.conflictBehavior"].get<std::string>();
      }
    } catch (const std::exception&) {
      fail(call.res, 400, "invalidRequest", "Unable to read JSON request payload.");
      return;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  DriveItem* parent = address.segments.empty() ? nullptr : resolve(address, address.segments.size() - 1);
  if (!parent || !parent->folder) {
    fail(call.res, 404, "itemNotFound", "The resource could not be found.");
    return;
  }
  Session session;
  session.parent = parent->id;
  session.name = address.segments.back();
  session.conflict = conflict;
  session.file = scratch_file();
  std::ofstream(session.file, std::ios::binary);
  session.epoch = session_epoch_;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string id;
  for (int i = 0; i < 24; ++i) id += "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
  Json reply = session_json(session);
  reply["uploadUrl"] = content_root() + "/up/" + id;
  sessions_[id] = session;
  call.res.set_content(reply.dump(), kJsonType);
}

void FakeGraph::fragment(Call& call) {
  if (call.req.has_header("Authorization")) {
    fail(call.res, 401, "unauthenticated", "An upload URL takes no Authorization header.");
    return;
  }
  const std::string id = call.req.matches[1];
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.epoch != session_epoch_) {
    fail(call.res, 404, "itemNotFound", "The upload session was not found.");
    return;
  }
  Session& session = it->second;
  std::smatch m;
  const std::string range = call.req.get_header_value("Content-Range");
  if (!std::regex_match(range, m, std::regex(R"(bytes (\d+)-(\d+)/(\d+))"))) {
    fail(call.res, 400, "invalidRequest", "The Content-Range header is missing or malformed.");
    return;
  }
  const long long first = std::stoll(m[1]);
  const long long last = std::stoll(m[2]);
  const long long total = std::stoll(m[3]);
  const long long length = last - first + 1;
  if (length <= 0 || last >= total || (session.total >= 0 && total != session.total)) {
    fail(call.res, 400, "invalidRequest", "The Content-Range header does not fit the upload.");
    return;
  }
  if (!call.dropped && length != call.body_size) {
    fail(call.res, 400, "invalidRequest", "The body's length differs from its Content-Range.");
    return;
  }
  if (length > kFragmentLimit || (last != total - 1 && length % kFragmentUnit != 0)) {
    fail(call.res, 400, "invalidRequest",
         "A fragment must be a multiple of 320 KiB (327,680 bytes), but the last, and less than 60 MiB.");
    return;
  }
  if (first != session.received) {
    fail(call.res, 416, "invalidRange", "The uploaded fragment does not start at the next expected byte.");
    return;
  }
  session.total = total;
  // A dropped fragment keeps whole 320 KiB units only.
  const long long usable = call.dropped ? call.body_size / kFragmentUnit * kFragmentUnit : call.body_size;
  if (usable > 0) {
    std::ifstream in(call.body_file, std::ios::binary);
    std::ofstream out(session.file, std::ios::binary | std::ios::app);
    std::string buffer(1 << 16, '\0');
    for (long long left = usable; left > 0;) {
      in.read(buffer.data(), std::min<long long>(left, static_cast<long long>(buffer.size())));
      if (in.gcount() <= 0) break;
      out.write(buffer.data(), in.gcount());
      left -= in.gcount();
    }
    session.received += usable;
  }
  if (call.dropped) return;
  if (session.received < session.total) {
    call.res.status = 202;
    call.res.set_content(session_json(session).dump(), kJsonType);
    return;
  }
  const Session done = session;
  sessions_.erase(it);
  if (!find(done.parent)) {
    fail(call.res, 404, "itemNotFound", "The parent folder is gone.");
    return;
  }
  store_file(call, done.parent, done.name, done.conflict, done.file);
}

void FakeGraph::session_state(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(call.req.matches[1]);
  if (it == sessions_.end() || it->second.epoch != session_epoch_) {
    fail(call.res, 404, "itemNotFound", "The upload session was not found.");
    return;
  }
  call.res.set_content(session_json(it->second).dump(), kJsonType);
}

void FakeGraph::cancel_session(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(call.req.matches[1]);
  if (it == sessions_.end()) {
    fail(call.res, 404, "itemNotFound", "The upload session was not found.");
    return;
  }
  std::error_code ec;
  fs::remove(it->second.file, ec);
  sessions_.erase(it);
  call.res.status = 204;
}

void FakeGraph::download(Call& call) {
  if (call.req.has_header("Authorization")) {
    fail(call.res, 400, "invalidRequest", "A pre-authenticated download URL takes no Authorization header.");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const DriveItem* item = find(decode_segment(call.req.matches[1]));
  if (!item || item->folder) {
    fail(call.res, 404, "itemNotFound", "The resource could not be found.");
    return;
  }
  send_content(call.req, call.res, *item);
}

}  // namespace korvex::test
