// Private run folders. A job run, a restore or a download works in a 0700
// folder of its own whose owner marker names the process working there (pid
// and start time). A folder whose process ended without removing it (a killed
// run) is told by that marker and removed by the next sweep; a live run's
// folder, and any folder without a marker, is never touched.
#pragma once

#include <string>
#include <vector>

namespace korvex {

// The marker's bare name inside each run folder.
inline constexpr const char* kRunOwnerFile = ".run-owner";

// Creates `folder` (0700, with its missing parents, its mode set even when it
// existed) and records the calling process as its owner. Fails like
// create_directory, or with "can't create '<marker>': <reason>".
void make_run_folder(const std::string& folder);

// Drops the owner marker: the folder stays for good (files kept after a failed
// upload) and no sweep removes it. Never fails.
void keep_run_folder(const std::string& folder);

// Removes every folder directly below `parent` whose marker names a process
// that has ended, each logged once at warning level with its size; returns
// their paths. Links, folders without a readable marker and folders of live
// processes stay; a missing parent is nothing to do. Never fails: a folder
// that cannot be measured or removed is logged and left for the next sweep.
std::vector<std::string> remove_dead_run_folders(const std::string& parent);

}  // namespace korvex
