#include "destinations/gdrive_sink/google_destination.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "definitions/definitions.h"
#include "helper/files.h"
#include "helper/codes.h"
#include "helper/paths.h"

namespace korvex {

namespace {

constexpr const char* kDefaultRoot = "https://www.googleapis.com";
constexpr const char* kUserAgent = "User-Agent: my-user-agent/1.0";
constexpr const char* kJson = "Content-Type: application/json; charset=UTF-8";
// Listing and metadata calls are short; content moves under the low-speed limit.
constexpr std::chrono::seconds kCallLimit{120};
// Broken chunks in a row, each asked about and resumed, before an upload fails.
constexpr int kChunkTries = 3;

// A text inside single quotes of a Drive search query.
std::string query_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string folder_name_of(const DestinationParams& params) {
  return handle_exceptions_of_class_method(
      [&] { return strip_slashes(get_correct_path(setting_of(params, "DestinationPath"))); });
}

Endpoint google_root() {
  return handle_exceptions_of_class_method([] { return drive_api_root("GoogleDriveApiRoot", kDefaultRoot); });
}

// The last byte a 308's Range header ("bytes=0-N") says is stored, plus one.
std::int64_t stored_bytes(const TransferResult& reply) {
  const std::optional<std::string> range = reply_header(reply, "Range");
  if (!range) return 0;
  const size_t dash = range->rfind('-');
  if (range->rfind("bytes=0-", 0) != 0 || dash == std::string::npos) {
    throw Error("Google Drive error. The upload session answered an unreadable Range: " + *range);
  }
  return whole_number(range->substr(dash + 1)) + 1;
}

bool finished(long status) { return status == 200 || status == 201; }

}  // namespace

GoogleDestination::GoogleDestination(const DestinationParams& params, TokenRefresher refresher, DriveRetryRules rules)
    : logger(set_logger()),
      params(params),
      destination_path(folder_name_of(params)),
      destination_name(drive_display_name(params)),
      root_(google_root()),
      session_(drive_token(params), std::move(refresher), std::move(rules)) {
  url = api("/upload/drive/v3/files?uploadType=multipart");
}

void GoogleDestination::info(const std::string& text) {
  if (logger) logger->info(text);
}

std::string GoogleDestination::api(const std::string& path_and_query) const {
  return root_.root() + root_.path + path_and_query;
}

TransferRequest GoogleDestination::request(const std::string& method, const std::string& address) const {
  TransferRequest r;
  r.method = method;
  r.url = address;
  r.protocols = root_.scheme;
  r.ca_file = installation_setting("StorageCaFile").value_or("");
  r.time_limit = kCallLimit;
  return r;
}

TransferResult GoogleDestination::send(const std::function<TransferRequest()>& make) {
  try {
    return session_.send(make);
  } catch (const TransferError& e) {
    throw Error(destination_name + " error. " + e.what());
  }
}

Map GoogleDestination::reply_body(const TransferResult& reply, const std::string& what) const {
  try {
    return parse_json(reply.body, "the reply");
  } catch (const Error&) {
    throw Error(destination_name + " error. The " + what + " reply (status " + std::to_string(reply.status) +
                ") is not JSON");
  }
}

// The service's error message of a refused reply.
void GoogleDestination::fail_with_reply(const TransferResult& reply) {
  const Map body = reply_body(reply, "service's");
  const Map& error = setting_of(body, "error");
  throw Error(destination_name + " error. " + value_text(setting_of(error, "message")));
}

DriveFolder GoogleDestination::does_folder_exists(const std::string& folder_name) {
  return handle_exceptions_of_class_method([&] {
    info("try to find a google drive folder");
    // Only a folder directly under the root and not in the trash will do.
    const std::string q = "name = " + query_text(folder_name) + " and 'root' in parents and trashed = false and " +
                          "mimeType = '" + folder_mime_type + "'";
    std::string page_token;
    while (true) {
      const std::string address = api("/drive/v3/files?q=" + percent_encode(q) +
                                      (page_token.empty() ? "" : "&pageToken=" + percent_encode(page_token)));
      const TransferResult reply = send([&] {
        TransferRequest r = request("GET", address);
        r.headers.push_back(kUserAgent);
        return r;
      });
      if (!is_correct_response(reply.status)) fail_with_reply(reply);
      const Map body = reply_body(reply, "folder lookup's");
      const Map& files = setting_of(body, "files");
      if (files.is_array() && !files.empty()) {
        return DriveFolder{true, text_of(setting_of(files[0], "id"), "id")};
      }
      // An empty page may still be followed by one with the folder.
      if (!body.contains("nextPageToken") || !body["nextPageToken"].is_string()) return DriveFolder{};
      page_token = body["nextPageToken"].get<std::string>();
    }
  });
}

std::string GoogleDestination::create_destination_folder() {
  return handle_exceptions_of_class_method([&] {
    DriveFolder folder = does_folder_exists(destination_path);
    if (folder.is_exists) return *folder.id;
    info("try to create a google drive folder");
    const std::string metadata = Map{{"name", destination_path}, {"mimeType", folder_mime_type}}.dump();
    const TransferResult reply = send([&] {
      TransferRequest r = request("POST", api("/drive/v3/files?fields=id"));
      r.headers = {kUserAgent, kJson};
      r.body = TransferBody::from_text(metadata);
      return r;
    });
    if (!is_correct_response(reply.status)) fail_with_reply(reply);
    return text_of(setting_of(reply_body(reply, "folder creation's"), "id"), "id");
  });
}

std::optional<std::string> GoogleDestination::parent_folder(bool create) {
  if (trimmed(destination_path).empty()) return std::string("root");
  if (create) return create_destination_folder();
  DriveFolder folder = does_folder_exists(destination_path);
  return folder.is_exists ? folder.id : std::nullopt;
}

std::vector<DriveFileEntry> GoogleDestination::list_folder(const std::string& parent) {
  std::vector<DriveFileEntry> files;
  const std::string q = query_text(parent) + " in parents and trashed = false";
  std::string page_token;
  do {
    const std::string address = api("/drive/v2/files?maxResults=1000&q=" + percent_encode(q) +
                                    (page_token.empty() ? "" : "&pageToken=" + percent_encode(page_token)));
    const TransferResult reply = send([&] { return request("GET", address); });
    const Map body = reply_body(reply, "listing's");
    const Map& items = setting_of(body, "items");
    if (!items.is_array()) throw Error("'items'");
    for (const Map& item : items) {
      if (!item.is_object() || !item.contains("originalFilename") || !item["originalFilename"].is_string()) continue;
      const std::string name = item["originalFilename"].get<std::string>();
      try {
        check_bare_name(name);
      } catch (const Error& e) {
        info(std::string("a listed file is skipped: ") + e.what());
        continue;
      }
      DriveFileEntry entry;
      entry.name = name;
      entry.id = text_of(setting_of(item, "id"), "id");
      const Map& size = setting_of(item, "fileSize");
      const std::string size_text = size.is_string() ? size.get<std::string>() : size.dump();
      if (size_text.empty() || size_text.find_first_not_of("0123456789") != std::string::npos || size_text.size() > 18) {
        throw Error("the fileSize '" + size_text + "' of '" + name + "' is not a number");
      }
      entry.size = std::stoll(size_text);
      files.push_back(std::move(entry));
    }
    page_token = body.contains("nextPageToken") && body["nextPageToken"].is_string()
                     ? body["nextPageToken"].get<std::string>()
                     : "";
  } while (!page_token.empty());
  return files;
}

std::vector<DriveFileEntry> GoogleDestination::get_files_from_destination() {
  return handle_exceptions_of_class_method([&] {
    info("try to get files from google drive destination");
    const std::optional<std::string> parent = parent_folder(false);
    return parent ? list_folder(*parent) : std::vector<DriveFileEntry>{};
  });
}

std::vector<std::string> GoogleDestination::get_file_names_placed_at_destination() {
  return handle_exceptions_of_class_method([&] {
    std::vector<std::string> names;
    for (const DriveFileEntry& entry : get_files_from_destination()) names.push_back(entry.name);
    return names;
  });
}

std::optional<DriveFileEntry> GoogleDestination::first_named(const std::vector<DriveFileEntry>& files,
                                                            const std::string& name) {
  for (const DriveFileEntry& entry : files) {
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

bool GoogleDestination::is_file_exist(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    check_bare_name(file_name);
    return first_named(get_files_from_destination(), file_name).has_value();
  });
}

long long GoogleDestination::get_uploaded_file_size(const std::string& path_to_file) {
  return handle_exceptions_of_class_method([&] {
    const std::string name = strip_slashes(path_to_file);
    // A name that is not bare once stripped is refused as it was given.
    try {
      check_bare_name(name);
    } catch (const Error&) {
      check_bare_name(path_to_file);
      throw;
    }
    const std::optional<DriveFileEntry> entry = first_named(get_files_from_destination(), name);
    if (!entry) throw Error("a file " + name + " was not found");
    return entry->size;
  });
}

std::optional<std::string> GoogleDestination::get_file_id_by_name(const std::string& file_name) {
  return handle_exceptions_of_class_method([&]() -> std::optional<std::string> {
    const std::optional<DriveFileEntry> entry = first_named(get_files_from_destination(), file_name);
    if (!entry) return std::nullopt;
    return entry->id;
  });
}

void GoogleDestination::delete_file(const std::string& file_name) {
  handle_exceptions_of_class_method([&] {
    check_bare_name(file_name);
    info("try to delete a file from google drive destination");
    const std::optional<std::string> id = get_file_id_by_name(file_name);
    if (!id) throw Error(destination_name + ". Delete file failed. File " + file_name + " was not found");
    const TransferResult reply = send([&] { return request("DELETE", api("/drive/v2/files/" + percent_encode(*id))); });
    if (!is_correct_response(reply.status)) fail_with_reply(reply);
  });
}

void GoogleDestination::download_file(const std::string& file_name, const std::string& path_to) {
  handle_exceptions_of_class_method([&] {
    check_bare_name(file_name);
    info("try to download a file from google drive destination");
    const std::optional<DriveFileEntry> entry = first_named(get_files_from_destination(), file_name);
    if (!entry) throw Error("a file " + file_name + " was not found");
    const std::string address = api("/drive/v3/files/" + percent_encode(entry->id) + "?alt=media");
    FileDownload download;
    try {
      download = session_.download(
          [&] {
            TransferRequest r = request("GET", address);
            r.time_limit.reset();
            return r;
          },
          true, path_to, file_name, entry->size);
    } catch (const TransferError& e) {
      throw Error(std::string("a file content was not downloaded: ") + e.what());
    }
    if (!download.stored) throw Error("a file content was not downloaded");
  });
}

void GoogleDestination::send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    check_bare_name(backup_name);
    info("try to send a file to google drive destination");
    Map metadata = {{"name", backup_name}};
    const std::string parent = *parent_folder(true);
    if (parent != "root") metadata["parents"] = Map::array({parent});
    // A file of that name gets the new content, so the size check and a
    // restore never read an older file of the same name.
    std::optional<std::string> replace;
    if (const std::optional<DriveFileEntry> stored = first_named(list_folder(parent), backup_name)) {
      replace = stored->id;
      metadata.erase("parents");
    }
    const LocalFile file = open_local_file(path_to_backup + backup_name);
    if (file.size > kResumableThreshold) {
      upload_resumable(file.fd.get(), file.size, metadata, replace);
    } else {
      upload_multipart(file.fd.get(), file.size, metadata, replace);
    }
  });
}

