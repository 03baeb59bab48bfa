#include "support/fake_gdrive.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>

#include <httplib.h>

namespace korvex::test {

namespace fs = std::filesystem;

namespace {

// A failed request: status, reason and message of the error body.
struct ApiError {
  int status;
  std::string reason;
  std::string message;
};

// A parameter (the query among them) the API does not accept.
ApiError invalid() { return {400, "invalid", "Invalid Value"}; }

// ---- the search query ----------------------------------------------------------

// One parsed query: a test on an item, given the root's id.
using Predicate = std::function<bool(const DriveItem&, const std::string& root)>;

class QueryParser {
 public:
  QueryParser(const std::string& text, int version) : text_(text), version_(version) {}

  Predicate parse() {
    Predicate p = expression();
    skip_blanks();
    if (pos_ != text_.size()) throw invalid();
    return p;
  }

 private:
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
  }
  // A word, an operator or a quoted string; "" at the end.
  std::string peek_word() {
    skip_blanks();
    size_t end = pos_;
    if (end < text_.size() && (text_[end] == '(' || text_[end] == ')' || text_[end] == '=')) return text_.substr(end, 1);
    if (text_.compare(end, 2, "!=") == 0) return "!=";
    while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) ++end;
    return text_.substr(pos_, end - pos_);
  }
  std::string word() {
    std::string w = peek_word();
    pos_ += w.size();
    return w;
  }
  std::string quoted() {
    skip_blanks();
    if (pos_ >= text_.size() || text_[pos_] != '\'') throw invalid();
    std::string out;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '\\') {
        if (pos_ + 1 >= text_.size() || (text_[pos_ + 1] != '\'' && text_[pos_ + 1] != '\\')) throw invalid();
        out += text_[++pos_];
      } else if (c == '\'') {
        ++pos_;
        return out;
      } else {
        out += c;
      }
    }
    throw invalid();
  }
  bool boolean() {
    const std::string w = word();
    if (w == "true") return true;
    if (w == "false") return false;
    throw invalid();
  }

  Predicate expression() {
    Predicate left = term();
    while (peek_word() == "and") {
      word();
      Predicate right = term();
      left = [left, right](const DriveItem& i, const std::string& r) { return left(i, r) && right(i, r); };
    }
    return left;
  }

  Predicate term() {
    skip_blanks();
    if (peek_word() == "(") {
      word();
      Predicate inner = expression();
      if (word() != ")") throw invalid();
      return inner;
    }
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      const std::string id = quoted();
      if (word() != "in" || word() != "parents") throw invalid();
      return [id](const DriveItem& i, const std::string& root) { return i.parent == (id == "root" ? root : id); };
    }
    const std::string field = word();
    const std::string op = word();
    const bool negate = op == "!=";
    if (field == (version_ == 3 ? "name" : "title")) {
      const std::string value = quoted();
      if (op == "contains") {
        return [value](const DriveItem& i, const std::string&) { return i.name.find(value) != std::string::npos; };
      }
      if (op != "=" && op != "!=") throw invalid();
      return [value, negate](const DriveItem& i, const std::string&) { return (i.name == value) != negate; };
    }
    if (field == "mimeType" && (op == "=" || op == "!=")) {
      const std::string value = quoted();
      return [value, negate](const DriveItem& i, const std::string&) { return (i.mime_type == value) != negate; };
    }
    if (field == "trashed" && (op == "=" || op == "!=")) {
      const bool value = boolean();
      return [value, negate](const DriveItem& i, const std::string&) { return (i.trashed == value) != negate; };
    }
    throw invalid();
  }

  const std::string& text_;
  int version_;
  size_t pos_ = 0;
};

// ---- multipart bodies ----------------------------------------------------------

struct Part {
  std::string content_type;
  std::string content;
};

std::string header_param(const std::string& header, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(header, m, std::regex(name + "=\"?([^\";]+)\"?"))) return "";
  return m[1];
}

std::vector<Part> multipart_parts(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) break;
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    Part part;
    std::smatch m;
    const std::string head = body.substr(at, head_end - at);
    if (std::regex_search(head, m, std::regex("[Cc]ontent-[Tt]ype: *([^\r\n]*)"))) part.content_type = m[1];
    part.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    at = body.find(delimiter, next);
  }
  return parts;
}

const char* status_name(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    default: return "";
  }
}

std::string rfc3339(long long ms) {
  const std::time_t seconds = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
  return out;
}

