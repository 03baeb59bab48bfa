#include "support/fake_cloud.h"

#include <cctype>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <httplib.h>
#include <pugixml.hpp>

#include "support/drop_connection.h"

namespace korvex::test {

namespace {

constexpr const char* kApiPrefix = "/Client/Service/";

struct EndpointInfo {
  const char* service;
  const char* method;
  const char* first_param;  // the query parameter every request must carry
};

// Every endpoint of the web API: its service file, verb and credential parameter.
const std::map<std::string, EndpointInfo>& endpoints() {
  static const std::map<std::string, EndpointInfo> table = {
      {"RegisterAgent", {"AccountContent.svc", "POST", "secretKey"}},
      {"UpdateAgentSettings", {"AccountContent.svc", "POST", "agentKey"}},
      {"Get", {"AccountContent.svc", "GET", "agentKey"}},
      {"GetEx", {"AccountContent.svc", "GET", "secretKey"}},
      {"UpdateAgent", {"AccountContent.svc", "POST", "agentKey"}},
      {"SetIsActive", {"AccountContent.svc", "POST", "agentKey"}},
      {"UpdateAgentConnection", {"AccountContent.svc", "POST", "agentKey"}},
      {"CheckUpdateStatus2", {"AccountContent.svc", "POST", "agentKey"}},
      {"SaveJobCredentials", {"ClientContent.svc", "POST", "agentKey"}},
      {"DeleteJobCredentials", {"ClientContent.svc", "POST", "agentKey"}},
      {"GetTokenInfo", {"OAuth2.svc", "GET", "agentKey"}},
      {"BeginJob", {"JobTrace.svc", "POST", "agentKey"}},
      {"EndJob", {"JobTrace.svc", "POST", "agentKey"}},
      {"TraceBackupObject", {"JobTrace.svc", "POST", "agentKey"}},
      {"TraceBackupObjectResult", {"JobTrace.svc", "POST", "agentKey"}},
      {"TraceBackupLog", {"JobTrace.svc", "POST", "agentKey"}},
      {"TraceBackupLogs", {"JobTrace.svc", "POST", "agentKey"}},
      {"GetBackupItems", {"JobTrace.svc", "POST", "agentKey"}},
      {"GetBackupItem", {"JobTrace.svc", "POST", "agentKey"}},
      {"AppendLogRecords", {"JobTrace.svc", "POST", "agentKey"}},
      {"UploadJobBackupX", {"JobTrace.svc", "POST", "agentKey"}},
      {"ValidateEmails", {"JobTrace.svc", "POST", "agentKey"}},
      {"Check2", {"QuickListener.svc", "GET", "agentKey"}},
      {"ConfirmCheck", {"Listener.svc", "POST", "agentKey"}},
      {"GetSimple", {"Receiver.svc", "POST", "requestTag"}},
      {"SendMessage", {"Sender.svc", "POST", "agentKey"}},
      {"SendMessages", {"Sender.svc", "POST", "agentKey"}},
      {"CancelMessage", {"Sender.svc", "POST", "agentKey"}},
      {"UploadLogChunk", {"Logging.svc", "POST", "agentKey"}},
      {"GetBackupsForRestoreEx", {"BackupLog.svc", "GET", "agentKey"}},
      {"GetBackupObjectInfo", {"BackupLog.svc", "GET", "agentKey"}},
      {"BeginRestore", {"RestoreTrace.svc", "POST", "agentKey"}},
      {"TraceRestore", {"RestoreTrace.svc", "POST", "agentKey"}},
      {"EndRestore", {"RestoreTrace.svc", "POST", "agentKey"}},
      {"BeginDownload", {"DownloadTrace.svc", "POST", "agentKey"}},
      {"EndDownload", {"DownloadTrace.svc", "POST", "agentKey"}},
      {"BeginFileDownload", {"DownloadTrace.svc", "POST", "agentKey"}},
      {"TraceDownload", {"DownloadTrace.svc", "POST", "agentKey"}},
      {"EndFileDownload", {"DownloadTrace.svc", "POST", "agentKey"}},
      {"GetBackupsForCleanup", {"DownloadTrace.svc", "POST", "agentKey"}},
  };
  return table;
}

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

std::string now_stamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "/Date(" + std::to_string(ms) + ")/";
}

std::string random_hex(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex[rng() % 16];
  return out;
}

Json envelope_json(const Json& data, bool ok, const Json& error) {
  return Json{{"IsSuccess", ok}, {"ErrorMessage", error}, {"Data", data}};
}

}  // namespace