void GoogleDestination::upload_multipart(int fd, std::int64_t size, const Map& metadata,
                                         const std::optional<std::string>& replace) {
  std::string content(static_cast<size_t>(size), '\0');
  for (std::int64_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, content.data() + done, static_cast<size_t>(size - done), done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(std::string("can't read the file to send: ") + (n < 0 ? std::strerror(errno) : "it ended early"));
    done += n;
  }
  const std::string boundary = "korvex" + random_key();
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"metadata\"\r\n"
                           "Content-Type: application/json; charset=UTF-8\r\n\r\n" +
                           metadata.dump() + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"file\"\r\n\r\n" + content +
                           "\r\n--" + boundary + "--\r\n";
  const std::string address =
      replace ? api("/upload/drive/v3/files/" + percent_encode(*replace) + "?uploadType=multipart") : url;
  const TransferResult reply = send([&] {
    TransferRequest r = request(replace ? "PATCH" : "POST", address);
    r.time_limit.reset();
    r.headers = {"Content-Type: multipart/form-data; boundary=" + boundary, "Expect:"};
    r.body = TransferBody::from_text(body);
    return r;
  });
  if (!is_correct_response(reply.status)) fail_with_reply(reply);
}

void GoogleDestination::upload_resumable(int fd, std::int64_t size, const Map& metadata,
                                         const std::optional<std::string>& replace) {
  const std::string start_address =
      replace ? api("/upload/drive/v3/files/" + percent_encode(*replace) + "?uploadType=resumable")
              : api("/upload/drive/v3/files?uploadType=resumable");
  const std::string metadata_text = metadata.dump();
  auto open_session = [&] {
    const TransferResult reply = send([&] {
      TransferRequest r = request(replace ? "PATCH" : "POST", start_address);
      r.headers = {kJson, "X-Upload-Content-Length: " + std::to_string(size)};
      r.body = TransferBody::from_text(metadata_text);
      return r;
    });
    if (!is_correct_response(reply.status)) fail_with_reply(reply);
    const std::optional<std::string> location = reply_header(reply, "Location");
    if (!location || location->empty()) {
      throw Error(destination_name + " error. The service gave no address for the upload session");
    }
    return *location;
  };
  // The session address is its own credential: no token goes there.
  auto put = [&](const std::string& session, const std::string& range, TransferBody body) {
    TransferRequest r = request("PUT", session);
    r.time_limit.reset();
    r.headers = {"Content-Range: " + range, "Expect:"};
    r.body = std::move(body);
    return perform_transfer(r);
  };
  const std::string total = std::to_string(size);
  std::string session = open_session();
  bool restarted = false;
  std::int64_t offset = 0;
  int broken = 0;
  std::string last_failure;
  while (true) {
    std::optional<TransferResult> reply;
    if (offset < size) {
      const std::int64_t length = std::min(kChunkSize, size - offset);
      try {
        reply = put(session, "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + total,
                    TransferBody::from_descriptor(fd, offset, length));
      } catch (const TransferError& e) {
        last_failure = e.what();
      }
    } else {
      last_failure = "the service kept no end of the upload";
    }
    if (reply && finished(reply->status)) return;
    if (reply && reply->status == 308) {
      const std::int64_t stored = stored_bytes(*reply);
      if (stored > offset) broken = 0;
      offset = stored;
      if (offset < size) continue;
    }
    if (reply && reply->status == 404 && !restarted) {
      // The session ended: once more from the start.
      info("the google drive upload session ended, so the upload starts again");
      restarted = true;
      session = open_session();
      offset = 0;
      continue;
    }
    if (reply && reply->status != 308 && reply->status < 500 && reply->status != 429) fail_with_reply(*reply);
    // A broken chunk: ask what the service kept, then go on from there.
    if (reply && reply->status != 308) {
      last_failure = "the service answered " + std::to_string(reply->status);
      session_.back_off(*reply);
    }
    if (++broken > kChunkTries) throw Error(destination_name + " error. The upload failed: " + last_failure);
    info("a google drive upload chunk broke, so ask the service what it kept");
    TransferResult state;
    try {
      state = put(session, "bytes */" + total, TransferBody::from_text(""));
    } catch (const TransferError& e) {
      last_failure = e.what();
      continue;
    }
    if (finished(state.status)) return;
    if (state.status == 308) {
      offset = stored_bytes(state);
      continue;
    }
    if (state.status == 404 && !restarted) {
      restarted = true;
      session = open_session();
      offset = 0;
      continue;
    }
    if (state.status < 500 && state.status != 429) fail_with_reply(state);
    last_failure = "the service answered " + std::to_string(state.status);
  }
}

void GoogleDestination::test_destination(const std::string& working_dir) {
  handle_exceptions_of_class_method([&] { store_and_remove_test_file(*this, working_dir); });
}

}  // namespace korvex
