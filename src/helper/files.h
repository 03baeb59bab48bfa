// Local files, folders and sizes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Creates the folder (normalised by get_correct_path) with its missing
// parents; does nothing when something exists there. Folders it creates get
// `mode` exactly (whatever the umask), 0700 when none is given.
// A folder made meanwhile by another process is no failure.
void create_directory(const std::string& path_to_dir, std::optional<mode_t> mode = std::nullopt);

// Deletes each path in order: missing ones are skipped, files and links are
// unlinked, folders removed with everything below them. Every path is checked
// before anything is deleted: a path holding NUL, and the root folder, fail.
void remove_file_or_dir(const std::vector<std::string>& path_to_files);

// A fresh folder of mode 0700 made from `pattern` (a path ending in
// "XXXXXX", as mkdtemp(3) takes it), removed with everything in it when the
// object ends, whichever way, unless keep() was called. Fails with "can't
// create a work folder in <the pattern's folder>: <reason>".
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string pattern);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // The folder's path, without a final "/".
  const std::string& path() const { return path_; }
  // The folder stays when the object ends.
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// Copies source_dir/path_to_file to destination_dir/path_to_file (content
// only; the file gets mode 0600) through a hidden temporary name in
// destination_dir, synced and renamed over the target, so a failed copy
// leaves no partial file and an existing target unchanged.
// path_to_file must be a bare file name. A
// missing source fails with "Failed to copy a file <name> to <destination_dir>.
// <source_dir> dir does not exists.".
void copy_file(const std::string& path_to_file, const std::string& source_dir, const std::string& destination_dir);

// Whether a written file must be on the disk before it takes its name. Kept:
// what the agent keeps or hands over (a stored backup copy, a download,
// settings), which must survive a crash of the machine once it is in place.
// Transient: a file that lives only inside one run (a dump read once by the
// archiver and removed); a crash ends its run anyway, so a sync would only
// make the run wait for the disk.
enum class FileLife { Kept, Transient };

// A file written under a hidden temporary name in `dir` (".<name>.XXXXXX",
// mode 0600, created fresh) and put in place as dir/name by commit(), synced
// first when it is Kept, so the target never holds a partial file. Until
// commit() succeeds the target stays as it was; the destructor removes the
// temporary file.
class ReplacingFile {
 public:
  // Fails with "can't create '<target>': <reason>".
  ReplacingFile(const std::string& dir, const std::string& name, FileLife life = FileLife::Kept);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  int fd() const { return fd_; }
  const std::string& target() const { return target_; }
  // Syncs (a Kept file), closes and renames over the target; fails with
  // "can't write '<target>': ..." or "can't replace '<target>': ...".
  void commit();

 private:
  std::string temp_;
  std::string target_;
  FileLife life_;
  int fd_ = -1;
};

// Refuses a name that is not a bare file name before it becomes part of a
// path or reaches any request: empty, ".", "..", or holding "/", NUL, CR or LF
// (which would split an FTP command). Fails with "'<name>' is not a bare file
// name", control characters shown as "?".
void check_bare_name(std::string_view name);

// Sets the permission bits of `path` to `mode` when it is a regular file or a
// folder (not a link) owned by the calling user, through a descriptor opened
// without following links; true when done, false (nothing changed) when the
// path is anything else or is missing. Fails with "can't set the mode of
// '<path>': <reason>" when the change itself fails.
bool set_own_mode(const std::string& path, mode_t mode);

// Creates the folder and in it "test_file_<milliseconds>.txt" holding "Test
// string"; returns the file's bare name.
std::string create_test_file(const std::string& path_to_test_file);

// The lines of a UTF-8 text file, each with its line end as "\n" (the last one
// without when the file does not end with one). Fails on invalid UTF-8.
std::vector<std::string> get_file_content_bytes(const std::string& path_to_file);

// Space available to the agent on the file system holding `path_to_dir`, in
// 1024-byte blocks, as decimal text.
std::string get_disk_free_space(const std::string& path_to_dir);

// A byte count for people: "{:.3f}" and the unit, "KB".."YB" (factor 1000) or
// "KiB".."YiB" (1024). Negative sizes fail with "File size can not be less the
// zero", sizes beyond the units with "Too much bit file size".
std::string approximate_size(double size, bool a_kilobyte_is_1024_bytes = false);

}  // namespace korvex