// ---- RecordedRequest --------------------------------------------------------

std::string RecordedRequest::endpoint() const {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    if (key == name) return eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

Json RecordedRequest::json_body() const { return Json::parse(body); }

Json RecordedRequest::to_json() const {
  return Json{{"method", method},      {"path", path},       {"query", query},
              {"body", body},          {"bodySize", body_size}, {"contentType", content_type},
              {"arrivedMs", arrived_ms}};
}

// ---- Reply --------------------------------------------------------------------

Reply Reply::envelope(const Json& data) {
  Reply r;
  r.status = 200;
  r.body = envelope_json(data, true, nullptr).dump();
  return r;
}

Reply Reply::failure(const std::string& error) {
  Reply r;
  r.status = 200;
  r.body = envelope_json(nullptr, false, error).dump();
  return r;
}

Reply Reply::with_status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

Reply Reply::not_json() { return raw("<html><body>Service Unavailable</body></html>", "text/html"); }

Reply Reply::delayed(std::chrono::milliseconds delay) {
  Reply r;
  r.delay = delay;
  return r;
}

Reply Reply::closed() {
  Reply r;
  r.close = true;
  return r;
}

Reply Reply::redirect(const std::string& location) {
  Reply r = with_status(302, "");
  r.location = location;
  return r;
}

Reply Reply::raw(std::string body, std::string content_type) {
  Reply r;
  r.status = 200;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::from_json(const Json& spec) {
  Reply r;
  if (spec.contains("data")) {
    r = envelope(spec["data"]);
  } else if (spec.contains("failure")) {
    r = failure(spec["failure"].get<std::string>());
  } else if (spec.value("notJson", false)) {
    r = not_json();
  }
  if (spec.contains("status")) r.status = spec["status"].get<int>();
  if (spec.contains("body")) r.body = spec["body"].get<std::string>();
  if (spec.contains("bodyHex")) {
    const std::string hex = spec["bodyHex"].get<std::string>();
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    r.body = std::move(bytes);
  }
  if (spec.contains("contentType")) r.content_type = spec["contentType"].get<std::string>();
  if (spec.contains("delayMs")) r.delay = std::chrono::milliseconds(spec["delayMs"].get<long long>());
  if (spec.contains("close")) r.close = spec["close"].get<bool>();
  if (spec.contains("location")) r.location = spec["location"].get<std::string>();
  return r;
}

// ---- FakeCloud: life ------------------------------------------------------------

FakeCloud::FakeCloud(FakeCloudOptions options) {
  accounts_[kSecretKey] = kAccountName;
  if (!options.cert_file.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake cloud: the server could not be set up");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/_control/", 0) == 0) {
      handle_control(req, res);
    } else {
      handle(req, res);
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Patch(".*", handler);
  if (options.port > 0) {
    if (!server_->bind_to_port("127.0.0.1", options.port)) {
      throw std::runtime_error("fake cloud: port " + std::to_string(options.port) + " is taken");
    }
    port_ = options.port;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("fake cloud: no port to listen on");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs: wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeCloud::root() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

// ---- FakeCloud: scripting and state -----------------------------------------------

void FakeCloud::script(const std::string& endpoint, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[endpoint].push_back(std::move(reply));
}

void FakeCloud::script_always(const std::string& endpoint, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  lasting_[endpoint] = std::move(reply);
}

void FakeCloud::clear_scripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.clear();
  lasting_.clear();
}

void FakeCloud::add_account(const std::string& secret_key, const std::string& account_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[secret_key] = account_name;
}

Json FakeCloud::agents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return agents_;
}

Json FakeCloud::enqueue_message(Json message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!message.contains("MessageId")) message["MessageId"] = next_id("Message");
  if (!message.contains("CreatedDateUtc")) message["CreatedDateUtc"] = now_stamp();
  const bool with_header = message.value("DataCarriesHeader", false);
  message.erase("DataCarriesHeader");
  if (with_header && message.contains("Data") && message["Data"].is_object()) {
    for (const char* key : {"MessageType", "CreatedDateUtc"}) {
      if (!message["Data"].contains(key) && message.contains(key)) message["Data"][key] = message[key];
    }
  }
  if (message.contains("Data") && !message["Data"].is_string()) message["Data"] = message["Data"].dump();
  if (!message.contains("Data")) message["Data"] = "{}";
  messages_.push_back(message);
  return message;
}

void FakeCloud::set_redeliver(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  redeliver_ = on;
}

void FakeCloud::set_request_parameters(const Json& parameters) {
  std::lock_guard<std::mutex> lock(mutex_);
  request_parameters_ = parameters;
}

void FakeCloud::set_max_version(int major, int minor, int patch) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_version_ = {{"MajorVersion", major}, {"MinorVersion", minor}, {"PatchVersion", patch}};
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeCloud::requests_to(const std::string& endpoint) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.endpoint() == endpoint) out.push_back(r);
  }
  return out;
}

