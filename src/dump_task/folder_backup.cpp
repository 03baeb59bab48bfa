// Folder backups: each folder of the job copied with its masks, archived,
// checked against the free space, uploaded to one destination and recorded.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>

#include "definitions/definitions.h"
#include "dump_task/dump_task.h"
#include "helper/files.h"

namespace korvex {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `folder` or lies inside it (both canonical).
bool is_within(const fs::path& path, const fs::path& folder) {
  // Paths are compared component by component, so "/data/backup2" is not inside "/data/backup",
  // which a plain text prefix test would claim. Equal paths count as within.
  if (folder == folder.root_path()) return true;
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Copies a folder's tree, links followed, files with their mode bits and
// modification times. Skipped with a warning: links that name nothing, a
// link to a folder that holds the folder in hand (a loop, "/" among them),
// anything inside the backup folder, and entries that are neither files nor
// folders (sockets, devices, pipes).
class TreeCopy {
 public:
  TreeCopy(fs::path backup_folder, std::function<void(const std::string&)> warn)
      : backup_folder_(std::move(backup_folder)), warn_(std::move(warn)) {}

  // The total size of the files the copy takes.
  long long measure(const fs::path& source) {
    // With a null target the walk only adds up sizes. The chain starts with the source itself, so
    // a link leading back to it is recognised as a loop.
    long long total = 0;
    chain_ = {fs::canonical(source)};
    walk(source, nullptr, total);
    return total;
  }

  // The walk adds sizes up here too, but the sum is dropped. Resetting the chain also discards
  // entries that an earlier walk ended by an exception left behind.
  void copy(const fs::path& source, const fs::path& target) {
    long long total = 0;
    chain_ = {fs::canonical(source)};
    walk(source, &target, total);
  }

 private:
  // Measuring and copying share this walk, so both apply the same skip rules. A null target means
  // measuring: nothing is written and no warning is given.
  void walk(const fs::path& source, const fs::path* target, long long& total) {
    // Skipped entries are named once, while copying.
    auto warn = [&](const std::string& text) {
      if (target) warn_(text);
    };
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
      const fs::path& path = entry.path();
      std::error_code failed;
      // Resolving links first lets the checks below see where an entry really leads. The error
      // code form keeps one broken link from ending the whole walk.
      const fs::path canonical = fs::canonical(path, failed);
      if (failed) {
        warn("a link that names nothing is skipped - " + path.string());
        continue;
      }
      // The run folder lies under the backup folder. When the source contains both, as /srv
      // contains /srv/backup, the copy would otherwise descend into its own growing output.
      if (is_within(canonical, backup_folder_)) {
        warn("a path inside the backup folder is skipped - " + path.string());
        continue;
      }
      const fs::file_status status = fs::status(path);
      if (fs::is_directory(status)) {
        // With /a and /a/b in the chain, a link to /a is refused because /a/b lies within it. A
        // link to the sibling /a/c is followed, and its content is counted and copied again at
        // that place.
        if (holds_a_folder_in_hand(canonical)) {
          warn("a link to a folder that holds it is skipped - " + path.string());
          continue;
        }
        fs::path child_target;
        if (target) {
          child_target = *target / path.filename();
          fs::create_directories(child_target);
        }
        chain_.push_back(canonical);
        walk(path, target ? &child_target : nullptr, total);
        chain_.pop_back();
      } else if (fs::is_regular_file(status)) {
        // The size is that of the file a link names. A file reached by two paths counts twice,
        // matching the two copies made.
        total += static_cast<long long>(fs::file_size(path));
        if (target) copy_file_with_times(path, *target / path.filename());
      } else {
        warn("an entry that is neither a file nor a folder is skipped - " + path.string());
      }
    }
  }

  // Whether a folder holds one of the folders being walked (entering it would loop).
  bool holds_a_folder_in_hand(const fs::path& folder) const {
    return std::any_of(chain_.begin(), chain_.end(), [&](const fs::path& walked) { return is_within(walked, folder); });
  }

  // The mask 07777 drops the file type bits that st_mode also carries. The times are set after the
  // content, because writing the content gives the copy a new modification time.
  static void copy_file_with_times(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    struct stat source {};
    if (::stat(from.c_str(), &source) != 0) throw Error("can't read the times of " + from.string());
    fs::permissions(to, static_cast<fs::perms>(source.st_mode & 07777));
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw Error("can't set the times of " + to.string());
  }

  fs::path backup_folder_;
  // The canonical folders from the copied folder down to the one in hand.
  std::vector<fs::path> chain_;
  std::function<void(const std::string&)> warn_;
};

}  // namespace

