#include "destinations/yadisk_sink/yandex_disk_destination.h"

#include "destinations/cloud_storage.h"
#include "helper/codes.h"
#include "helper/files.h"
#include "helper/paths.h"

namespace korvex {

namespace {

constexpr const char* kDefaultRoot = "https://cloud-api.yandex.net/v1";
constexpr const char* kAccept = "Accept: application/json";
constexpr const char* kName = "Yandex Disk";
// Metadata, listing and link calls are short; content moves under the low-speed limit.
constexpr std::chrono::seconds kCallLimit{120};
// Listing pages one listing may take (two million names at kPageSize).
constexpr int kMaxPages = 10000;

[[noreturn]] void fail(const std::string& text) { throw Error(std::string(kName) + " error. " + text); }

std::string api_root() {
  const Endpoint root = drive_api_root("YandexDiskApiRoot", kDefaultRoot);
  return root.root() + root.path + "/";
}

// The folder of DestinationPath as a disk path, each segment checked.
std::string folder_of(const DestinationParams& params) {
  const std::string path =
      params.is_object() && params.contains("DestinationPath")
          ? strip_slashes(get_correct_path_unwrapped(params["DestinationPath"]))
          : std::string();
  for (size_t start = 0; !path.empty() && start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    try {
      check_bare_name(std::string_view(path).substr(start, slash - start));
    } catch (const Error& e) {
      const std::string text = e.what();
      throw Error(text.substr(0, text.rfind(" is not")) + " is not a folder name");
    }
    start = slash + 1;
  }
  return "disk:/" + path;
}

std::optional<std::string> token_of(const DestinationParams& params) {
  const Map& token = setting_of(params, "AccessToken");
  if (token.is_null()) return std::nullopt;
  return text_of(token, "AccessToken");
}

// The reply's JSON object, or none.
std::optional<Map> json_object(const TransferResult& reply) {
  try {
    Map body = parse_json(reply.body, "the reply");
    if (body.is_object()) return body;
  } catch (const Error&) {
  }
  return std::nullopt;
}

// The service's error of a refused reply: its "message", else its
// "description", else the status.
std::string message_of(const TransferResult& reply) {
  if (const std::optional<Map> body = json_object(reply)) {
    for (const char* key : {"message", "description"}) {
      if (body->contains(key) && (*body)[key].is_string() && !(*body)[key].get<std::string>().empty()) {
        return (*body)[key].get<std::string>();
      }
    }
  }
  return "the service answered " + std::to_string(reply.status);
}

// The service's error code ("DiskNotFoundError"), or "".
std::string error_code(const TransferResult& reply) {
  const std::optional<Map> body = json_object(reply);
  if (body && body->contains("error") && (*body)["error"].is_string()) return (*body)["error"].get<std::string>();
  return "";
}

Map object_of(const TransferResult& reply, const std::string& what) {
  std::optional<Map> body = json_object(reply);
  if (!body) fail("The " + what + " reply (status " + std::to_string(reply.status) + ") is not a JSON object");
  return *body;
}

}  // namespace

YandexDiskDestination::YandexDiskDestination(const DestinationParams& params, DriveRetryRules rules)
    : params(params),
      url(api_root()),
      folder_path(folder_of(params)),
      token_(token_of(params)),
      root_(parse_endpoint("YandexDiskApiRoot", url)),
      session_(std::nullopt, {}, [&] {
        DriveRetryRules quiet = rules;
        quiet.log = false;
        return quiet;
      }()),
      rules_(std::move(rules)) {}

TransferRequest YandexDiskDestination::request(const std::string& method, const std::string& address) const {
  TransferRequest r;
  r.method = method;
  r.url = address;
  r.protocols = root_.scheme;
  r.ca_file = installation_setting("StorageCaFile").value_or("");
  r.time_limit = kCallLimit;
  r.headers = {kAccept};
  return r;
}

TransferResult YandexDiskDestination::send(const std::function<TransferRequest()>& make) {
  try {
    return session_.send(make, false);
  } catch (const TransferError& e) {
    fail(e.what());
  }
}

TransferResult YandexDiskDestination::call(const std::string& method, const std::string& address) {
  if (!token_) fail("The destination's settings hold no access token");
  TransferResult reply = send([&] {
    TransferRequest r = request(method, address);
    r.headers.push_back("Authorization: OAuth " + *token_);
    return r;
  });
  // The token came with the settings: there is none to renew it with.
  if (reply.status == 401) fail("The access token was refused: " + message_of(reply));
  return reply;
}

std::string YandexDiskDestination::resource_address(const std::string& what, const std::string& path,
                                                    const std::string& query) const {
  return url + "disk/resources" + (what.empty() ? "" : "/" + what) + "?path=" + percent_encode(path) + query;
}

std::string YandexDiskDestination::file_path(const std::string& file_name) const {
  return folder_path + (folder_path.back() == '/' ? "" : "/") + file_name;
}

void YandexDiskDestination::fail_with_reply(const TransferResult& reply, const std::string& lead) const {
  fail(lead + message_of(reply));
}

std::string YandexDiskDestination::link_of(const TransferResult& reply, const std::string& what) const {
  const Map body = object_of(reply, what);
  if (!body.contains("href") || !body["href"].is_string()) fail("The " + what + " reply holds no 'href'");
  const std::string href = body["href"].get<std::string>();
  if (href.rfind(root_.scheme + "://", 0) != 0) fail("The " + what + " reply names an address of another kind");
  return href;
}

void YandexDiskDestination::create_folder() {
  const std::string path = folder_path.substr(std::string("disk:/").size());
  if (path.empty()) return;
  for (size_t slash = 0; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    const std::string level = "disk:/" + path.substr(0, slash);
    const TransferResult reply = call("PUT", resource_address("", level));
    if (reply.status == 201 || error_code(reply) == "DiskPathPointsToExistentDirectoryError") continue;
    fail_with_reply(reply, "Could not create the folder '" + level + "': ");
  }
}

void YandexDiskDestination::wait_for_operation(const std::string& href, const std::string& what) {
  // The token goes to the API root only.
  if (href.rfind(url, 0) != 0) fail("The " + what + " operation is not on the API root");
  for (int poll = 0; poll < kOperationPolls; ++poll) {
    rules_.wait(kOperationPause);
    const TransferResult reply = call("GET", href);
    if (!is_correct_response(reply.status)) fail_with_reply(reply);
    const Map body = object_of(reply, "operation's");
    const std::string status = body.contains("status") && body["status"].is_string() ? body["status"].get<std::string>() : "";
    if (status == "success") return;
    if (status == "failed") fail("The " + what + " failed at the service");
    if (status != "in-progress") fail("The " + what + " operation has an unknown status '" + status + "'");
  }
  fail("The " + what + " did not finish within " +
       std::to_string(kOperationPolls * kOperationPause.count()) + " s");
}

void YandexDiskDestination::send_backup_to_destination(const std::string& path_to_backup,
                                                       const std::string& backup_name) {
  check_bare_name(backup_name);
  const LocalFile file = open_local_file(path_to_backup + backup_name);
  const std::string link_address = resource_address("upload", file_path(backup_name), "&overwrite=true");
  TransferResult link = call("GET", link_address);
  if (link.status == 409 && error_code(link) == "DiskPathDoesntExistsError") {
    create_folder();
    link = call("GET", link_address);
  }
  const auto refuse = [&](const TransferResult& reply) {
    if (reply.status == 507) fail_with_reply(reply, "Not enough free space for '" + backup_name + "': ");
    fail_with_reply(reply);
  };
  if (link.status != 200) refuse(link);
  const std::string href = link_of(link, "upload link's");
  const Map link_body = object_of(link, "upload link's");
  const TransferResult reply = send([&] {
    TransferRequest r = request("PUT", href);
    r.time_limit.reset();
    r.headers.push_back("Expect:");
    r.body = TransferBody::from_descriptor(file.fd.get(), 0, file.size);
    return r;
  });
  if (reply.status == 201) return;
  if (reply.status != 202) refuse(reply);
  // Accepted, still being moved onto the disk: the operation tells when it is there.
  if (link_body.contains("operation_id") && link_body["operation_id"].is_string()) {
    wait_for_operation(url + "disk/operations/" + percent_encode(link_body["operation_id"].get<std::string>()),
                       "upload");
  }
}

std::optional<Map> YandexDiskDestination::file_metadata(const std::string& file_name) {
  check_bare_name(file_name);
  const TransferResult reply = call("GET", resource_address("", file_path(file_name)));
  if (reply.status == 404) return std::nullopt;
  if (!is_correct_response(reply.status)) fail_with_reply(reply);
  Map body = object_of(reply, "metadata");
  if (!body.contains("type") || body["type"] != "file" || !body.contains("name") || body["name"] != file_name) {
    return std::nullopt;
  }
  return body;
}

long long YandexDiskDestination::get_uploaded_file_size(const std::string& file_name) {
  const std::optional<Map> metadata = file_metadata(file_name);
  // Reading 0 here would pass an empty file that was never stored.
  if (!metadata) throw Error("a file " + file_name + " was not found");
  const Map& size = setting_of(*metadata, "size");
  if (!size.is_number_integer() || size.get<long long>() < 0) {
    throw Error("the size " + size.dump() + " of '" + file_name + "' is not a number");
  }
  return size.get<long long>();
}

bool YandexDiskDestination::is_file_exist(const std::string& file_name) {
  return file_metadata(file_name).has_value();
}

std::vector<std::string> YandexDiskDestination::get_file_names_placed_at_destination() {
  std::vector<std::string> names;
  long long offset = 0;
  for (int page = 0;; ++page) {
    if (page >= kMaxPages) fail("The listing has more than " + std::to_string(kMaxPages) + " pages");
    const TransferResult reply = call(
        "GET", resource_address("", folder_path,
                                "&limit=" + std::to_string(kPageSize) + "&offset=" + std::to_string(offset)));
    // The folder is not there: it holds nothing.
    if (page == 0 && reply.status == 404) return names;
    if (!is_correct_response(reply.status)) fail_with_reply(reply);
    const Map body = object_of(reply, "listing's");
    if (body.contains("type") && body["type"] != "dir") fail("'" + folder_path + "' is not a folder");
    const Map& embedded = setting_of(body, "_embedded");
    const Map& items = setting_of(embedded, "items");
    if (!items.is_array()) throw Error("'items'");
    for (const Map& item : items) {
      if (!item.is_object() || item.value("type", "") != "file" || !item.contains("name") || !item["name"].is_string()) {
        continue;
      }
      const std::string name = item["name"].get<std::string>();
      try {
        check_bare_name(name);
      } catch (const Error&) {
        continue;
      }
      names.push_back(name);
    }
    offset += static_cast<long long>(items.size());
    const bool has_total = embedded.contains("total") && embedded["total"].is_number_integer();
    if (items.empty() || (has_total && offset >= embedded["total"].get<long long>()) ||
        (!has_total && items.size() < static_cast<size_t>(kPageSize))) {
      return names;
    }
  }
}

void YandexDiskDestination::delete_file(const std::string& file_name) {
  check_bare_name(file_name);
  const TransferResult reply = call("DELETE", resource_address("", file_path(file_name), "&permanently=true"));
  if (reply.status == 204) return;
  if (reply.status != 202) fail_with_reply(reply);
  wait_for_operation(link_of(reply, "deletion's"), "deletion");
}

void YandexDiskDestination::download_file(const std::string& file_name, const std::string& path_to) {
  const std::optional<Map> metadata = file_metadata(file_name);
  if (!metadata) fail("There is no file '" + file_name + "' in the destination folder");
  std::optional<std::int64_t> size;
  if (metadata->contains("size") && (*metadata)["size"].is_number_integer()) {
    size = (*metadata)["size"].get<std::int64_t>();
  }
  const TransferResult link = call("GET", resource_address("download", file_path(file_name)));
  if (link.status != 200) fail_with_reply(link);
  const std::string href = link_of(link, "download link's");
  FileDownload download;
  try {
    download = session_.download(
        [&] {
          TransferRequest r = request("GET", href);
          r.time_limit.reset();
          r.follow_one_redirect = true;
          return r;
        },
        false, path_to, file_name, size);
  } catch (const TransferError& e) {
    fail(std::string("The download failed: ") + e.what());
  }
  if (!download.stored) {
    fail("The download was refused: the service answered " + std::to_string(download.result.status));
  }
}

void YandexDiskDestination::test_destination(const std::string& working_dir) {
  connect();
  const std::string name = create_test_file(working_dir);
  send_backup_to_destination(working_dir, name);
  if (is_file_exist(name) && get_uploaded_file_size(name) > 0) {
    delete_file(name);
    remove_file_or_dir({working_dir + name});
    return;
  }
  throw Error("Could not find downloaded test file");
}

}  // namespace korvex
