#include "cloud_order/backup_fetch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "definitions/error.h"
#include "helper/archive_extract.h"
#include "helper/files.h"
#include "helper/run_folder.h"

namespace korvex {

namespace {

Error fs_error(const std::string& what, const std::string& path, int err) {
  return Error("can't " + what + " '" + path + "': " + std::strerror(err));
}

// The pattern of a work folder "<working_dir><name>.XXXXXX", working_dir
// created 0700 when missing.
std::string work_folder_pattern(const std::string& working_dir, const std::string& name) {
  check_bare_name(name);
  const std::string base = working_dir.ends_with('/') ? working_dir : working_dir + "/";
  create_directory(base, 0700);
  return base + name + ".XXXXXX";
}

}  // namespace

WorkFolder::WorkFolder(const std::string& working_dir, const std::string& name)
    : folder_(work_folder_pattern(working_dir, name)), path_(folder_.path() + "/") {
  make_run_folder(path_);
}

void WorkFolder::keep() {
  folder_.keep();
  keep_run_folder(path_);
}

std::vector<std::string> remove_work_folders(const std::string& working_dir, const std::string& name) {
  check_bare_name(name);
  const std::string base = working_dir.ends_with('/') ? working_dir : working_dir + "/";
  constexpr size_t kSuffix = 6;  // the XXXXXX of mkdtemp
  std::vector<std::string> removed;
  DIR* dir = ::opendir(base.c_str());
  if (!dir) {
    if (errno == ENOENT) return removed;
    throw fs_error("read", base, errno);
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name.size() == name.size() + 1 + kSuffix && entry_name.starts_with(name + ".")) {
      found.push_back(base + entry_name);
    }
  }
  ::closedir(dir);
  for (const std::string& path : found) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    remove_file_or_dir({path});
    removed.push_back(path);
  }
  return removed;
}

std::string fetch_backup_file(DestinationDriver& destination, const std::string& file_name,
                              const std::string& folder) {
  check_bare_name(file_name);
  const std::string base = folder.ends_with('/') ? folder : folder + "/";
  // The driver writes where nothing stale can stand: a file already at the
  // final name never passes for this download.
  const TemporaryFolder landing_folder(base + ".fetch.XXXXXX");
  const std::string landing = landing_folder.path() + "/";

  destination.download_file(file_name, landing);
  const std::string fetched = landing + file_name;
  struct stat st {};
  if (::lstat(fetched.c_str(), &st) != 0) {
    if (errno == ENOENT) throw Error(file_name + " was not downloaded");
    throw fs_error("read", fetched, errno);
  }
  if (!S_ISREG(st.st_mode)) throw Error(file_name + " was downloaded as something other than a regular file");
  const long long stored = destination.get_uploaded_file_size(file_name);
  if (static_cast<long long>(st.st_size) != stored) {
    throw Error(file_name + " was downloaded with " + std::to_string(st.st_size) + " bytes, the destination holds " +
                std::to_string(stored));
  }
  if (::chmod(fetched.c_str(), 0600) != 0) throw fs_error("set the mode of", fetched, errno);
  const std::string target = base + file_name;
  if (::rename(fetched.c_str(), target.c_str()) != 0) throw fs_error("move", fetched, errno);
  return target;
}

std::optional<std::string> unpack_backup(const std::vector<std::string>& archives, const std::string& out_dir,
                                         const std::string& password) {
  if (archives.empty()) throw Error("there is no archive to extract");
  // Every extraction starts without an earlier one's files.
  remove_file_or_dir({out_dir});
  create_directory(out_dir, 0700);
  if (archives.size() == 1) {
    extract_archive(archives.front(), out_dir, password);
    const std::vector<std::string> files = extracted_files(out_dir, archives.front());
    if (files.empty()) return std::nullopt;
    return files.front();
  }
  const std::string joined = out_dir + "/.joined";
  const std::string first_name = extract_joined(archives, joined, password);
  const std::string dump = out_dir + "/" + split_dump_name(first_name);
  if (::rename(joined.c_str(), dump.c_str()) != 0) throw fs_error("move", joined, errno);
  return dump;
}

std::string split_dump_name(const std::string& part_name) {
  const size_t extension = part_name.rfind('.');
  if (extension == std::string::npos || extension < 4) return part_name;
  const size_t number = extension - 4;
  if (part_name[number] != '.') return part_name;
  for (size_t i = number + 1; i < extension; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(part_name[i]))) return part_name;
  }
  return part_name.substr(0, number) + part_name.substr(extension);
}

}  // namespace korvex
