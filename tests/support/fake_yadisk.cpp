#include "support/fake_yadisk.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <httplib.h>

namespace korvex::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr int kDefaultLimit = 20;

// The usual error code and text of a status.
std::pair<const char*, const char*> usual_error(int status) {
  switch (status) {
    case 400: return {"FieldValidationError", "Error validating field \"path\"."};
    case 401: return {"UnauthorizedError", "Unauthorized"};
    case 403: return {"ForbiddenError", "Forbidden"};
    case 404: return {"DiskNotFoundError", "Resource not found."};
    case 409: return {"DiskResourceAlreadyExistsError", "Resource already exists."};
    case 413: return {"PayloadTooLargeError", "File too large."};
    case 423: return {"DiskResourceLockedError", "Resource is locked."};
    case 429: return {"TooManyRequestsError", "Too Many Requests"};
    case 503: return {"ServiceUnavailableError", "Service is unavailable. Try again later."};
    case 507: return {"InsufficientStorageError", "Not enough free space on the disk."};
    default: return {"InternalServerError", "Internal server error."};
  }
}

long long number_param(const httplib::Request& req, const char* name, long long fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stoll(req.get_param_value(name));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

FakeYandexDisk::FakeYandexDisk() { start(); }

void FakeYandexDisk::provider_reset() {
  targets_.clear();
  operations_.clear();
  quota_ = -1;
  async_uploads_ = false;
  async_deletes_ = false;
  polls_before_done_ = 1;
}

std::optional<Json> FakeYandexDisk::provider_control(const std::string& method, const std::string& path,
                                                     const Json& body) {
  if (path != "disk" || method != "POST" || !body.is_object()) return std::nullopt;
  quota_ = body.value("quotaBytes", quota_);
  async_uploads_ = body.value("asyncUploads", async_uploads_);
  async_deletes_ = body.value("asyncDeletes", async_deletes_);
  polls_before_done_ = body.value("pollsBeforeDone", polls_before_done_);
  return Json{{"ok", true}};
}

std::string FakeYandexDisk::error_body(int status, const std::string& reason, const std::string& message) const {
  const auto [code, text] = usual_error(status);
  const std::string shown = message.empty() ? text : message;
  return Json{{"message", shown}, {"description", shown}, {"error", reason.empty() ? code : reason}}.dump();
}

std::string FakeYandexDisk::path_of(const DriveItem& item) const {
  std::string path;
  const DriveItem* at = &item;
  while (at && at->id != root_id()) {
    path = "/" + at->name + path;
    at = const_cast<FakeYandexDisk*>(this)->find(at->parent);
  }
  return "disk:" + (path.empty() ? "/" : path);
}

Json FakeYandexDisk::item_json(const DriveItem& item) const {
  Json j = {{"name", item.id == root_id() ? "disk" : item.name},
            {"path", path_of(item)},
            {"type", item.folder ? "dir" : "file"},
            {"created", iso_time(item.created_ms, "+00:00")},
            {"modified", iso_time(item.modified_ms, "+00:00")},
            {"resource_id", "4100200300:" + item.id}};
  if (!item.folder) {
    j["size"] = item.size;
    j["mime_type"] = "application/octet-stream";
  }
  return j;
}

Json FakeYandexDisk::link(const std::string& href, const std::string& method) const {
  return {{"href", href}, {"method", method}, {"templated", false}};
}

void FakeYandexDisk::routes() {
  serve(Listener::Api, "GET", "/v1/disk/resources", Auth::Bearer, [this](Call& c) { metadata(c); });
  serve(Listener::Api, "PUT", "/v1/disk/resources", Auth::Bearer, [this](Call& c) { create_folder(c); });
  serve(Listener::Api, "DELETE", "/v1/disk/resources", Auth::Bearer, [this](Call& c) { remove_resource(c); });
  serve(Listener::Api, "GET", "/v1/disk/resources/upload", Auth::Bearer, [this](Call& c) { upload_link(c); });
  serve(Listener::Api, "GET", "/v1/disk/resources/download", Auth::Bearer, [this](Call& c) { download_link(c); });
  serve(Listener::Api, "GET", "/v1/disk/operations/([A-Za-z0-9]+)", Auth::Bearer, [this](Call& c) { operation(c); });
  // The uploader and the downloader take no token: their addresses are signed.
  serve(Listener::Content, "PUT", "/upload-target/([A-Za-z0-9]+)", Auth::None, [this](Call& c) { upload(c); });
  serve(Listener::Content, "GET", "/disk/([A-Za-z0-9]+)", Auth::None, [this](Call& c) { download_redirect(c); });
  serve(Listener::Content, "GET", "/get/([A-Za-z0-9]+)", Auth::None, [this](Call& c) { download(c); });
}

std::optional<std::vector<std::string>> FakeYandexDisk::segments_of(Call& call) {
  if (!call.req.has_param("path")) {
    fail(call.res, 400, "FieldValidationError", "Error validating field \"path\": This field is required.");
    return std::nullopt;
  }
  std::string path = call.req.get_param_value("path");
  if (path.rfind("disk:", 0) == 0) path = path.substr(5);
  std::vector<std::string> segments;
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      fail(call.res, 400, "FieldValidationError", "Error validating field \"path\".");
      return std::nullopt;
    }
    if (!segment.empty()) segments.push_back(segment);
    start = slash + 1;
  }
  return segments;
}

