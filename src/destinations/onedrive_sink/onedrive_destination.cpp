#include "destinations/onedrive_sink/onedrive_destination.h"

#include "definitions/definitions.h"
#include "helper/codes.h"
#include "helper/files.h"
#include "helper/paths.h"

namespace korvex {

namespace {

constexpr const char* kDefaultRoot = "https://graph.microsoft.com/v1.0";
constexpr const char* kAccept = "Accept: application/json, application/xml, text/json, text/x-json, text/javascript, text/xml";
constexpr const char* kJson = "Content-Type: application/json";
constexpr const char* kCreationRefused = "Bad request was received creating folder for one drive destination";
// Listing and metadata calls are short; content moves under the low-speed limit.
constexpr std::chrono::seconds kCallLimit{120};
// Names asked for per listing page.
constexpr int kPageSize = 200;
// Broken fragments in a row, each asked about and resumed, before an upload fails.
constexpr int kFragmentTries = 3;

// Refuses a path segment Graph would read as something else: empty, "." or
// "..", or holding "/" or a control character.
void check_segment(const std::string& segment, const char* what) {
  bool bad = segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos;
  std::string shown = segment;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
      bad = true;
    }
  }
  if (bad) throw Error("'" + shown + "' is not a " + what);
}

std::vector<std::string> segments_of(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The first `count` segments joined, as they are.
std::string joined(const std::vector<std::string>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + segments[i];
  return out;
}

// The first `count` segments joined, each percent-encoded.
std::string encoded(const std::vector<std::string>& segments, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < segments.size(); ++i) out += (i ? "/" : "") + percent_encode(segments[i]);
  return out;
}

void check_file_name(const std::string& name) {
  check_bare_name(name);
  check_segment(name, "bare file name");
}

std::string folder_path_of(const DestinationParams& params) {
  return handle_exceptions_of_class_method([&] {
    const std::string path = strip_slashes(get_correct_path(setting_of(params, "DestinationPath")));
    if (!path.empty()) {
      for (const std::string& segment : segments_of(path)) check_segment(segment, "folder name");
    }
    return path;
  });
}

std::string graph_root() {
  return handle_exceptions_of_class_method([] {
    const Endpoint root = drive_api_root("OneDriveApiRoot", kDefaultRoot);
    return root.root() + root.path;
  });
}

// The first byte an upload session still expects, from its
// nextExpectedRanges ("26-" or "26-99"); nothing when it expects none.
std::optional<std::int64_t> next_expected(const Map& body) {
  const Map& ranges = setting_of(body, "nextExpectedRanges");
  if (!ranges.is_array()) throw Error("'nextExpectedRanges'");
  if (ranges.empty()) return std::nullopt;
  const std::string first = ranges[0].is_string() ? ranges[0].get<std::string>() : ranges[0].dump();
  const size_t dash = first.find('-');
  const std::string start = first.substr(0, dash);
  if (dash == std::string::npos || start.empty() || start.size() > 18 ||
      start.find_first_not_of("0123456789") != std::string::npos) {
    throw Error("the upload session expects an unreadable range: " + first);
  }
  return std::stoll(start);
}

bool finished(long status) { return status == 200 || status == 201; }

}  // namespace

OneDriveDestination::OneDriveDestination(const DestinationParams& params, TokenRefresher refresher,
                                         DriveRetryRules rules)
    : logger(set_logger()),
      params(params),
      url(graph_root()),
      destination_path(folder_path_of(params)),
      destination_name(drive_display_name(params)),
      root_(parse_endpoint("OneDriveApiRoot", url)),
      session_(drive_token(params), std::move(refresher), std::move(rules)) {}

void OneDriveDestination::info(const std::string& text) {
  if (logger) logger->info(text);
}

TransferRequest OneDriveDestination::request(const std::string& method, const std::string& address) const {
  TransferRequest r;
  r.method = method;
  r.url = address;
  r.protocols = root_.scheme;
  r.ca_file = installation_setting("StorageCaFile").value_or("");
  r.time_limit = kCallLimit;
  r.headers = {kAccept, kJson};
  return r;
}

TransferResult OneDriveDestination::send(const std::function<TransferRequest()>& make, bool authorised) {
  try {
    return session_.send(make, authorised);
  } catch (const TransferError& e) {
    throw Error(destination_name + " error. " + e.what());
  }
}

