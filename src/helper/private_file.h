// Writing the agent's private files without following links planted at their
// names: new content goes to a fresh file that replaces the old name, and a
// mode changes only on a file or folder of the agent's own.
#pragma once

#include <sys/types.h>

#include <string>

#include "helper/unique_fd.h"

namespace korvex {

// A fresh file of mode 0600 (whatever the umask), created exclusively under a
// temporary name beside `path`; commit() puts it in place of `path`, replacing
// what stood there (a link planted there is replaced, its target untouched).
// Until then nothing at `path` changes; an uncommitted file is removed when
// the object ends.
class ReplacingFile {
 public:
  // Fails with "can't create '<path>': <reason>".
  explicit ReplacingFile(const std::string& path);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& temporary_path() const { return temporary_; }
  // Closes the file and renames it to `path`; on failure the temporary file
  // is removed and "can't write '<path>': <reason>" (close) or "can't replace
  // '<path>': <reason>" (rename) raised.
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Sets the permission bits of `path` to `mode` when it is a regular file or a
// folder (not a link) owned by the calling user, through a descriptor opened
// without following links; true when done, false (nothing changed) when the
// path is anything else or is missing. Fails with "can't set the mode of
// '<path>': <reason>" when the change itself fails.
bool set_own_mode(const std::string& path, mode_t mode);

}  // namespace korvex
