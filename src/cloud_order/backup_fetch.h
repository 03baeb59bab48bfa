// Fetching the stored files of one backup object into a private folder, and
// making of them the one dump a database restore reads. Shared by the restore
// and the download handlers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "destinations/destination_driver.h"
#include "helper/files.h"

namespace korvex {

// The private folder of one restore or download: a fresh folder
// "<working_dir><name>.XXXXXX/" of mode 0700 (working_dir is created 0700 when
// missing) carrying the run-folder owner marker (run_folder.h), so that when
// the process is killed the next job start or collector pass removes it.
// Removed with everything in it when the object ends, whichever way; keep()
// leaves it in place for good instead.
class WorkFolder {
 public:
  // `name` is a bare name that names the work by its id ("restore-17"). Fails
  // with check_bare_name's text, "can't create a work folder in
  // <working_dir>: <reason>" or make_run_folder's text.
  WorkFolder(const std::string& working_dir, const std::string& name);

  // Ends with "/".
  const std::string& path() const { return path_; }
  // The folder stays when the object ends, and no sweep removes it.
  void keep();

 private:
  TemporaryFolder folder_;
  std::string path_;
};

// Removes the folders that WorkFolder objects named `name` left in
// working_dir ("<name>.XXXXXX", not links) when their process was killed and
// could not remove them; returns their paths. Nothing else in working_dir is
// touched. Fails with a file system error naming the path.
std::vector<std::string> remove_work_folders(const std::string& working_dir, const std::string& name);

// Fetches the stored file `file_name` through `destination` (connected by the
// caller) into folder + file_name, replacing what stood there, and returns
// that path. The driver writes into a fresh hidden folder inside `folder`; the
// file counts only once download_file has returned, it is a regular file (not
// a link) and its size equals what get_uploaded_file_size reports; only then
// is it renamed into place. Fails with check_bare_name's text, the driver's
// text, "<name> was not downloaded", "<name> was downloaded as something
// other than a regular file", "<name> was downloaded with <n> bytes, the
// destination holds <m>", or a file system error naming the path; nothing from
// this attempt is left then (a file already at folder + file_name stays).
std::string fetch_backup_file(DestinationDriver& destination, const std::string& file_name,
                              const std::string& folder);

// The dump of one backup object, unpacked from its fetched archives (one
// archive, or the parts of a split one in part order) with the one extractor
// (the password on 7z's standard input) into `out_dir`, which is removed first
// when present and created 0700. One archive: the dump is the first regular
// file directly in out_dir by sorted name; nullopt when there is none. Several:
// each must hold exactly one file, and they are joined in the given order
// into out_dir + "/" + the dump's name before the split (split_dump_name of
// the first part's file). Any extracted entry that is a link or neither a
// regular file nor a folder fails the extraction. Fails with the extractor's
// texts (archive_extract.h) or a file system error naming the path.
std::optional<std::string> unpack_backup(const std::vector<std::string>& archives, const std::string& out_dir,
                                         const std::string& password);

// The name of a dump before the split cut it into parts: a part's file name
// "<name>.<kkk><extension>" (three digits) without ".<kkk>"; any other name
// unchanged. "sales202401311530.002.sql" gives "sales202401311530.sql".
std::string split_dump_name(const std::string& part_name);

}  // namespace korvex