bool BackupJob::is_removed_by_masks(const std::string& file_name, const std::vector<std::string>& include_masks,
                         const std::vector<std::string>& exclude_masks) {
  // "a.tar.gz" gives ".gz", while ".bashrc" and "README" leave the extension empty. Such names
  // match no ordinary mask, so they are removed as soon as include masks exist.
  std::string extension;
  const size_t dot = file_name.rfind('.');
  if (dot != std::string::npos && file_name.find_first_not_of('.') < dot) extension = file_name.substr(dot);
  // Exclude masks are tested first, so an extension listed in both sets is removed.
  if (std::find(exclude_masks.begin(), exclude_masks.end(), extension) != exclude_masks.end()) return true;
  return !include_masks.empty() &&
         std::find(include_masks.begin(), include_masks.end(), extension) == include_masks.end();
}

void BackupJob::run_folder_backups() {
  // A job without folders backs up none.
  if (!settings.folders.folders) return;
  // The folders are copied and archived anew for each destination. An ordinary failure at one is
  // counted and the next still gets its turn.
  for (size_t i = 0; i < destinations.size(); ++i) {
    try {
      create_folder_backup(i);
    } catch (const std::exception& e) {
      catch_job_error(e);
    }
  }
}

void BackupJob::create_folder_backup(size_t destination_index) {
  handle_exceptions_of_class_method([&] {
    info("try to create a folder backup");
    if (!settings.folders.folders) throw Error("missing key: FolderBackups");
    const std::vector<FolderBackup>& folders = *settings.folders.folders;
    const DestinationSlot& destination = destinations.at(destination_index);
    // This local name hides the job's own settings, which are reached through this->settings
    // below.
    const DestinationParams& settings = destination.settings;
    for (const FolderBackup& folder : folders) {
      // The default also names the file in the clean-up and the record when the folder fails
      // before its extension is chosen.
      std::string extension = ".zip";
      std::string name;
      bool name_checked = false;
      const long long errors_before = run.count_errors;
      // Holds whatever is not a std::exception, so that the clean-up and the record are done
      // before it travels on.
      std::exception_ptr passing;
      try {
        try {
          run.severity = Severity::Info;
          name = folder.name;
          check_bare_name(name);
          name_checked = true;
          const std::string& path = folder.path;
          if (path.empty() || path == "/") throw Error("the folder path '" + path + "' names no folder to back up");
          const size_t first = path.find_first_not_of('/');
          const size_t last = path.find_last_not_of('/');
          // Outer slashes are normalised and the path is made absolute: "srv/www" and
          // "//srv/www//" both become "/srv/www/".
          const std::string folder_path =
              first == std::string::npos ? "//" : "/" + path.substr(first, last - first + 1) + "/";
          info("a path to a folder is correct - " + folder_path);
          // This call also makes the copy: true leaves the filtered tree in the run folder under
          // this name, false means nothing was copied.
          if (!is_folder_adapted_to_backup(folder_path, name)) {
            throw Error("the folder " + folder_path + " is larger than the free space");
          }
          info("send a log to a remote server");
          hand_over([&](Map& job) { run_journal.folder_backup_log(job, folder_path); });
          info("send a log to a remote server");
          hand_over([&](Map& job) { run_journal.compress_folder_backup_log(job); });
          if (this->settings.compression.enabled) {
            // The extension the last dump's archives took; none before a dump.
            if (!compressed_extension_) throw Error("missing key: CompressedBackupExtension");
            extension = *compressed_extension_;
          }
          // The empty extension makes the copied folder itself the thing to archive.
          compress_backup(run_folder_, name, extension, "");
          info("try to get a compressed folder size");
          run.archive_size = file_size_of(run_folder_ + name + extension);
          const long long free_space = whole_number(Map(get_disk_free_space(held(run.path_to_backup, "PathToBackup"))));
          // The archive size is in bytes, so a free_space of 2000 admits at most 2000000. The
          // check runs while the copy and the archive both occupy the disk.
          if (*run.archive_size > free_space * 1000) throw Error("folder size is more than free space");
          send_compressed_backup_to_destination(*destination.driver, settings, name,
                                                run_folder_, extension);
        } catch (const std::exception& e) {
          error(std::string("making folder backup failed: ") + e.what());
          catch_job_error(e.what());
        }
      } catch (...) {
        passing = std::current_exception();
      }

      // An unchecked name must not reach the removal: an empty one would make the first path the
      // run folder itself.
      if (name_checked) remove_file_or_dir({run_folder_ + name, run_folder_ + name + extension});
      // Only the errors added by this folder are charged to this destination. With 3 errors in the
      // run and 2 of them elsewhere, the object is recorded with 1.
      note_destination_errors(destination_index, run.count_errors - errors_before);
      record_backup_object(destination_index, folder.name,
                           static_cast<int>(whole_number(BACKUP_TYPES["FOLDER"])), {name + extension},
                           run.count_errors - errors_elsewhere(destination_index));
      if (passing) std::rethrow_exception(passing);
    }
  });
}

