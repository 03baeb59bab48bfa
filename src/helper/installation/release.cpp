#include "helper/installation/release.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "definitions/definitions.h"
#include "helper/logger.h"
#include "helper/times.h"
#include "helper/transfer.h"
#include "helper/codes.h"
#include "helper/console.h"
#include "helper/installation/version.h"

namespace korvex {

namespace fs = std::filesystem;

namespace {

const char* const kDefaultReleaseIndex = "https://pypi.org/pypi/";

// GET with the transfer layer's checks, no redirects and bounded time. Plain
// http only when the configured index names it.
TransferResult http_get(const std::string& url) {
  TransferRequest request;
  request.url = url;
  request.protocols = url.rfind("http://", 0) == 0 ? "http,https" : "https";
  request.time_limit = std::chrono::seconds(120);
  try {
    return perform_transfer(request);
  } catch (const TransferError& e) {
    throw Error("Request to " + url + " failed: " + e.what());
  }
}

void check_build_mode(const std::string& build_mode) {
  if (build_mode != "fr" && build_mode != "dev" && build_mode != "a" && build_mode != "b" && build_mode != "rc") {
    throw Error("Unknown release kind '" + build_mode + "'");
  }
}

unsigned long long next_number(const std::string& part, const std::string& version) {
  if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 18) {
    throw Error("Cannot make the next version from '" + version + "'");
  }
  return static_cast<unsigned long long>(whole_number(part)) + 1;
}

void print_red(const std::exception& e) { print_color_text(e.what(), CONSOLE_COLORS.text("RED")); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string release_index_root() {
  std::string root = installation_setting("ReleaseIndexUrl").value_or(kDefaultReleaseIndex);
  if (root.empty()) root = kDefaultReleaseIndex;
  if (root.back() != '/') root += '/';
  return root;
}

std::string get_current_app_version(const std::string& build_mode) {
  return handle_function_exceptions([&] {
    check_build_mode(build_mode);
    TransferResult reply = http_get(release_index_root() + CONFIG.text("APP_NAME") + "/json");
    if (!is_correct_response(reply.status)) {
      throw Error("Bad request result code was received during getting current app version");
    }
    const Map index = parse_json(reply.body, "The release index reply");
    std::vector<std::string> entries;
    if (index.is_object() && index.contains("releases")) {
      const Map& releases = index["releases"];
      if (releases.is_object()) {
        for (const auto& item : releases.items()) entries.push_back(item.key());
      } else if (releases.is_array()) {
        for (const auto& item : releases) {
          if (item.is_string()) entries.push_back(item.get<std::string>());
        }
      }
    }
    std::optional<Version> kept;
    for (const auto& entry : entries) {
      auto version = Version::parse(entry);
      if (!version) continue;  // not a version: nothing to compare
      bool candidate = build_mode == "fr" ? !version->is_prerelease()
                                          : version->text().find(build_mode) != std::string::npos;
      if (candidate && (!kept || *version > *kept)) kept = version;
    }
    return kept ? kept->text() : std::string("0");
  });
}

std::string get_app_next_version(const std::string& build_mode) {
  return handle_function_exceptions([&] {
    std::string current = get_current_app_version(build_mode);
    if (build_mode == "fr") {
      std::vector<std::string> parts;
      size_t start = 0;
      while (true) {
        size_t dot = current.find('.', start);
        parts.push_back(current.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      if (parts.size() < 3) throw Error("Cannot make the next version from '" + current + "'");
      return parts[0] + "." + parts[1] + "." + std::to_string(next_number(parts[2], current));
    }
    size_t at = current.find(build_mode);
    if (at == std::string::npos) throw Error("Cannot make the next version from '" + current + "'");
    std::string rest = current.substr(at + build_mode.size());
    return current.substr(0, at) + build_mode + std::to_string(next_number(rest, current));
  });
}

void clear_old_dist_versions(const std::string& app_name, const std::string& command,
                             const std::string& dist_next_version) {
  try {
    const bool source = command == kSourceArchiveCommand;
    const std::string dist = CONFIG.text("PATH_TO_DIST");
    // The kept built archive carries the name rename_bdist_file gives it.
    const std::string kept = app_name + "-" + dist_next_version + (source ? ".tar.gz" : kBdistSuffix);
    const std::string tail = source ? ".gz" : std::string(kBdistExtension).substr(1);
    std::vector<fs::path> doomed;
    bool kept_present = false;
    for (const auto& entry : fs::directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      if (name == kept) {
        kept_present = true;
      } else if (ends_with(name, tail)) {
        doomed.push_back(entry.path());
      }
    }
    if (!kept_present) return;
    for (const auto& path : doomed) fs::remove(path);
  } catch (const std::exception& e) {
    print_red(e);
  }
}

void rename_bdist_file(const std::string& app_name, const std::string& version) {
  try {
    const fs::path dist = CONFIG.text("PATH_TO_DIST");
    const std::string target = app_name + "-" + version + kBdistSuffix;
    const std::string tail = std::string(kBdistExtension).substr(1);
    std::optional<fs::directory_entry> newest;
    for (const auto& entry : fs::directory_iterator(dist)) {
      std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !ends_with(name, tail) || name == target) continue;
      if (!newest || entry.last_write_time() > newest->last_write_time()) newest = entry;
    }
    if (!newest) return;
    // An older archive never replaces the one already renamed.
    std::error_code ec;
    auto target_time = fs::last_write_time(dist / target, ec);
    if (!ec && target_time >= newest->last_write_time()) return;
    fs::rename(newest->path(), dist / target);
  } catch (const std::exception& e) {
    print_red(e);
  }
}

}  // namespace korvex
