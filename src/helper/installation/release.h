// Release tooling of the agent's package: the published versions in the
// release index and the archives of the distribution folder.
#pragma once

#include <string>

namespace korvex {

// Built package archives end in this extension; the platform-independent name
// form is <package>-<version> followed by kBdistSuffix.
inline constexpr const char* kBdistExtension = ".deb";
inline constexpr const char* kBdistSuffix = "_all.deb";
// The build command whose archives are source archives (<package>-<version>.tar.gz).
inline constexpr const char* kSourceArchiveCommand = "source";

// Root of the release index's JSON interface (ends with "/"): the installation
// setting ReleaseIndexUrl, else the public package index.
std::string release_index_root();

// The normalised text of the greatest version of kind `build_mode` ("fr",
// "dev", "a", "b", "rc") that the release index lists for the package, or "0"
// when none. Fails on a failed request, a status outside 200..299
// ("Bad request result code was received during getting current app
// version") or a reply that is not JSON.
std::string get_current_app_version(const std::string& build_mode);

// The version after the current one of that kind: "fr" 2.3.9 -> 2.3.10,
// "rc" 1.2.0rc1 -> 1.2.0rc2. Fails when nothing of the kind is published.
std::string get_app_next_version(const std::string& build_mode);

// Once <app_name>-<dist_next_version> of the kind exists in the distribution
// folder, removes the other archives of that kind there. Failures are printed
// in red, not raised.
void clear_old_dist_versions(const std::string& app_name, const std::string& command,
                             const std::string& dist_next_version);

// Renames the newest built package archive of the distribution folder to the
// platform-independent name form, unless the archive of that name is newer.
// Failures are printed in red, not raised.
void rename_bdist_file(const std::string& app_name, const std::string& version);

}  // namespace korvex