DriveItem* FakeYandexDisk::child_named(const std::string& parent, const std::string& name) {
  for (DriveItem* child : children(parent)) {
    if (!child->trashed && child->name == name) return child;
  }
  return nullptr;
}

DriveItem* FakeYandexDisk::resolve(const std::vector<std::string>& segments, size_t count) {
  DriveItem* at = find(root_id());
  for (size_t i = 0; at && i < count; ++i) at = at->folder ? child_named(at->id, segments[i]) : nullptr;
  return at;
}

std::string FakeYandexDisk::start_operation(std::function<void()> done) {
  const std::string id = "op" + std::to_string(next_id_++);
  operations_[id] = Operation{polls_before_done_, "in-progress", std::move(done)};
  return id;
}

long long FakeYandexDisk::used_bytes() {
  long long used = 0;
  for (DriveItem* item : all_items()) {
    if (!item->folder) used += item->size;
  }
  return used;
}

void FakeYandexDisk::metadata(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto segments = segments_of(call);
  if (!segments) return;
  DriveItem* item = resolve(*segments, segments->size());
  if (!item) return fail(call.res, 404, "");
  Json j = item_json(*item);
  if (item->folder) {
    long long limit = number_param(call.req, "limit", kDefaultLimit);
    const long long offset = number_param(call.req, "offset", 0);
    if (limit < 0 || offset < 0) return fail(call.res, 400, "FieldValidationError", "Error validating field \"limit\".");
    if (page_size_ > 0) limit = std::min<long long>(limit, page_size_);
    std::vector<DriveItem*> listed;
    for (DriveItem* child : children(item->id)) {
      if (!child->trashed) listed.push_back(child);
    }
    std::sort(listed.begin(), listed.end(), [](DriveItem* a, DriveItem* b) { return a->name < b->name; });
    Json items = Json::array();
    for (long long i = offset; i < static_cast<long long>(listed.size()) && i < offset + limit; ++i) {
      items.push_back(item_json(*listed[static_cast<size_t>(i)]));
    }
    j["_embedded"] = {{"sort", ""},   {"items", items},   {"limit", limit},
                      {"offset", offset}, {"path", j["path"]}, {"total", listed.size()}};
  }
  call.res.set_content(j.dump(), kJsonType);
}

void FakeYandexDisk::create_folder(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto segments = segments_of(call);
  if (!segments) return;
  const std::string shown = "disk:/" + [&] {
    std::string p;
    for (const std::string& s : *segments) p += (p.empty() ? "" : "/") + s;
    return p;
  }();
  DriveItem* parent = segments->empty() ? nullptr : resolve(*segments, segments->size() - 1);
  if (segments->empty() || (parent && child_named(parent->id, segments->back()) &&
                            child_named(parent->id, segments->back())->folder)) {
    return fail(call.res, 409, "DiskPathPointsToExistentDirectoryError",
                "Specified path \"" + shown + "\" points to existent directory.");
  }
  if (!parent || !parent->folder) {
    return fail(call.res, 409, "DiskPathDoesntExistsError", "Specified path \"" + shown + "\" doesn't exists.");
  }
  if (child_named(parent->id, segments->back())) {
    return fail(call.res, 409, "DiskResourceAlreadyExistsError", "Resource \"" + shown + "\" already exists.");
  }
  DriveItem folder;
  folder.id = new_id();
  folder.name = segments->back();
  folder.parent = parent->id;
  folder.folder = true;
  add(folder);
  call.res.status = 201;
  call.res.set_content(link(api_root() + "/disk/resources?path=" + httplib::detail::encode_query_param(shown), "GET").dump(),
                       kJsonType);
}

