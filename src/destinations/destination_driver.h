// The operations every destination class offers, and the names they accept.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "definitions/error.h"
#include "definitions/values.h"

namespace korvex {

// The flat settings map one destination object is built from.
using DestinationParams = Map;

// A place where backup files are stored. Each class is constructed from one
// DestinationParams map and contacts no storage when built. File names are
// bare names relative to the destination folder; local directories end with
// "/". A failure is an Error carrying a message (a class's own header names
// where its contract differs). Transfers stream from and to files.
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

// Refuses a name that is not a bare file name before it reaches any request:
// empty, ".", "..", or holding "/", NUL, CR or LF (which would split an FTP
// command). Fails with "'<name>' is not a bare file name", control characters
// shown as "?".
inline void check_bare_name(std::string_view name) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string_view::npos;
  if (!bad) return;
  std::string shown(name);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  throw Error("'" + shown + "' is not a bare file name");
}

}  // namespace korvex