// The fields a "fields" parameter names at one level ("id,name" or the inside
// of "files(...)"); empty for none.
std::vector<std::string> field_list(const std::string& fields, const std::string& container = "") {
  std::string inner = fields;
  if (!container.empty()) {
    const size_t at = fields.find(container + "(");
    if (at == std::string::npos) return {};
    const size_t end = fields.find(')', at);
    inner = fields.substr(at + container.size() + 1, end - at - container.size() - 1);
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= inner.size()) {
    size_t comma = inner.find(',', start);
    if (comma == std::string::npos) comma = inner.size();
    std::string f = inner.substr(start, comma - start);
    f.erase(0, f.find_first_not_of(' '));
    f.erase(f.find_last_not_of(' ') + 1);
    if (!f.empty() && f.find('(') == std::string::npos) out.push_back(f);
    start = comma + 1;
  }
  return out;
}

Json selected(const Json& full, const std::vector<std::string>& fields) {
  if (fields.empty()) {
    return {{"kind", full["kind"]}, {"id", full["id"]}, {"name", full["name"]}, {"mimeType", full["mimeType"]}};
  }
  Json out = Json::object();
  for (const std::string& f : fields) {
    if (full.contains(f)) out[f] = full[f];
  }
  return out;
}

}  // namespace

FakeGoogleDrive::FakeGoogleDrive() { start(); }

void FakeGoogleDrive::provider_reset() { sessions_.clear(); }

std::string FakeGoogleDrive::error_body(int status, const std::string& reason_in, const std::string& message_in) const {
  std::string reason = reason_in;
  std::string message = message_in;
  std::string domain = "global";
  auto usual = [&](const char* r, const char* m) {
    if (reason.empty()) reason = r;
    if (message.empty()) message = m;
  };
  switch (status) {
    case 400: usual("badRequest", "Bad Request"); break;
    case 401:
      usual("authError",
            "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
            "valid authentication credential.");
      break;
    case 403: usual("forbidden", "Forbidden"); break;
    case 404: usual("notFound", "Not Found"); break;
    case 413: usual("uploadTooLarge", "Request Too Large"); break;
    case 429:
      usual("rateLimitExceeded", "Rate Limit Exceeded");
      domain = "usageLimits";
      break;
    case 500: usual("internalError", "Internal Error"); break;
    case 503: usual("backendError", "The service is currently unavailable."); break;
    default: usual("unknown", "Error");
  }
  Json error = {{"code", status},
                {"message", message},
                {"errors", Json::array({{{"message", message}, {"domain", domain}, {"reason", reason}}})}};
  if (*status_name(status)) error["status"] = status_name(status);
  return Json{{"error", error}}.dump();
}

void FakeGoogleDrive::unauthorized_headers(httplib::Response& res) const {
  res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
}

Json FakeGoogleDrive::v3_json(const DriveItem& item) const {
  Json j = {{"kind", "drive#file"},
            {"id", item.id},
            {"name", item.name},
            {"mimeType", item.mime_type},
            {"parents", item.parent.empty() ? Json::array() : Json::array({item.parent})},
            {"trashed", item.trashed},
            {"createdTime", rfc3339(item.created_ms)},
            {"modifiedTime", rfc3339(item.modified_ms)},
            {"version", std::to_string(item.version)}};
  if (!item.folder) {
    j["size"] = std::to_string(item.size);
    if (!item.original_filename.empty()) j["originalFilename"] = item.original_filename;
  }
  return j;
}

Json FakeGoogleDrive::v2_json(const DriveItem& item) const {
  Json parents = Json::array();
  if (!item.parent.empty()) {
    parents.push_back({{"kind", "drive#parentReference"}, {"id", item.parent}, {"isRoot", item.parent == root_id()}});
  }
  Json j = {{"kind", "drive#file"},
            {"id", item.id},
            {"etag", "\"" + item.id + "/" + std::to_string(item.version) + "\""},
            {"title", item.name},
            {"mimeType", item.mime_type},
            {"labels", {{"starred", false}, {"hidden", false}, {"trashed", item.trashed}, {"restricted", false}}},
            {"createdDate", rfc3339(item.created_ms)},
            {"modifiedDate", rfc3339(item.modified_ms)},
            {"parents", parents}};
  if (!item.folder) {
    if (!item.original_filename.empty()) j["originalFilename"] = item.original_filename;
    j["fileSize"] = std::to_string(item.size);
    j["quotaBytesUsed"] = std::to_string(item.size);
  }
  return j;
}

Json FakeGoogleDrive::item_json(const DriveItem& item) const { return v3_json(item); }