std::string OneDriveDestination::path_address(const std::string& path) const {
  const std::vector<std::string> segments = segments_of(path);
  return url + "/me/drive/root:/" + encoded(segments, segments.size());
}

std::string OneDriveDestination::file_path(const std::string& file_name) const {
  return destination_path.empty() ? file_name : destination_path + "/" + file_name;
}

Map OneDriveDestination::reply_body(const TransferResult& reply, const std::string& what) const {
  Map body;
  try {
    body = parse_json(reply.body, "the reply");
  } catch (const Error&) {
  }
  if (!body.is_object()) {
    throw Error(destination_name + " error. The " + what + " reply (status " + std::to_string(reply.status) +
                ") is not a JSON object");
  }
  return body;
}

std::string OneDriveDestination::error_message(const TransferResult& reply) const {
  try {
    const Map body = parse_json(reply.body, "the reply");
    if (body.is_object() && body.contains("error") && body["error"].is_object() &&
        body["error"].contains("message") && body["error"]["message"].is_string()) {
      return body["error"]["message"].get<std::string>();
    }
  } catch (const Error&) {
  }
  return "the service answered " + std::to_string(reply.status);
}

void OneDriveDestination::fail_with_reply(const TransferResult& reply) const {
  throw Error(destination_name + " error. " + error_message(reply));
}

void OneDriveDestination::fail_upload(long status) const {
  throw Error("Bad request result code " + std::to_string(status) +
              " was received sending backup to one drive destination");
}

std::optional<Map> OneDriveDestination::get_item(const std::string& item) {
  const std::string path = strip_slashes(item);
  if (!path.empty()) {
    for (const std::string& segment : segments_of(path)) check_segment(segment, "folder name");
  }
  const std::string address = path.empty() ? url + "/me/drive/root" : path_address(path);
  const TransferResult reply = send([&] { return request("GET", address); });
  if (reply.status == 404) return std::nullopt;
  if (!is_correct_response(reply.status)) fail_with_reply(reply);
  Map body = reply_body(reply, "item");
  text_of(setting_of(body, "id"), "id");
  return body;
}

std::string OneDriveDestination::create_folder() {
  if (const std::optional<Map> found = get_item(destination_path)) return (*found)["id"].get<std::string>();
  // The levels that exist, from the top, then the missing ones made in turn.
  const std::vector<std::string> segments = segments_of(destination_path);
  size_t existing = 0;
  while (existing + 1 < segments.size() && get_item(joined(segments, existing + 1))) ++existing;
  std::string id;
  for (size_t level = existing; level < segments.size(); ++level) {
    info("try to create a one drive folder");
    const std::string address =
        level == 0 ? url + "/me/drive/root/children"
                   : url + "/me/drive/root:/" + encoded(segments, level) + ":/children";
    const std::string record =
        Map{{"name", segments[level]}, {"folder", Map::object()}, {"@microsoft.graph.conflictBehavior", "rename"}}
            .dump();
    const TransferResult reply = send([&] {
      TransferRequest r = request("POST", address);
      r.body = TransferBody::from_text(record);
      return r;
    });
    if (!is_correct_response(reply.status)) throw Error(kCreationRefused);
    id = text_of(setting_of(reply_body(reply, "folder creation's"), "id"), "id");
  }
  return id;
}

void OneDriveDestination::send_backup_to_destination(const std::string& path_to_backup,
                                                     const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    check_file_name(backup_name);
    info("try to send a file to one drive destination");
    std::string folder = "root";
    if (!destination_path.empty()) {
      folder = create_folder();
      parent_folder_id = folder;
    }
    const LocalFile file = open_local_file(path_to_backup + backup_name);
    if (file.size > kSessionThreshold) {
      upload_in_session(file.fd.get(), file.size, folder, backup_name);
      return;
    }
    const std::string address =
        url + "/me/drive/items/" + percent_encode(folder) + ":/" + percent_encode(backup_name) + ":/content";
    const TransferResult reply = send([&] {
      TransferRequest r = request("PUT", address);
      r.time_limit.reset();
      r.headers.push_back("Expect:");
      r.body = TransferBody::from_descriptor(file.fd.get(), 0, file.size);
      return r;
    });
    if (!is_correct_response(reply.status)) fail_upload(reply.status);
  });
}