void FakeYandexDisk::upload_link(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto segments = segments_of(call);
  if (!segments) return;
  if (segments->empty()) return fail(call.res, 400, "");
  DriveItem* parent = resolve(*segments, segments->size() - 1);
  if (!parent || !parent->folder) {
    return fail(call.res, 409, "DiskPathDoesntExistsError", "Specified path doesn't exists.");
  }
  const DriveItem* existing = child_named(parent->id, segments->back());
  if (existing && (existing->folder || call.req.get_param_value("overwrite") != "true")) {
    return fail(call.res, 409, "DiskResourceAlreadyExistsError", "Resource already exists.");
  }
  const std::string target = "t" + std::to_string(next_id_++);
  targets_[target] = UploadTarget{parent->id, segments->back(), false, session_epoch_};
  Json j = {{"operation_id", "op" + target}};
  j.update(link(content_root() + "/upload-target/" + target, "PUT"));
  call.res.set_content(j.dump(), kJsonType);
}

void FakeYandexDisk::upload(Call& call) {
  if (call.dropped) return;  // nothing of a broken upload is kept
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string id = call.req.matches[1];
  auto target = targets_.find(id);
  if (target == targets_.end() || target->second.used || target->second.epoch != session_epoch_) {
    return fail(call.res, 404, "");
  }
  const UploadTarget where = target->second;
  DriveItem* existing = child_named(where.parent, where.name);
  const long long replaced = existing && !existing->folder ? existing->size : 0;
  if (quota_ >= 0 && used_bytes() - replaced + call.body_size > quota_) return fail(call.res, 507, "");
  if (size_cap_ >= 0 && call.body_size > size_cap_) return fail(call.res, 413, "");
  target->second.used = true;
  // The body's file goes when the route ends: keep it for the store.
  const std::string file = scratch_file();
  if (!call.body_file.empty()) fs::rename(call.body_file, file);
  auto store = [this, where, file] {
    DriveItem* item = child_named(where.parent, where.name);
    if (!item) {
      DriveItem fresh;
      fresh.id = new_id();
      fresh.name = where.name;
      fresh.parent = where.parent;
      item = &add(fresh);
    }
    put_content(*item, fs::exists(file) ? file : "");
  };
  if (async_uploads_) {
    operations_["op" + id] = Operation{polls_before_done_, "in-progress", store};
    call.res.status = 202;
    return;
  }
  store();
  call.res.status = 201;
}

void FakeYandexDisk::download_link(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto segments = segments_of(call);
  if (!segments) return;
  const DriveItem* item = resolve(*segments, segments->size());
  if (!item) return fail(call.res, 404, "");
  call.res.set_content(link(content_root() + "/disk/" + item->id + "?disposition=attachment&hash=fake", "GET").dump(),
                       kJsonType);
}

void FakeYandexDisk::download_redirect(Call& call) {
  call.res.status = 302;
  call.res.set_header("Location", content_root() + "/get/" + std::string(call.req.matches[1]) + "?sig=fake");
}

void FakeYandexDisk::download(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const DriveItem* item = find(call.req.matches[1]);
  if (!item || item->folder || item->trashed) return fail(call.res, 404, "");
  send_content(call.req, call.res, *item);
}

void FakeYandexDisk::remove_resource(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto segments = segments_of(call);
  if (!segments) return;
  DriveItem* item = resolve(*segments, segments->size());
  if (!item) return fail(call.res, 404, "");
  if (item == find(root_id())) return fail(call.res, 403, "");
  const std::string id = item->id;
  const bool permanently = call.req.get_param_value("permanently") == "true";
  auto removal = [this, id, permanently] {
    if (!find(id)) return;
    if (permanently) {
      remove(id);
    } else {
      find(id)->trashed = true;
    }
  };
  if (async_deletes_) {
    const std::string operation = start_operation(removal);
    call.res.status = 202;
    call.res.set_content(link(api_root() + "/disk/operations/" + operation, "GET").dump(), kJsonType);
    return;
  }
  removal();
  call.res.status = 204;
}

void FakeYandexDisk::operation(Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = operations_.find(call.req.matches[1]);
  if (it == operations_.end()) return fail(call.res, 404, "");
  Operation& op = it->second;
  if (op.polls_left > 0) {
    --op.polls_left;
  } else if (op.status == "in-progress") {
    op.done();
    op.status = "success";
  }
  call.res.set_content(Json{{"status", op.status}}.dump(), kJsonType);
}

}  // namespace korvex::test