void FakeGoogleDrive::routes() {
  const auto api = Listener::Api;
  serve(api, "GET", "/drive/v3/files", Auth::Bearer, [this](Call& c) { list(c, 3); });
  serve(api, "GET", "/drive/v2/files", Auth::Bearer, [this](Call& c) { list(c, 2); });
  serve(api, "POST", "/drive/v3/files", Auth::Bearer, [this](Call& c) { create_folder(c); });
  serve(api, "GET", "/drive/v3/files/([^/]+)", Auth::Bearer, [this](Call& c) { get(c); });
  serve(api, "DELETE", "/drive/v(2|3)/files/([^/]+)", Auth::Bearer, [this](Call& c) { remove_item(c); });
  serve(api, "POST", "/upload/drive/v3/files", Auth::Bearer, [this](Call& c) { upload(c, ""); });
  serve(api, "PATCH", "/upload/drive/v3/files/([^/]+)", Auth::Bearer,
        [this](Call& c) { upload(c, c.req.matches[1]); });
  // The session URI is its own credential.
  serve(api, "PUT", "/upload/drive/v3/files(/[^/]+)?", Auth::None, [this](Call& c) { put_chunk(c); });
}

void FakeGoogleDrive::list(Call& call, int version) {
  const httplib::Request& req = call.req;
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    const std::string q = req.get_param_value("q");
    Predicate match = q.empty() ? Predicate([](const DriveItem&, const std::string&) { return true; })
                                : QueryParser(q, version).parse();
    const char* size_param = version == 3 ? "pageSize" : "maxResults";
    long long size = 100;
    if (req.has_param(size_param)) {
      const std::string text = req.get_param_value(size_param);
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) throw invalid();
      size = std::stoll(text);
      if (size < 1 || size > 1000) throw invalid();
    }
    if (page_size_ > 0) size = std::min<long long>(size, page_size_);
    std::vector<const DriveItem*> found;
    for (const DriveItem* item : all_items()) {
      if (match(*item, root_id())) found.push_back(item);
    }
    size_t offset = 0;
    const std::string token_prefix = "pg" + std::to_string(std::hash<std::string>()(q) % 100000) + "_";
    if (req.has_param("pageToken")) {
      const std::string token = req.get_param_value("pageToken");
      if (token.rfind(token_prefix, 0) != 0) throw invalid();
      offset = std::stoul(token.substr(token_prefix.size()));
    }
    const size_t end = std::min(found.size(), offset + static_cast<size_t>(size));
    Json list = Json::array();
    const std::vector<std::string> fields = field_list(req.get_param_value("fields"), version == 3 ? "files" : "");
    for (size_t i = offset; i < end; ++i) {
      list.push_back(version == 3 ? selected(v3_json(*found[i]), fields) : v2_json(*found[i]));
    }
    Json reply = {{"kind", "drive#fileList"}};
    if (end < found.size()) reply["nextPageToken"] = token_prefix + std::to_string(end);
    if (version == 3) {
      reply["incompleteSearch"] = false;
      reply["files"] = list;
    } else {
      reply["etag"] = "\"list\"";
      reply["items"] = list;
    }
    call.res.set_content(reply.dump(), "application/json; charset=UTF-8");
  } catch (const ApiError& e) {
    fail(call.res, e.status, e.reason, e.message);
  }
}

