// The operations every destination class offers, and the one contract they
// all keep (tests/destinations/driver_suite holds every class to it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "definitions/error.h"
#include "definitions/values.h"
#include "helper/files.h"

namespace korvex {

// The flat settings map one destination object is built from.
using DestinationParams = Map;

// How a class moves data. The defaults are the agent's; a test lowers them
// through the class's constructor to reach a fault quickly.
struct TransferTuning {
  // Files up to this size go in one request; larger ones in parts of at
  // least min_part_size (where the service takes parts).
  std::int64_t single_request_limit = 16LL << 20;
  std::int64_t min_part_size = 16LL << 20;
  // A transfer that moves less than one byte a second for this long is cut.
  std::chrono::seconds low_speed_time{60};
  // Names asked for per listing page, where the service pages its listing.
  int listing_page_size = 1000;
  // Pages one listing may take before it fails (ten million names at 1000).
  int max_listing_pages = 10000;

  // The limit of a clean-up call after a failed upload (removing a temporary
  // file, aborting stored parts): a service that stalled may stall again.
  std::chrono::milliseconds cleanup_limit() const {
    return std::min<std::chrono::milliseconds>(low_speed_time, std::chrono::seconds(15));
  }
};

// A place where backup files are stored.
//
// The contract, for every class:
// - Built from one DestinationParams map; contacts no storage when built.
//   File names are bare names relative to the destination folder (anything
//   else is refused by check_bare_name before any request); local
//   directories end with "/". Transfers stream from and to files.
// - Every failure is an Error carrying a message: the service's or the file
//   system's text, never a password, key, token or signature. No operation
//   reports a failure through its result.
// - A refused login, an unknown host key or an unreachable server fails
//   connect, or the first request where connect sends nothing.
// - A dropped connection, or a transfer cut by the low-speed limit after a
//   stall, fails the operation in hand; the object stays usable and the next
//   operation opens a new connection where it needs one.
// - An upload is stored whole or not at all: it travels under a temporary
//   name in the destination folder (or as one request the service stores
//   whole) and takes its name only once every byte arrived. A failed upload
//   leaves nothing under the file's name from this attempt (a stored file of
//   that name stays as it was, or is gone) and, while the service still
//   answers, no temporary file or stored part.
// - A listing is whole or fails: never a partial list.
// - A name that is not stored: is_file_exist is false; get_uploaded_file_size,
//   delete_file and download_file fail; a download leaves no local file.
// - One object holds at most one open connection at a time, from connect
//   until it is replaced or the object goes.
// Where a class promises more, its header says so.
class DestinationDriver {
 public:
  virtual ~DestinationDriver() = default;

  // Opens (or re-opens, replacing the one held) the connection the class needs.
  virtual void connect() = 0;
  // Stores path_to_backup + backup_name in the destination folder under
  // backup_name, replacing a stored file of that name.
  virtual void send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) = 0;
  // The stored size in bytes of a file.
  virtual long long get_uploaded_file_size(const std::string& path_to_file) = 0;
  // Ends a round of work; the object stays usable without a new connect.
  virtual void close_connection() = 0;
  // The bare names stored in the destination folder ("." and ".." never).
  virtual std::vector<std::string> get_file_names_placed_at_destination() = 0;
  // Removes a stored file.
  virtual void delete_file(const std::string& file_to_delete) = 0;
  // Whether a file of that name is stored.
  virtual bool is_file_exist(const std::string& file_name) = 0;
  // Fetches a stored file into path_to + file_name through a temporary name in
  // path_to, so a failed download leaves no file behind.
  virtual void download_file(const std::string& file_name, const std::string& path_to) = 0;
  // Stores a fresh test file made in working_dir and removes it again, locally
  // and at the destination; connects first where the class needs it.
  virtual void test_destination(const std::string& working_dir) = 0;

 protected:
  DestinationDriver() = default;
  DestinationDriver(const DestinationDriver&) = delete;
  DestinationDriver& operator=(const DestinationDriver&) = delete;
};

using DestinationPtr = std::unique_ptr<DestinationDriver>;

// The temporary name an upload of `name` travels under at the destination:
// hidden, beside it, with a random suffix (".<name>.<suffix>.part"), so that
// no listing, retention or restore takes it for a backup.
inline std::string upload_temporary_name(const std::string& name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kDigits[random() & 15];
  return "." + name + "." + suffix + ".part";
}

}  // namespace korvex