void FakeCloud::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool FakeCloud::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeCloud::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  queued_.clear();
  lasting_.clear();
  messages_.clear();
  redeliver_ = false;
  request_parameters_ = nullptr;
  body_limit_.reset();
}

void FakeCloud::set_body_limit(std::optional<size_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  body_limit_ = bytes;
}

long long FakeCloud::next_id(const std::string& kind) { return ++ids_[kind]; }

std::optional<Reply> FakeCloud::next_script(const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto q = queued_.find(endpoint);
  if (q != queued_.end() && !q->second.empty()) {
    Reply r = q->second.front();
    q->second.pop_front();
    return r;
  }
  auto l = lasting_.find(endpoint);
  if (l != lasting_.end()) return l->second;
  return std::nullopt;
}

// ---- FakeCloud: serving ------------------------------------------------------------

void FakeCloud::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  size_t q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  rec.body = req.body;
  rec.body_size = static_cast<long long>(req.body.size());
  rec.content_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "";
  rec.arrived_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(rec);
    // A new, short string: a string cut in place would keep the whole body's memory.
    if (body_limit_ && rec.body.size() > *body_limit_) requests_.back().body = rec.body.substr(0, *body_limit_);
  }
  changed_.notify_all();

  std::optional<Reply> script = next_script(rec.endpoint());
  if (script && script->delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, script->delay, [&] { return stopping_; });
  }
  if (script && script->close) {
    drop_connection(req);
    return;
  }
  Answer answer;
  if (script && script->body) {
    answer.status = script->status.value_or(200);
    answer.body = *script->body;
    answer.content_type = script->content_type;
  } else {
    answer = usual_answer(rec);
    if (script && script->status) answer.status = *script->status;
  }
  res.status = answer.status;
  if (script && !script->location.empty()) res.set_header("Location", script->location);
  res.set_content(answer.body, answer.content_type.c_str());
}

// Shuts the request's TCP connection down so that no reply reaches the client.
void FakeCloud::drop_connection(const httplib::Request& req) { korvex::test::drop_connection(port_, req.remote_port); }

