#include "helper/run_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "definitions/error.h"
#include "helper/files.h"
#include "helper/logger.h"
#include "helper/process_identity.h"
#include "helper/unique_fd.h"

namespace korvex {

namespace {

namespace fs = std::filesystem;

std::string with_slash(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// The owner a folder's marker records; nullopt when there is no marker or it
// is not one this module wrote (a link, another owner's file, other text).
std::optional<ProcessIdentity> recorded_owner(const std::string& folder) {
  const std::string path = with_slash(folder) + kRunOwnerFile;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const char* const end = buf + n;
  ProcessIdentity owner;
  const auto [after_pid, pid_error] = std::from_chars(buf, end, owner.pid);
  if (pid_error != std::errc() || after_pid == end || *after_pid != ' ' || owner.pid <= 0) return std::nullopt;
  const auto [after_start, start_error] = std::from_chars(after_pid + 1, end, owner.start_time);
  if (start_error != std::errc() || after_start == end || *after_start != '\n') return std::nullopt;
  return owner;
}

// A zombie counts as ended; a recycled id has another start time.
bool has_ended(const ProcessIdentity& owner) { return process_start_time(owner.pid) != owner.start_time; }

// Bytes of the regular files below `folder`, links not followed.
unsigned long long tree_size(const std::string& folder) {
  unsigned long long total = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  }
  return total;
}

}  // namespace

void make_run_folder(const std::string& folder) {
  create_directory(folder, 0700);
  set_own_mode(folder, 0700);
  const ProcessIdentity self = own_process_identity();
  ReplacingFile marker(with_slash(folder), kRunOwnerFile);
  const std::string text = std::to_string(self.pid) + " " + std::to_string(self.start_time) + "\n";
  if (::write(marker.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw Error("can't write '" + marker.target() + "'");
  }
  marker.commit();
}

void keep_run_folder(const std::string& folder) { ::unlink((with_slash(folder) + kRunOwnerFile).c_str()); }

std::vector<std::string> remove_dead_run_folders(const std::string& parent) {
  std::vector<std::string> removed;
  std::error_code error;
  fs::directory_iterator entries(parent, error);
  if (error) return removed;
  for (const fs::directory_entry& entry : entries) {
    if (entry.is_symlink(error) || !entry.is_directory(error)) continue;
    const std::string folder = entry.path().string();
    const std::optional<ProcessIdentity> owner = recorded_owner(folder);
    if (!owner || !has_ended(*owner)) continue;
    const LoggerPtr logger = set_logger();
    try {
      const unsigned long long size = tree_size(folder);
      remove_file_or_dir({folder});
      removed.push_back(folder);
      if (logger) {
        logger->warning("removed the folder " + folder + " of a run that ended without clearing it (process " +
                        std::to_string(owner->pid) + "), " + std::to_string(size) + " bytes");
      }
    } catch (const std::exception& e) {
      if (logger) logger->warning("the folder " + folder + " of an ended run was not removed: " + e.what());
    }
  }
  return removed;
}

}  // namespace korvex