void FakeGoogleDrive::create_folder(Call& call) {
  Json metadata;
  try {
    metadata = Json::parse(call.body().empty() ? "{}" : call.body());
  } catch (const std::exception&) {
    fail(call.res, 400, "parseError", "Parse Error");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  DriveItem item;
  item.id = new_id();
  item.name = metadata.value("name", "Untitled");
  item.mime_type = metadata.value("mimeType", "application/octet-stream");
  item.folder = item.mime_type == kFolderType;
  item.parent = root_id();
  if (metadata.contains("parents") && !metadata["parents"].empty()) {
    const std::string parent = metadata["parents"][0].get<std::string>();
    const DriveItem* p = parent == "root" ? find(root_id()) : find(parent);
    if (!p || !p->folder) {
      fail(call.res, 404, "notFound", "File not found: " + parent + ".");
      return;
    }
    item.parent = p->id;
  }
  DriveItem& stored = add(item);
  if (!stored.folder) put_content(stored, "");
  call.res.set_content(selected(v3_json(stored), field_list(call.req.get_param_value("fields"))).dump(),
                       "application/json; charset=UTF-8");
}

void FakeGoogleDrive::get(Call& call) {
  const std::string id = call.req.matches[1];
  std::lock_guard<std::mutex> lock(mutex_);
  const DriveItem* item = id == "root" ? find(root_id()) : find(id);
  if (!item) {
    fail(call.res, 404, "notFound", "File not found: " + id + ".");
    return;
  }
  if (call.req.get_param_value("alt") == "media") {
    if (item->folder) {
      fail(call.res, 403, "fileNotDownloadable",
           "Only files with binary content can be downloaded. Use Export with Docs Editors files.");
      return;
    }
    send_content(call.req, call.res, *item);
    return;
  }
  call.res.set_content(selected(v3_json(*item), field_list(call.req.get_param_value("fields"))).dump(),
                       "application/json; charset=UTF-8");
}

void FakeGoogleDrive::remove_item(Call& call) {
  const std::string id = call.req.matches[2];
  std::lock_guard<std::mutex> lock(mutex_);
  if (!find(id) || id == root_id()) {
    fail(call.res, 404, "notFound", "File not found: " + id);
    return;
  }
  remove(id);
  call.res.status = 204;
}

void FakeGoogleDrive::upload(Call& call, const std::string& target) {
  const std::string type = call.req.get_param_value("uploadType");
  if (!target.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    const DriveItem* item = find(target);
    if (!item) {
      fail(call.res, 404, "notFound", "File not found: " + target + ".");
      return;
    }
    if (item->folder) {
      fail(call.res, 400, "badRequest", "A folder has no content to replace.");
      return;
    }
  }
  const std::string content_type = call.content_type;
  if (type == "resumable") {
    Json metadata = Json::object();
    if (call.body_size > 0) {
      try {
        metadata = Json::parse(call.body());
      } catch (const std::exception&) {
        fail(call.res, 400, "parseError", "Parse Error");
        return;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Session session;
    session.target = target;
    session.metadata = metadata;
    session.media_type = call.req.get_header_value("X-Upload-Content-Type");
    const std::string length = call.req.get_header_value("X-Upload-Content-Length");
    if (!length.empty()) session.total = std::stoll(length);
    session.file = scratch_file();
    std::ofstream(session.file, std::ios::binary);
    session.epoch = session_epoch_;
    const std::string upload_id = "ADPycd" + new_id();
    sessions_[upload_id] = session;
    call.res.status = 200;
    call.res.set_header("Location", root() + "/upload/drive/v3/files" + (target.empty() ? "" : "/" + target) +
                                        "?uploadType=resumable&upload_id=" + upload_id);
    return;
  }
  if (size_cap_ >= 0 && call.body_size > size_cap_) {
    fail(call.res, 413, "uploadTooLarge", "The request is too large for a simple upload.");
    return;
  }
  if (type == "media") {
    std::string file;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      file = scratch_file();
    }
    fs::copy_file(call.body_file.empty() ? "/dev/null" : call.body_file, file);
    finish_upload(call, target, Json::object(), content_type, file);
    return;
  }
  if (type != "multipart") {
    fail(call.res, 400, "invalid", "Invalid Value");
    return;
  }
  const bool related = content_type.rfind("multipart/related", 0) == 0;
  const bool form = content_type.rfind("multipart/form-data", 0) == 0;
  const std::string boundary = header_param(content_type, "boundary");
  const std::vector<Part> parts = (related || form) && !boundary.empty()
                                      ? multipart_parts(call.body(), boundary)
                                      : std::vector<Part>();
  if (parts.size() != 2) {
    fail(call.res, 400, "badContent", "Invalid multipart request with " + std::to_string(parts.size()) +
                                          " mime parts.");
    return;
  }
  Json metadata;
  try {
    metadata = Json::parse(parts[0].content);
  } catch (const std::exception&) {
    fail(call.res, 400, "parseError", "Parse Error");
    return;
  }
  std::string file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file = scratch_file();
  }
  std::ofstream(file, std::ios::binary) << parts[1].content;
  finish_upload(call, target, metadata, parts[1].content_type, file);
}

void FakeGoogleDrive::finish_upload(Call& call, const std::string& target, const Json& metadata,
                                    const std::string& media_type, const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!target.empty()) {
    DriveItem* item = find(target);
    if (!item) {
      fail(call.res, 404, "notFound", "File not found: " + target + ".");
      return;
    }
    if (metadata.contains("parents")) {
      fail(call.res, 403, "fieldNotWritable",
           "The parents field is not directly writable in update requests. Use the addParents and removeParents "
           "parameters instead.");
      return;
    }
    if (metadata.contains("name")) item->name = metadata["name"].get<std::string>();
    if (metadata.contains("originalFilename")) item->original_filename = metadata["originalFilename"];
    put_content(*item, file);
    call.res.set_content(selected(v3_json(*item), {}).dump(), "application/json; charset=UTF-8");
    return;
  }
  DriveItem item;
  item.id = new_id();
  item.name = metadata.value("name", "Untitled");
  item.original_filename = metadata.value("originalFilename", item.name);
  item.mime_type = metadata.value("mimeType", media_type.empty() ? "application/octet-stream" : media_type);
  item.parent = root_id();
  if (metadata.contains("parents") && !metadata["parents"].empty()) {
    const std::string parent = metadata["parents"][0].get<std::string>();
    const DriveItem* p = parent == "root" ? find(root_id()) : find(parent);
    if (!p || !p->folder) {
      std::error_code ec;
      fs::remove(file, ec);
      fail(call.res, 404, "notFound", "File not found: " + parent + ".");
      return;
    }
    item.parent = p->id;
  }
  DriveItem& stored = add(item);
  put_content(stored, file);
  stored.version = 1;
  call.res.set_content(selected(v3_json(stored), {}).dump(), "application/json; charset=UTF-8");
}