FakeCloud::Answer FakeCloud::usual_answer(const RecordedRequest& request) {
  Answer bad;
  bad.content_type = "text/plain";
  const std::string prefix = kApiPrefix;
  auto it = endpoints().find(request.endpoint());
  if (it == endpoints().end() ||
      request.path != prefix + it->second.service + "/rest/" + request.endpoint()) {
    bad.status = 404;
    bad.body = "Endpoint not found.";
    return bad;
  }
  if (request.method != it->second.method) {
    bad.status = 405;
    bad.body = "Method not allowed.";
    return bad;
  }
  if (!request.param(it->second.first_param)) {
    bad.status = 400;
    bad.body = std::string("Missing query parameter ") + it->second.first_param + ".";
    return bad;
  }
  Json body = nullptr;
  if (!request.body.empty()) {
    if (request.content_type.rfind("application/json", 0) != 0) {
      bad.status = 415;
      bad.body = "Cannot process the message because the content type '" + request.content_type +
                 "' was not the expected type 'application/json'.";
      return bad;
    }
    bool huge = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      huge = body_limit_ && request.body.size() > *body_limit_;
    }
    try {
      // A body over the limit is only checked (no document built): a huge
      // upload's usual answer needs none of it.
      if (huge && !Json::accept(request.body)) throw std::runtime_error("not JSON");
      if (!huge) body = request.json_body();
    } catch (const std::exception&) {
      bad.status = 400;
      bad.body = "The request body is not valid JSON.";
      return bad;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_endpoint(request.endpoint(), request, body);
}

// The usual answers; called with the mutex held.
FakeCloud::Answer FakeCloud::answer_endpoint(const std::string& endpoint, const RecordedRequest& request,
                                             const Json& body) {
  auto ok = [](const Json& data) {
    Answer a;
    a.body = envelope_json(data, true, nullptr).dump();
    return a;
  };
  auto fail = [](const std::string& error) {
    Answer a;
    a.body = envelope_json(nullptr, false, error).dump();
    return a;
  };
  auto agent_by_key = [this](const std::string& key) -> Json* {
    for (auto& agent : agents_) {
      if (agent["AgentKey"] == key) return &agent;
    }
    return nullptr;
  };
  auto public_record = [](const Json& agent) {
    return Json{{"AgentId", agent["AgentId"]},         {"AgentKey", agent["AgentKey"]},
                {"AgentName", agent["AgentName"]},     {"AccountName", agent["AccountName"]},
                {"IsActive", agent["IsActive"]},       {"Profile", agent["Profile"]}};
  };
  const std::string agent_key = request.param("agentKey").value_or("");
  const Json& b = body.is_object() ? body : Json::object();

  if (endpoint == "RegisterAgent") {
    auto account = accounts_.find(request.param("secretKey").value_or(""));
    if (account == accounts_.end()) return fail("The secret key is not valid.");
    Json agent = {{"AgentId", next_id("Agent")},
                  {"AgentKey", random_hex(32)},
                  {"AgentName", request.param("agentName").value_or("")},
                  {"AccountName", account->second},
                  {"IsActive", true},
                  {"Profile", {{"WorkingDir", "/opt/korvex/app/downloads/"}}},
                  {"SecretKey", account->first},
                  {"MajorVersion", b.value("MajorVersion", Json(nullptr))},
                  {"MinorVersion", b.value("MinorVersion", Json(nullptr))},
                  {"PatchVersion", b.value("PatchVersion", Json(nullptr))}};
    agents_.push_back(agent);
    return ok(public_record(agent));
  }
  if (endpoint == "Get") {
    Json* agent = agent_by_key(agent_key);
    return agent ? ok(public_record(*agent)) : fail("The agent was not found.");
  }
  if (endpoint == "GetEx") {
    const std::string secret = request.param("secretKey").value_or("");
    if (!accounts_.count(secret)) return fail("The secret key is not valid.");
    Json* agent = agent_by_key(agent_key);
    return ok(agent && (*agent)["SecretKey"] == secret ? public_record(*agent) : Json(nullptr));
  }
  if (endpoint == "UpdateAgentSettings") {
    if (Json* agent = agent_by_key(agent_key)) (*agent)["AgentName"] = b.value("AgentName", Json(""));
    return ok(nullptr);
  }
  if (endpoint == "UpdateAgent") {
    if (Json* agent = agent_by_key(agent_key)) {
      for (const char* k : {"MajorVersion", "MinorVersion", "PatchVersion"}) (*agent)[k] = b.value(k, Json(nullptr));
    }
    return ok(nullptr);
  }
  if (endpoint == "SetIsActive") {
    if (Json* agent = agent_by_key(agent_key)) (*agent)["IsActive"] = request.param("isActive") == "True";
    return ok(nullptr);
  }
  if (endpoint == "CheckUpdateStatus2") return ok({{"MaxVersion", max_version_}, {"Reasons", ""}});
  if (endpoint == "SaveJobCredentials") {
    Json id = b.value("JobCredentialsId", Json(nullptr));
    return ok(id.is_null() ? Json(next_id("JobCredentials")) : id);
  }
  if (endpoint == "GetTokenInfo") {
    return ok({{"AccessToken", "access-token-" + request.param("destinationId").value_or("")},
               {"CreatedAt", now_stamp()},
               {"ExpiresAt", nullptr},
               {"TokenType", "Bearer"}});
  }
  if (endpoint == "BeginJob") return ok({{"BackupId", next_id("Backup")}});
  if (endpoint == "EndJob") return ok({{"StatusResult", 0}, {"ExceptionMessage", ""}});
  if (endpoint == "TraceBackupObject") return ok(next_id("BackupObject"));
  if (endpoint == "TraceBackupObjectResult") return ok(next_id("BackupObjectResult"));
  if (endpoint == "TraceBackupLog") return ok(next_id("BackupLog"));
  if (endpoint == "AppendLogRecords") {
    Json responses = Json::array();
    for (const auto& record : b.value("BackupLogRecords", Json::array())) {
      responses.push_back(
          {{"BackupLogKey", record.value("BackupLogKey", Json(""))}, {"BackupLogId", next_id("BackupLog")}});
    }
    return ok({{"BackupLogResponses", responses}});
  }
  if (endpoint == "UploadJobBackupX") {
    pugi::xml_document doc;
    const std::string xml = b.value("backupRecord", std::string());
    if (!doc.load_string(xml.c_str(), pugi::parse_default) || !doc.document_element().attribute("BackupKey")) {
      return fail("The backup record is not a valid document.");
    }
    pugi::xml_node root = doc.document_element();
    std::string reply = "<BackupResponse BackupId=\"" + std::to_string(next_id("Backup")) + "\" BackupKey=\"" +
                        root.attribute("BackupKey").value() + "\">";
    struct Part {
      const char* records;
      const char* container;
      const char* id;
      const char* key;
      const char* kind;
    };
    for (const Part& part : {Part{"BackupObjectResultRecords", "BackupObjectResultResponses", "BackupObjectResultId",
                                  "BackupObjectResultKey", "BackupObjectResult"},
                             Part{"BackupObjectRecords", "BackupObjectResponses", "BackupObjectId",
                                  "BackupObjectKey", "BackupObject"},
                             Part{"BackupLogRecords", "BackupLogResponses", "BackupLogId", "BackupLogKey",
                                  "BackupLog"}}) {
      reply += std::string("<") + part.container + ">";
      for (pugi::xml_node record : root.child(part.records).children()) {
        reply += std::string("<Record ") + part.id + "=\"" + std::to_string(next_id(part.kind)) + "\" " +
                 part.key + "=\"" + record.attribute(part.key).value() + "\"/>";
      }
      reply += std::string("</") + part.container + ">";
    }
    reply += "</BackupResponse>";
    return ok(reply);
  }
  if (endpoint == "Check2") {
    return ok({{"HasMessages", !messages_.empty()},
               {"RequestParameters", request_parameters_},
               {"CreatedDateUtc", now_stamp()}});
  }
  if (endpoint == "GetSimple") {
    Json list = Json::array();
    for (auto& m : messages_) list.push_back(m);
    if (!redeliver_) messages_.clear();
    return ok({{"Messages", list}});
  }
  if (endpoint == "SendMessage") {
    // An answered message is delivered no more.
    const Json id = b.value("MessageId", Json(nullptr));
    std::erase_if(messages_, [&](const Json& m) { return m.value("MessageId", Json(nullptr)) == id; });
    return ok(nullptr);
  }
  if (endpoint == "GetBackupsForRestoreEx" || endpoint == "GetBackupsForCleanup") return ok(Json::array());
  if (endpoint == "BeginRestore") return ok({{"RestoreId", next_id("Restore")}});
  if (endpoint == "BeginDownload") return ok({{"DownloadId", next_id("Download")}});
  // UpdateAgentConnection, DeleteJobCredentials, the JobTrace readers, ConfirmCheck,
  // the Sender calls, UploadLogChunk, the restore and download traces.
  return ok(nullptr);
}

// ---- FakeCloud: control interface -------------------------------------------------

void FakeCloud::handle_control(const httplib::Request& req, httplib::Response& res) {
  auto reply_json = [&res](const Json& j) { res.set_content(j.dump(), "application/json"); };
  try {
    const Json body = req.body.empty() ? Json(nullptr) : Json::parse(req.body);
    const std::string& path = req.path;
    if (path == "/_control/health") {
      reply_json({{"ok", true}});
    } else if (path == "/_control/requests" && req.method == "GET") {
      Json list = Json::array();
      for (auto& r : requests()) list.push_back(r.to_json());
      reply_json(list);
    } else if (path == "/_control/requests" && req.method == "DELETE") {
      clear_requests();
      reply_json({{"ok", true}});
    } else if (path == "/_control/reset" && req.method == "POST") {
      reset();
      reply_json({{"ok", true}});
    } else if (path == "/_control/script" && req.method == "POST") {
      Reply reply = Reply::from_json(body.at("reply"));
      if (body.value("always", false)) {
        script_always(body.at("endpoint").get<std::string>(), reply);
      } else {
        script(body.at("endpoint").get<std::string>(), reply);
      }
      reply_json({{"ok", true}});
    } else if (path == "/_control/messages" && req.method == "POST") {
      Json added = Json::array();
      for (const auto& m : body.is_array() ? body : Json::array({body})) added.push_back(enqueue_message(m));
      reply_json(added);
    } else if (path == "/_control/redeliver" && req.method == "POST") {
      set_redeliver(body.at("on").get<bool>());
      reply_json({{"ok", true}});
    } else if (path == "/_control/accounts" && req.method == "POST") {
      add_account(body.at("secretKey").get<std::string>(), body.at("accountName").get<std::string>());
      reply_json({{"ok", true}});
    } else if (path == "/_control/agents" && req.method == "GET") {
      reply_json(agents());
    } else if (path == "/_control/request-parameters" && req.method == "POST") {
      set_request_parameters(body);
      reply_json({{"ok", true}});
    } else if (path == "/_control/body-limit" && req.method == "POST") {
      const Json& bytes = body.at("bytes");
      set_body_limit(bytes.is_null() ? std::nullopt : std::optional<size_t>(bytes.get<size_t>()));
      reply_json({{"ok", true}});
    } else if (path == "/_control/max-version" && req.method == "POST") {
      set_max_version(body.at("MajorVersion").get<int>(), body.at("MinorVersion").get<int>(),
                      body.at("PatchVersion").get<int>());
      reply_json({{"ok", true}});
    } else {
      res.status = 404;
      reply_json({{"error", "no such control endpoint"}});
    }
  } catch (const std::exception& e) {
    res.status = 400;
    reply_json({{"error", e.what()}});
  }
}

}  // namespace korvex::test
