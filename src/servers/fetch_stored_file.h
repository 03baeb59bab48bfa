// How an engine's restore gets a stored backup file: the caller fetches the
// file of the bare name given into the local folder given, from wherever the
// job keeps its backups; a file it cannot find is simply not there afterwards.
// Engines work on the local copy alone and know nothing of destinations.
#pragma once

#include <functional>
#include <string>

namespace korvex {

using FetchStoredFile = std::function<void(const std::string& file_name, const std::string& folder)>;

}  // namespace korvex
