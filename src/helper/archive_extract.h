// Unpacking of backup archives (".zip" and ".7z" alike) with the `7z` archiver.
// The archive password reaches 7z on its standard input, never its arguments.
#pragma once

#include <string>
#include <vector>

namespace korvex {

// Whether a stored file name is an archive the agent unpacks (".zip", ".7z").
bool is_archive_name(const std::string& file_name);

// Extracts every entry of `archive` into the folder `out_dir` (created 0700
// when missing) with `7z x`. A non-empty password is written to 7z's standard
// input; it cannot hold a line break. Fails with "failed to extract <archive's
// bare name> - <7z's error output>" (a wrong or missing password, a damaged or
// missing archive); entries already written stay for the caller to remove.
void extract_archive(const std::string& archive, const std::string& out_dir, const std::string& password = "");

// Unpacks the archives of one backup, each holding exactly one file (a whole
// dump, or the parts of a split one in their order), and joins their files in
// that order into `target`: mode 0600, put in place only once complete. Works
// in a fresh 0700 folder beside `target`, removed on every path. Fails with
// extract_archive's text, "<archive's bare name> holds <n> files, one was
// expected", "<archive's bare name> holds an entry that is not a regular
// file", or a file system error naming the path. Returns the bare name of
// the first archive's file (of a split dump, its first part "<name>.001<ext>").
std::string extract_joined(const std::vector<std::string>& archives, const std::string& target,
                           const std::string& password = "");

}  // namespace korvex