void OneDriveDestination::upload_in_session(int fd, std::int64_t size, const std::string& parent,
                                            const std::string& name) {
  const std::string create_address = url + "/me/drive/items/" + percent_encode(parent) + ":/" +
                                     percent_encode(name) + ":/createUploadSession";
  const std::string create_body = Map{{"item", {{"@microsoft.graph.conflictBehavior", "replace"}}}}.dump();
  auto open_session = [&] {
    const TransferResult reply = send([&] {
      TransferRequest r = request("POST", create_address);
      r.body = TransferBody::from_text(create_body);
      return r;
    });
    if (!is_correct_response(reply.status)) fail_upload(reply.status);
    return text_of(setting_of(reply_body(reply, "upload session's"), "uploadUrl"), "uploadUrl");
  };
  // The upload address is its own credential: no token goes there.
  auto to_session = [&](const std::string& method, const std::string& address) {
    TransferRequest r = request(method, address);
    r.headers = {kAccept};
    return r;
  };
  std::string session = open_session();
  try {
    const std::string total = std::to_string(size);
    std::int64_t offset = 0;
    bool restarted = false;
    int broken = 0;
    std::string last_failure;
    while (true) {
      std::optional<TransferResult> reply;
      const std::int64_t length = std::min(kFragmentSize, size - offset);
      try {
        reply = session_.send(
            [&] {
              TransferRequest r = to_session("PUT", session);
              r.time_limit.reset();
              r.headers.push_back("Content-Range: bytes " + std::to_string(offset) + "-" +
                                  std::to_string(offset + length - 1) + "/" + total);
              r.headers.push_back("Expect:");
              r.body = TransferBody::from_descriptor(fd, offset, length);
              return r;
            },
            false);
        last_failure = "the service answered " + std::to_string(reply->status);
      } catch (const TransferError& e) {
        last_failure = e.what();
      }
      if (reply && finished(reply->status)) return;
      if (reply && reply->status == 202) {
        const std::optional<std::int64_t> next = next_expected(reply_body(*reply, "upload fragment's"));
        if (!next || *next >= size) throw Error(destination_name + " error. The upload session lost its place");
        if (*next > offset) broken = 0;
        offset = *next;
        continue;
      }
      if (reply && reply->status == 404 && !restarted) {
        info("the one drive upload session ended, so the upload starts again");
        restarted = true;
        session = open_session();
        offset = 0;
        continue;
      }
      // 416: the fragment overlaps what the session holds; 5xx, 429 and a
      // broken connection: ask the session what it holds, then go on.
      if (reply && reply->status != 416 && reply->status < 500 && reply->status != 429) fail_upload(reply->status);
      if (++broken > kFragmentTries) throw Error(destination_name + " error. The upload failed: " + last_failure);
      info("a one drive upload fragment broke, so ask the session what it holds");
      TransferResult state;
      try {
        state = session_.send([&] { return to_session("GET", session); }, false);
      } catch (const TransferError& e) {
        last_failure = e.what();
        continue;
      }
      if (state.status == 404 && !restarted) {
        restarted = true;
        session = open_session();
        offset = 0;
        continue;
      }
      if (!is_correct_response(state.status)) {
        if (state.status < 500 && state.status != 429) fail_upload(state.status);
        last_failure = "the service answered " + std::to_string(state.status);
        continue;
      }
      const std::optional<std::int64_t> next = next_expected(reply_body(state, "upload session's"));
      if (!next || *next >= size) throw Error(destination_name + " error. The upload session lost its place");
      offset = *next;
    }
  } catch (...) {
    // Nothing of a failed upload stays at the service.
    try {
      TransferRequest r = to_session("DELETE", session);
      r.time_limit = std::chrono::seconds(15);
      perform_transfer(r);
    } catch (const std::exception&) {
    }
    throw;
  }
}

std::optional<Map> OneDriveDestination::file_item(const std::string& file_name) {
  std::optional<Map> item = get_item(file_path(file_name));
  if (item && item->contains("name") && (*item)["name"] != file_name) return std::nullopt;
  return item;
}

