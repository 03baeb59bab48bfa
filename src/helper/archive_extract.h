// Unpacking of backup archives (".zip" and ".7z" alike) with the `7z` archiver.
// The archive password reaches 7z on its standard input, never its arguments.
#pragma once

#include <string>
#include <vector>

#include "helper/files.h"

namespace korvex {

// Whether a stored file name is an archive the agent unpacks (".zip", ".7z").
bool is_archive_name(const std::string& file_name);

// Extracts every entry of `archive` into the folder `out_dir` (created 0700
// when missing) with `7z x`. The password goes to 7z's standard input as one
// line (an empty one when there is none, so 7z never waits and no password
// switch is given); it cannot hold a line break. Fails with "failed to extract <archive's
// bare name> - <7z's error output>" (a wrong or missing password, a damaged or
// missing archive); entries already written stay for the caller to remove.
// Before anything is written the entries' names are listed: an entry named by
// an absolute path or with a ".." step fails with "<archive's bare name>
// holds an entry outside its folder".
void extract_archive(const std::string& archive, const std::string& out_dir, const std::string& password = "");

// Checks what an extraction of `archive` left in `dir` and returns the
// regular files directly in `dir`, as full paths sorted by name. Every entry
// of the tree must be a regular file or a folder: a link (which could lead
// outside `dir`) or any other kind fails with "<archive's bare name> holds an
// entry that is not a regular file".
std::vector<std::string> extracted_files(const std::string& dir, const std::string& archive);

// Unpacks the archives of one backup, each holding exactly one file (a whole
// dump, or the parts of a split one in their order), and joins their files in
// that order into `target`: mode 0600, put in place only once complete (and
// synced first unless `life` is Transient: a dump loaded and removed). Works
// in a fresh 0700 folder beside `target`, removed on every path. Returns the
// bare name of the first archive's file. Fails with extract_archive's text,
// "<archive's bare name> holds <n> files, one was expected", "<archive's bare
// name> holds an entry that is not a regular file", or a file system error
// naming the path.
std::string extract_joined(const std::vector<std::string>& archives, const std::string& target,
                           const std::string& password = "", FileLife life = FileLife::Kept);

}  // namespace korvex