bool BackupJob::is_folder_adapted_to_backup(const std::string& path_to_folder, const std::string& folder_name) {
  return handle_exceptions_of_class_method([&] {
    info("try to check a folder to make a folder backup");
    info("get a size of a folder");
    if (!fs::is_directory(path_to_folder)) throw Error("the folder " + path_to_folder + " does not exist");
    const std::string path_to_backup = held(run.path_to_backup, "PathToBackup");
    // The backup folder is made canonical because the walk compares it with canonical paths.
    TreeCopy tree(fs::canonical(path_to_backup), [&](const std::string& text) { warning(text); });
    const long long size = tree.measure(path_to_folder);
    info("get a free space at ubuntu hard drive");
    // The space of the file system the copy and the archive go to.
    const long long free_space = whole_number(Map(get_disk_free_space(path_to_backup)));
    // The test comes before the copy, so a folder that is too large writes nothing. The size
    // includes files the masks remove later, since they are copied first.
    if (size > free_space * 1000) {
      warning("folder size is more than free space");
      return false;
    }
    run.size = size;
    info("create a temp folder for a folder backup");
    const std::string copy = run_folder_ + folder_name;
    create_directory(copy, 0700);
    info("copy a folder");
    tree.copy(path_to_folder, copy);

    info("try to find excluded files in a folder backup");
    const std::vector<std::string> include_masks = FolderSettings::compared(settings.folders.include_masks);
    const std::vector<std::string> exclude_masks = FolderSettings::compared(settings.folders.exclude_masks);
    std::vector<std::string> excluded;
    // The copy holds real files instead of links, so this recursion cannot loop. Paths are
    // collected first and removed afterwards, so the tree does not change under the iterator.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(copy)) {
      // Masks apply to files alone, so a folder whose files are all excluded stays in the archive
      // as an empty folder.
      if (entry.is_directory()) continue;
      if (is_removed_by_masks(entry.path().filename().string(), include_masks, exclude_masks))
        excluded.push_back(entry.path().string());
    }
    if (!excluded.empty()) {
      info("try to remove excluded files from a folder backup");
      remove_file_or_dir(excluded);
    }
    return true;
  });
}

}  // namespace korvex