long long OneDriveDestination::get_uploaded_file_size(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    const std::string name = strip_slashes(file_name);
    // A name that is not bare once stripped is refused as it was given.
    try {
      check_file_name(name);
    } catch (const Error&) {
      check_file_name(file_name);
      throw;
    }
    const std::optional<Map> item = file_item(name);
    if (!item) throw Error("Bad request result code was received getting a backup size at one drive destination");
    const Map& size = setting_of(*item, "size");
    if (!size.is_number_integer() || size.get<long long>() < 0) {
      throw Error("the size " + size.dump() + " of '" + name + "' is not a number");
    }
    return size.get<long long>();
  });
}

std::vector<std::string> OneDriveDestination::get_file_names_placed_at_destination() {
  return handle_exceptions_of_class_method([&] {
    info("try to get files from one drive destination");
    std::string folder;
    if (parent_folder_id) {
      folder = *parent_folder_id;
    } else if (destination_path.empty()) {
      folder = "root";
    } else {
      const std::optional<Map> item = get_item(destination_path);
      if (!item) return std::vector<std::string>{};
      folder = (*item)["id"].get<std::string>();
    }
    std::vector<std::string> names;
    std::string address = url + "/me/drive/items/" + percent_encode(folder) + "/children?$top=" + std::to_string(kPageSize);
    for (bool first = true; !address.empty(); first = false) {
      const TransferResult reply = send([&] { return request("GET", address); });
      // The folder is gone: it holds nothing.
      if (first && reply.status == 404) return std::vector<std::string>{};
      if (!is_correct_response(reply.status)) fail_with_reply(reply);
      const Map body = reply_body(reply, "listing's");
      const Map& items = setting_of(body, "value");
      if (!items.is_array()) throw Error("'value'");
      for (const Map& item : items) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
        const std::string name = item["name"].get<std::string>();
        try {
          check_file_name(name);
        } catch (const Error& e) {
          info(std::string("a listed file is skipped: ") + e.what());
          continue;
        }
        names.push_back(name);
      }
      address.clear();
      if (body.contains("@odata.nextLink") && body["@odata.nextLink"].is_string()) {
        address = body["@odata.nextLink"].get<std::string>();
        // The token goes to the Graph root only.
        if (address.rfind(url + "/", 0) != 0) {
          throw Error(destination_name + " error. The listing's next page is not on the Graph root");
        }
      }
    }
    return names;
  });
}

void OneDriveDestination::delete_file(const std::string& file_name) {
  handle_exceptions_of_class_method([&] {
    check_file_name(file_name);
    info("try to delete a file from one drive destination");
    const std::string address =
        parent_folder_id
            ? url + "/me/drive/items/" + percent_encode(*parent_folder_id) + ":/" + percent_encode(file_name)
            : url + "/me/drive/items/root:/" + encoded(segments_of(file_path(file_name)), SIZE_MAX);
    const TransferResult reply = send([&] { return request("DELETE", address); });
    if (is_correct_response(reply.status)) return;
    throw Error(destination_name + ". Request failed, deleting a test file: " + error_message(reply));
  });
}

bool OneDriveDestination::is_file_exist(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    check_file_name(file_name);
    return file_item(file_name).has_value();
  });
}

void OneDriveDestination::download_file(const std::string& file_name, const std::string& path_to) {
  handle_exceptions_of_class_method([&] {
    check_file_name(file_name);
    info("try to download a file from one drive destination");
    const std::optional<Map> item = file_item(file_name);
    if (!item) throw Error("a file was not found");
    const std::string id = (*item)["id"].get<std::string>();
    std::optional<std::int64_t> size;
    if (item->contains("size") && (*item)["size"].is_number_integer()) size = (*item)["size"].get<std::int64_t>();
    const std::string address = url + "/me/drive/items/" + percent_encode(id) + "/content";
    FileDownload download;
    try {
      download = session_.download(
          [&] {
            TransferRequest r = request("GET", address);
            r.time_limit.reset();
            r.follow_one_redirect = true;
            return r;
          },
          true, path_to, file_name, size);
    } catch (const TransferError& e) {
      throw Error(std::string("a file content was not downloaded: ") + e.what());
    }
    if (!download.stored) throw Error("a file content was not downloaded");
  });
}

void OneDriveDestination::test_destination(const std::string& working_dir) {
  handle_exceptions_of_class_method([&] { store_and_remove_test_file(*this, working_dir); });
}

}  // namespace korvex
