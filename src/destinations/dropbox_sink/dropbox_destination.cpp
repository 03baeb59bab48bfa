#include "destinations/dropbox_sink/dropbox_destination.h"

#include "helper/files.h"
#include "helper/paths.h"

namespace korvex {

namespace {

constexpr const char* kNoToken = "ERROR: Looks like you didn't add your access token.";
constexpr const char* kNoSpace = "ERROR: Cannot back up; insufficient space.";
// Pages one listing may take before it fails.
constexpr int kMaxListingPages = 10000;

// "/" for a blank path or one made only of "/", else "/a/b/".
std::string folder_path_of(const DestinationParams& params) {
  return handle_exceptions_of_class_method([&] {
    const std::string path = strip_slashes(get_correct_path(setting_of(params, "DestinationPath")));
    return path.empty() ? std::string("/") : "/" + path + "/";
  });
}

// "Dropbox destination <id>" for the texts that name the destination.
std::string destination_label(const DestinationParams& params) {
  if (params.is_object() && params.contains("DestinationId") && !params["DestinationId"].is_null()) {
    return "Dropbox destination " + value_text(params["DestinationId"]);
  }
  return "the Dropbox destination";
}

// One listing entry; a deleted one is none. An entry without a name fails.
std::optional<DropboxEntry> entry_of(const Map& item) {
  if (!item.is_object()) throw Error("a Dropbox listing entry is not a JSON object");
  const std::string tag = item.contains(".tag") && item[".tag"].is_string() ? item[".tag"].get<std::string>() : "";
  if (tag == "deleted") return std::nullopt;
  DropboxEntry entry;
  entry.name = text_of(setting_of(item, "name"), "a Dropbox listing entry's 'name'");
  entry.folder = tag == "folder";
  if (item.contains("size") && item["size"].is_number_integer() && item["size"].get<long long>() >= 0) {
    entry.size = item["size"].get<long long>();
  }
  return entry;
}

}  // namespace

DropBoxDestination::DropBoxDestination(const DestinationParams& params, DriveRetryRules rules)
    : params(params),
      destination_path(folder_path_of(params)),
      logger(set_logger()),
      dbx_(drive_token(params), destination_label(params), std::move(rules)) {}

void DropBoxDestination::info(const std::string& text) {
  if (logger) logger->info(text);
}

void DropBoxDestination::warning(const std::string& text) {
  if (logger) logger->warning(text);
}

std::string DropBoxDestination::listing_path() const {
  return destination_path == "/" ? "" : destination_path.substr(0, destination_path.size() - 1);
}

void DropBoxDestination::connect() {
  handle_exceptions_of_class_method([&] {
    info("try to connect to dropbox destination");
    const Map& token = setting_of(params, "AccessToken");
    if (token.is_null() || (token.is_string() && trimmed(token.get<std::string>()).empty())) throw Error(kNoToken);
    dbx_.get_current_account();
  });
}

void DropBoxDestination::send_backup_to_destination(const std::string& path_to_backup, const std::string& file_name) {
  handle_exceptions_of_class_method([&] {
    info("try to send a backup to dropbox destination");
    check_bare_name(file_name);
    const LocalFile file = open_local_file(path_to_backup + file_name);
    try {
      dbx_.upload(file.fd.get(), file.size, destination_path + file_name);
    } catch (const DropboxEndpointError& e) {
      if (e.is_path_insufficient_space()) throw Error(kNoSpace);
      // The user message when there is one, else the error's own text.
      const std::string text = e.user_message().empty() ? e.summary() : e.user_message();
      warning(text);
      throw Error(text);
    }
  });
}

std::vector<DropboxEntry> DropBoxDestination::get_files_from_destination() {
  return handle_exceptions_of_class_method([&] {
    info("try to get files in dropbox destination");
    std::vector<DropboxEntry> entries;
    ListingPages pages("the Dropbox listing", kMaxListingPages);
    DropboxListing page = dbx_.list_folder(listing_path());
    while (true) {
      for (const Map& item : page.entries) {
        std::optional<DropboxEntry> entry = entry_of(item);
        if (!entry) continue;
        try {
          check_bare_name(entry->name);
        } catch (const Error& e) {
          info(std::string("a listed file is skipped: ") + e.what());
          continue;
        }
        entries.push_back(std::move(*entry));
      }
      if (!page.has_more) return entries;
      pages.next(page.cursor);
      page = dbx_.list_folder_continue(page.cursor);
    }
  });
}

long long DropBoxDestination::get_uploaded_file_size(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    info("try to get uploaded file size from dropbox destination");
    check_bare_name(file_name);
    for (const DropboxEntry& entry : get_files_from_destination()) {
      if (entry.name != file_name) continue;
      if (!entry.size) throw Error("the listing gives no size for '" + file_name + "'");
      return *entry.size;
    }
    // Reading 0 here would pass an empty file that was never stored.
    throw Error("a file " + file_name + " was not found");
  });
}

std::vector<std::string> DropBoxDestination::get_file_names_placed_at_destination() {
  return handle_exceptions_of_class_method([&] {
    info("try to get file names placed in dropbox destination");
    std::vector<std::string> names;
    for (const DropboxEntry& entry : get_files_from_destination()) names.push_back(entry.name);
    return names;
  });
}

void DropBoxDestination::delete_file(const std::string& file_name) {
  handle_exceptions_of_class_method([&] {
    info("try to delete a file in dropbox destination");
    check_bare_name(file_name);
    dbx_.delete_v2(destination_path + file_name);
  });
}

bool DropBoxDestination::is_file_exist(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    check_bare_name(file_name);
    info("try to check if a file with a name " + file_name + " exists in dropbox destination");
    for (const std::string& name : get_file_names_placed_at_destination()) {
      if (name == file_name) return true;
    }
    return false;
  });
}

void DropBoxDestination::download_file(const std::string& src, const std::string& dst) {
  handle_exceptions_of_class_method([&] {
    info("try to download a file from dropbox destination");
    check_bare_name(src);
    dbx_.download(destination_path + src, dst, src);
  });
}

void DropBoxDestination::test_destination(const std::string& working_dir) {
  handle_exceptions_of_class_method([&] {
    info("try to test dropbox destination");
    store_and_remove_test_file(*this, working_dir);
  });
}

}  // namespace korvex