void FakeGoogleDrive::put_chunk(Call& call) {
  const std::string upload_id = call.req.get_param_value("upload_id");
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = sessions_.find(upload_id);
  if (it == sessions_.end() || it->second.epoch != session_epoch_) {
    if (it != sessions_.end()) {
      std::error_code ec;
      fs::remove(it->second.file, ec);
      sessions_.erase(it);
    }
    fail(call.res, 404, "notFound", "The upload session was not found or has expired.");
    return;
  }
  Session& session = it->second;
  const std::string range = call.req.get_header_value("Content-Range");
  std::smatch m;
  long long first = 0;
  long long last = call.body_size - 1;
  long long total = call.body_size;
  bool query = false;
  if (range.empty()) {
    total = session.total >= 0 ? session.total : call.body_size;
  } else if (std::regex_match(range, m, std::regex(R"(bytes \*/(\d+|\*))"))) {
    query = true;
    total = m[1] == "*" ? session.total : std::stoll(m[1]);
  } else if (std::regex_match(range, m, std::regex(R"(bytes (\d+)-(\d+)/(\d+|\*))"))) {
    first = std::stoll(m[1]);
    last = std::stoll(m[2]);
    total = m[3] == "*" ? -1 : std::stoll(m[3]);
  } else {
    fail(call.res, 400, "badRequest", "Invalid Content-Range header.");
    return;
  }
  if (total >= 0 && session.total >= 0 && total != session.total) {
    fail(call.res, 400, "badRequest", "The Content-Range total differs from the session's.");
    return;
  }
  if (total >= 0) session.total = total;
  auto state = [&] {
    call.res.status = 308;
    if (session.received > 0) call.res.set_header("Range", "bytes=0-" + std::to_string(session.received - 1));
  };
  if (query) {
    state();
    return;
  }
  const long long length = last - first + 1;
  if (!call.dropped && length != call.body_size) {
    fail(call.res, 400, "badRequest", "The body's length differs from its Content-Range.");
    return;
  }
  if (first > session.received) {
    fail(call.res, 400, "badRequest", "The chunk starts after the bytes received so far.");
    return;
  }
  const bool final_chunk = session.total >= 0 && last == session.total - 1;
  if (!final_chunk && length % kChunkUnit != 0 && !call.dropped) {
    fail(call.res, 400, "badRequest",
         "Invalid request. The number of bytes uploaded is required to be equal or greater than 262144, except "
         "for the final request (it's recommended to be the exact multiple of 262144). The received request "
         "contained " + std::to_string(length) + " bytes, which does not meet this requirement.");
    return;
  }
  // What arrived of this chunk beyond the bytes held; a dropped chunk keeps
  // whole 256 KiB units only.
  long long usable = call.body_size;
  if (call.dropped) usable = usable / kChunkUnit * kChunkUnit;
  const long long skip = session.received - first;
  if (usable > skip && !call.body_file.empty()) {
    std::ifstream in(call.body_file, std::ios::binary);
    in.seekg(skip);
    std::ofstream out(session.file, std::ios::binary | std::ios::app);
    std::string buffer(1 << 16, '\0');
    long long left = usable - skip;
    while (left > 0) {
      in.read(buffer.data(), std::min<long long>(left, static_cast<long long>(buffer.size())));
      if (in.gcount() <= 0) break;
      out.write(buffer.data(), in.gcount());
      left -= in.gcount();
    }
    session.received += usable - skip;
  }
  if (call.dropped) return;
  if (session.total >= 0 && session.received >= session.total) {
    const Session done = session;
    sessions_.erase(it);
    lock.unlock();
    finish_upload(call, done.target, done.metadata, done.media_type, done.file);
    return;
  }
  state();
}

}  // namespace korvex::test
