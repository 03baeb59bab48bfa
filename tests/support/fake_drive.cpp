#include "support/fake_drive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>

#include "support/drop_connection.h"
#include "support/fake_dropbox.h"
#include "support/fake_gdrive.h"
#include "support/fake_graph.h"
#include "support/fake_yadisk.h"

namespace korvex::test {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLoggedBody = 64 << 10;

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string read_prefix(const std::string& path, size_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return "";
  std::ifstream in(path, std::ios::binary);
  std::string out(std::min<size_t>(limit, static_cast<size_t>(size)), '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string from_hex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string iso_time(long long ms, const char* zone) {
  const std::time_t seconds = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  return out + std::string(zone);
}

std::string sha256_of_file(const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::string buffer(1 << 16, '\0');
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// ---- DriveRequest -------------------------------------------------------------

std::optional<std::string> DriveRequest::param(const std::string& name) const {
  size_t start = 0;
  while (!query.empty() && start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> DriveRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (lower_ascii(n) == lower_ascii(name)) return v;
  }
  return std::nullopt;
}

Json DriveRequest::to_json() const {
  Json h = Json::array();
  for (const auto& [n, v] : headers) h.push_back({n, v});
  return {{"listener", listener}, {"method", method},       {"path", path},
          {"query", query},       {"headers", h},           {"bodyHex", to_hex(body)},
          {"bodySize", body_size}, {"dropped", dropped},     {"arrivedMs", arrived_ms}};
}

DriveRequest DriveRequest::from_json(const Json& j) {
  DriveRequest r;
  r.listener = j.at("listener");
  r.method = j.at("method");
  r.path = j.at("path");
  r.query = j.at("query");
  for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
  r.body = from_hex(j.at("bodyHex"));
  r.body_size = j.at("bodySize");
  r.dropped = j.at("dropped");
  r.arrived_ms = j.at("arrivedMs");
  return r;
}

// ---- DriveFault -----------------------------------------------------------------

Json DriveFault::to_json() const {
  Json j = {{"method", method}, {"path", path},     {"status", status},
            {"reason", reason}, {"dropAfterBytes", drop_after_bytes}, {"times", times}};
  if (retry_after) j["retryAfter"] = *retry_after;
  if (!message.empty()) j["message"] = message;
  if (body) j["body"] = *body;
  return j;
}

DriveFault DriveFault::from_json(const Json& j) {
  DriveFault f;
  f.method = j.value("method", "");
  f.path = j.value("path", "");
  f.status = j.value("status", 0);
  if (j.contains("retryAfter") && !j["retryAfter"].is_null()) f.retry_after = j["retryAfter"].get<int>();
  f.reason = j.value("reason", "");
  f.message = j.value("message", "");
  if (j.contains("body") && j["body"].is_string()) f.body = j["body"].get<std::string>();
  f.drop_after_bytes = j.value("dropAfterBytes", -1LL);
  f.times = j.value("times", 1);
  return f;
}

// ---- DriveControl ------------------------------------------------------------------

std::string DriveControl::mint_token(const std::string& token, long long lifetime_s) {
  return control("POST", "tokens", {{"token", token}, {"lifetimeSeconds", lifetime_s}}).at("token");
}

void DriveControl::expire_tokens(const std::string& token) { control("POST", "tokens/expire", {{"token", token}}); }
void DriveControl::inject(const DriveFault& fault) { control("POST", "faults", fault.to_json()); }
void DriveControl::clear_faults() { control("DELETE", "faults"); }
void DriveControl::set_page_size(int items) { control("POST", "limits", {{"pageSize", items}}); }
void DriveControl::set_size_cap(long long bytes) { control("POST", "limits", {{"sizeCap", bytes}}); }
void DriveControl::expire_sessions() { control("POST", "sessions/expire"); }
void DriveControl::clear_requests() { control("DELETE", "requests"); }
void DriveControl::reset() { control("POST", "reset"); }
Json DriveControl::items() { return control("GET", "items"); }
Json DriveControl::add_item(const Json& item) { return control("POST", "items", item); }
std::string DriveControl::content_of(const std::string& id) {
  return from_hex(control("POST", "content", {{"id", id}}).at("hex"));
}

std::vector<DriveRequest> DriveControl::requests() {
  std::vector<DriveRequest> out;
  for (const Json& r : control("GET", "requests")) out.push_back(DriveRequest::from_json(r));
  return out;
}

// ---- FakeDrive: life -----------------------------------------------------------------

FakeDrive::FakeDrive() {
  char dir_template[] = "/tmp/korvex-fake-drive-XXXXXX";
  if (!::mkdtemp(dir_template)) throw std::runtime_error("fake drive: no temporary folder");
  dir_ = dir_template;
}

FakeDrive::~FakeDrive() {
  for (auto* server : {api_.get(), content_.get()}) {
    if (server) server->stop();
  }
  if (api_thread_.joinable()) api_thread_.join();
  if (content_thread_.joinable()) content_thread_.join();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeDrive::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DriveItem root;
    root.id = new_id();
    root.name = "My Drive";
    root.folder = true;
    root_id_ = root.id;
    add(root);
  }
  api_ = std::make_unique<httplib::Server>();
  content_ = std::make_unique<httplib::Server>();
  routes();
  auto control_route = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      const Json body = req.body.empty() ? Json(nullptr) : Json::parse(req.body);
      res.set_content(control(req.method, req.path.substr(std::string("/_control/").size()), body).dump(),
                      "application/json");
    } catch (const std::exception& e) {
      res.status = 400;
      res.set_content(Json{{"error", e.what()}}.dump(), "application/json");
    }
  };
  api_->Get("/_control/.*", control_route);
  api_->Post("/_control/.*", control_route);
  api_->Delete("/_control/.*", control_route);
  for (auto [server, port, thread] : {std::tuple{api_.get(), &port_, &api_thread_},
                                      std::tuple{content_.get(), &content_port_, &content_thread_}}) {
    *port = server->bind_to_any_port("127.0.0.1");
    if (*port <= 0) throw std::runtime_error("fake drive: no port to listen on");
    *thread = std::thread([server] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string FakeDrive::root() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeDrive::content_root() const { return "http://127.0.0.1:" + std::to_string(content_port_); }

long long FakeDrive::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FakeDrive::new_id() {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string id = "1";
  for (int i = 0; i < 32; ++i) id += chars[rng() % 64];
  return id;
}

std::string FakeDrive::scratch_file() { return dir_ + "/body-" + std::to_string(++scratch_count_); }

// ---- FakeDrive: serving -------------------------------------------------------------

void FakeDrive::serve(Listener listener, const std::string& method, const std::string& pattern, Auth auth,
                      Route route) {
  httplib::Server& server = listener == Listener::Api ? *api_ : *content_;
  if (method == "GET") {
    server.Get(pattern, [=, this](const httplib::Request& req, httplib::Response& res) {
      handle(listener, method, route, auth, req, res, nullptr);
    });
    return;
  }
  httplib::Server::HandlerWithContentReader with_body =
      [=, this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        handle(listener, method, route, auth, req, res, &reader);
      };
  if (method == "POST") server.Post(pattern, with_body);
  if (method == "PUT") server.Put(pattern, with_body);
  if (method == "PATCH") server.Patch(pattern, with_body);
  if (method == "DELETE") server.Delete(pattern, with_body);
}

void FakeDrive::handle(Listener listener, const std::string& method, const Route& route, Auth auth,
                       const httplib::Request& req, httplib::Response& res, const void* reader_ptr) {
  DriveRequest record;
  record.listener = listener == Listener::Api ? "api" : "content";
  record.method = method;
  const size_t q = req.target.find('?');
  record.path = req.target.substr(0, q);
  record.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (const auto& [n, v] : req.headers) record.headers.emplace_back(n, v);
  record.arrived_ms = now_ms();

  std::optional<DriveFault> fault;
  std::string body_file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fault = take_fault(method, record.path);
    body_file = scratch_file();
  }
  // The body goes to a file as it arrives, up to a drop fault's count.
  long long limit = fault && fault->drop_after_bytes >= 0 ? fault->drop_after_bytes : -1;
  long long got = 0;
  std::string content_type = req.get_header_value("Content-Type");
  if (reader_ptr) {
    const auto& reader = *static_cast<const httplib::ContentReader*>(reader_ptr);
    std::ofstream out(body_file, std::ios::binary);
    auto receive = [&](const char* data, size_t length) {
      size_t take = length;
      if (limit >= 0 && got + static_cast<long long>(length) >= limit) take = static_cast<size_t>(limit - got);
      out.write(data, static_cast<std::streamsize>(take));
      got += static_cast<long long>(take);
      return limit < 0 || got < limit;
    };
    if (limit == 0) {
      // Nothing of the body is read.
    } else if (req.is_multipart_form_data()) {
      // The server library takes form data apart itself: the parts are
      // written back in order under a boundary of the fake's own.
      const std::string boundary = "fake-drive-form-boundary";
      content_type = "multipart/form-data; boundary=" + boundary;
      bool first = true;
      reader(
          [&](const httplib::MultipartFormData& part) {
            out << (first ? "" : "\r\n") << "--" << boundary << "\r\nContent-Disposition: form-data; name=\""
                << part.name << "\"";
            if (!part.filename.empty()) out << "; filename=\"" << part.filename << "\"";
            out << "\r\n";
            if (!part.content_type.empty()) out << "Content-Type: " << part.content_type << "\r\n";
            out << "\r\n";
            first = false;
            return true;
          },
          receive);
      out << "\r\n--" << boundary << "--\r\n";
    } else {
      reader(receive);
    }
  }
  record.body_size = got;
  record.body = read_prefix(body_file, kLoggedBody);
  record.dropped = limit >= 0;

  std::error_code size_error;
  const long long written = got > 0 ? static_cast<long long>(fs::file_size(body_file, size_error)) : 0;
  Call call{req, res, got > 0 ? body_file : std::string(), written, limit >= 0, content_type};
  if (fault && fault->status && limit < 0) {
    if (fault->body) {
      res.status = fault->status;
      res.set_content(*fault->body, "text/html; charset=UTF-8");
    } else {
      fail(res, fault->status, fault->reason, fault->message);
    }
    if (fault->retry_after) res.set_header("Retry-After", std::to_string(*fault->retry_after));
  } else if (auth == Auth::Bearer && !token_ok(req)) {
    fail(res, 401, "");
    unauthorized_headers(res);
  } else {
    route(call);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(record));
  }
  std::error_code ec;
  fs::remove(body_file, ec);
  if (limit >= 0) drop_connection(listener == Listener::Api ? port_ : content_port_, req.remote_port);
}

std::optional<DriveFault> FakeDrive::take_fault(const std::string& method, const std::string& path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!it->path.empty() && !std::regex_match(path, std::regex(it->path))) continue;
    DriveFault fault = *it;
    if (--it->times <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

bool FakeDrive::token_ok(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  const std::string scheme = auth_scheme() + " ";
  if (header.rfind(scheme, 0) != 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tokens_.find(header.substr(scheme.size()));
  return it != tokens_.end() && std::chrono::steady_clock::now() < it->second.expires;
}

void FakeDrive::fail(httplib::Response& res, int status, const std::string& reason, const std::string& message) const {
  res.status = status;
  res.set_content(error_body(status, reason, message), error_content_type().c_str());
}

std::string FakeDrive::Call::body() const { return body_file.empty() ? "" : read_prefix(body_file, 64 << 20); }

// ---- FakeDrive: items -------------------------------------------------------------------

DriveItem* FakeDrive::find(const std::string& id) {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

std::vector<DriveItem*> FakeDrive::children(const std::string& parent) {
  std::vector<DriveItem*> out;
  for (const std::string& id : order_) {
    DriveItem& item = items_.at(id);
    if (item.parent == parent && !item.parent.empty()) out.push_back(&item);
  }
  return out;
}

std::vector<DriveItem*> FakeDrive::all_items() {
  std::vector<DriveItem*> out;
  for (const std::string& id : order_) {
    if (id != root_id_) out.push_back(&items_.at(id));
  }
  return out;
}

DriveItem& FakeDrive::add(DriveItem item) {
  if (item.created_ms == 0) item.created_ms = now_ms();
  if (item.modified_ms == 0) item.modified_ms = item.created_ms;
  const std::string id = item.id;
  order_.push_back(id);
  return items_[id] = std::move(item);
}

// By value: the caller's text may be the id inside the item that goes.
void FakeDrive::remove(std::string id) {
  for (DriveItem* child : children(id)) remove(child->id);
  std::error_code ec;
  fs::remove(content_path(id), ec);
  items_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

std::string FakeDrive::content_path(const std::string& id) const { return dir_ + "/item-" + id; }

void FakeDrive::put_content(DriveItem& item, const std::string& file) {
  std::error_code ec;
  const long long size = file.empty() ? 0 : static_cast<long long>(fs::file_size(file, ec));
  if (file.empty()) {
    std::ofstream(content_path(item.id), std::ios::binary | std::ios::trunc);
  } else {
    fs::rename(file, content_path(item.id));
  }
  item.size = size;
  item.modified_ms = now_ms();
  ++item.version;
}

void FakeDrive::send_content(const httplib::Request& req, httplib::Response& res, const DriveItem& item) {
  auto fd = std::make_shared<int>(::open(content_path(item.id).c_str(), O_RDONLY | O_CLOEXEC));
  if (*fd < 0) *fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  res.status = 200;
  const std::string range = req.get_header_value("Range");
  std::smatch m;
  if (!range.empty() && std::regex_match(range, m, std::regex(R"(bytes=(\d*)-(\d*))")) &&
      (m[1].length() > 0 || m[2].length() > 0)) {
    long long first = 0;
    long long last = item.size - 1;
    if (m[1].length() == 0) {
      first = std::max(0LL, item.size - std::stoll(m[2]));
    } else {
      first = std::stoll(m[1]);
      if (m[2].length() > 0) last = std::min(last, std::stoll(m[2]));
    }
    if (first >= item.size || first > last) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(item.size));
      ::close(*fd);
      return;
    }
    // The server library cuts the range out of the whole content itself.
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(item.size));
  }
  res.set_content_provider(
      static_cast<size_t>(item.size), item.mime_type.empty() ? "application/octet-stream" : item.mime_type.c_str(),
      [fd](size_t offset, size_t want, httplib::DataSink& sink) {
        std::string buffer(std::min<size_t>(want, 1 << 16), '\0');
        const ssize_t n = ::pread(*fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n <= 0) return false;
        sink.write(buffer.data(), static_cast<size_t>(n));
        return true;
      },
      [fd](bool) { ::close(*fd); });
}

// ---- FakeDrive: control ------------------------------------------------------------------

Json FakeDrive::control(const std::string& method, const std::string& path, const Json& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispatch_control(method, path, body);
}

Json FakeDrive::dispatch_control(const std::string& method, const std::string& path, const Json& body) {
  const Json ok = {{"ok", true}};
  const Json& b = body.is_object() ? body : Json::object();
  if (path == "health") return ok;
  if (path == "requests" && method == "GET") {
    Json list = Json::array();
    for (const DriveRequest& r : requests_) list.push_back(r.to_json());
    return list;
  }
  if (path == "requests" && method == "DELETE") {
    requests_.clear();
    return ok;
  }
  if (path == "reset" && method == "POST") {
    requests_.clear();
    faults_.clear();
    tokens_.clear();
    page_size_ = 0;
    size_cap_ = -1;
    ++session_epoch_;
    for (const std::string& id : std::vector<std::string>(order_)) {
      if (id != root_id_ && items_.count(id) && items_.at(id).parent == root_id_) remove(id);
    }
    provider_reset();
    return ok;
  }
  if (path == "tokens" && method == "POST") {
    std::string token = b.value("token", "");
    if (token.empty()) token = "ya29." + new_id();
    tokens_[token] = Token{std::chrono::steady_clock::now() + std::chrono::seconds(b.value("lifetimeSeconds", 3600LL))};
    return {{"token", token}};
  }
  if (path == "tokens/expire" && method == "POST") {
    const std::string token = b.value("token", "");
    for (auto& [text, t] : tokens_) {
      if (token.empty() || text == token) t.expires = std::chrono::steady_clock::now();
    }
    return ok;
  }
  if (path == "faults" && method == "POST") {
    faults_.push_back(DriveFault::from_json(b));
    return ok;
  }
  if (path == "faults" && method == "DELETE") {
    faults_.clear();
    return ok;
  }
  if (path == "limits" && method == "POST") {
    if (b.contains("pageSize")) page_size_ = b["pageSize"].get<int>();
    if (b.contains("sizeCap")) size_cap_ = b["sizeCap"].get<long long>();
    return ok;
  }
  if (path == "sessions/expire" && method == "POST") {
    ++session_epoch_;
    return ok;
  }
  if (path == "items" && method == "GET") {
    Json list = Json::array();
    for (const std::string& id : order_) {
      const DriveItem& item = items_.at(id);
      if (id == root_id_) continue;
      Json j = item_json(item);
      j["parentId"] = item.parent;
      if (!item.folder) j["sha256"] = sha256_of_file(content_path(id));
      list.push_back(j);
    }
    return list;
  }
  if (path == "items" && method == "POST") {
    DriveItem item;
    item.id = new_id();
    item.name = b.at("name").get<std::string>();
    item.parent = b.value("parent", root_id_);
    if (item.parent == "root") item.parent = root_id_;
    item.folder = b.value("folder", false);
    item.trashed = b.value("trashed", false);
    item.mime_type = b.value("mimeType", item.folder ? "application/vnd.google-apps.folder" : "application/zip");
    if (!item.folder && !(b.contains("originalFilename") && b["originalFilename"] == false)) {
      item.original_filename = b.value("originalFilename", item.name);
    }
    DriveItem& stored = add(item);
    if (!item.folder) {
      const std::string file = scratch_file();
      std::ofstream(file, std::ios::binary) << b.value("content", "");
      put_content(stored, file);
      stored.version = 1;
    }
    Json j = item_json(stored);
    j["parentId"] = stored.parent;
    return j;
  }
  if (path == "content" && method == "POST") {
    return {{"hex", to_hex(read_prefix(content_path(b.at("id").get<std::string>()), 64 << 20))}};
  }
  if (std::optional<Json> own = provider_control(method, path, body)) return *own;
  throw std::runtime_error("no such control call: " + method + " " + path);
}

// ---- the providers --------------------------------------------------------------------------

std::unique_ptr<FakeDrive> make_fake_drive(const std::string& provider) {
  if (provider == "google") return std::make_unique<FakeGoogleDrive>();
  if (provider == "onedrive") return std::make_unique<FakeGraph>();
  if (provider == "dropbox") return std::make_unique<FakeDropbox>();
  if (provider == "yadisk") return std::make_unique<FakeYandexDisk>();
  return nullptr;
}

// ---- FakeDriveProcess ------------------------------------------------------------------------

FakeDriveProcess::FakeDriveProcess(const std::string& program, const std::string& provider) {
  char dir_template[] = "/tmp/korvex-fake-drive-run-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) throw std::runtime_error("fake drive: no temporary folder");
  const std::string port_file = std::string(dir) + "/ports";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fake drive: cannot fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::execl(program.c_str(), "fake_drive", "--provider", provider.c_str(), "--port-file", port_file.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The program writes the file whole under its final name when it serves.
  for (int i = 0; i < 400 && !fs::exists(port_file); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::ifstream(port_file) >> port_ >> content_port_;
  fs::remove_all(dir);
  if (port_ <= 0) throw std::runtime_error("fake drive: the program did not start");
}

FakeDriveProcess::~FakeDriveProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string FakeDriveProcess::root() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeDriveProcess::content_root() const { return "http://127.0.0.1:" + std::to_string(content_port_); }

Json FakeDriveProcess::control(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  const std::string where = "/_control/" + path;
  const std::string text = body.is_null() ? "" : body.dump();
  httplib::Result result = method == "GET"      ? client.Get(where.c_str())
                           : method == "DELETE" ? client.Delete(where.c_str())
                                                : client.Post(where.c_str(), text, "application/json");
  if (!result || result->status != 200) throw std::runtime_error("fake drive: control call " + path + " failed");
  return Json::parse(result->body);
}

}  // namespace korvex::test
