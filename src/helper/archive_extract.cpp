#include "helper/archive_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "definitions/error.h"
#include "definitions/values.h"
#include "helper/files.h"
#include "helper/process.h"
#include "helper/unique_fd.h"

namespace korvex {

namespace {

namespace fs = std::filesystem;

std::string bare_name(const std::string& path) { return fs::path(path).filename().string(); }

std::string parent_of(const std::string& path) {
  const std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

Error fs_error(const std::string& what, const std::string& path, int err) {
  return Error("can't " + what + " '" + path + "': " + std::strerror(err));
}

// Every regular file that an extraction left in `dir`, at any depth; fails
// for a link or another kind of entry. Folders are not followed through links.
std::vector<std::string> files_in_tree(const std::string& dir, const std::string& archive) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) throw Error(bare_name(archive) + " holds an entry that is not a regular file");
    files.push_back(it->path().string());
  }
  if (ec) throw fs_error("read", dir, ec.value());
  return files;
}

// The one regular file that an extraction left in `dir`.
std::string only_file(const std::string& dir, const std::string& archive) {
  const std::vector<std::string> files = files_in_tree(dir, archive);
  if (files.size() != 1)
    throw Error(bare_name(archive) + " holds " + std::to_string(files.size()) + " files, one was expected");
  return files.front();
}

// Appends the whole of `path` to `out`.
void append_file(int out, const std::string& path, const std::string& target) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw fs_error("read", path, errno);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw fs_error("read", path, errno);
    if (got == 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw fs_error("write", target, errno);
      done += put;
    }
  }
}

}  // namespace

bool is_archive_name(const std::string& file_name) {
  return file_name.ends_with(".zip") || file_name.ends_with(".7z");
}

namespace {

// Fails when an entry of the archive is named by an absolute path or one with
// a ".." step: such an entry would leave the extraction folder (7z keeps it
// inside, under another name, but the archive is not what it claims to be).
void check_entry_paths(const std::string& archive, const CommandOptions& options) {
  const CommandResult listing = run_command_result({"7z", "l", "-slt", "--", archive}, options);
  // An archive 7z cannot list fails its extraction with 7z's own text.
  if (listing.exit_code != 0) return;
  // Entries follow the line of dashes; each starts with its "Path = " line.
  const size_t entries = listing.out.find("\n----------\n");
  if (entries == std::string::npos) return;
  size_t at = entries;
  while ((at = listing.out.find("\nPath = ", at)) != std::string::npos) {
    at += 8;
    const std::string path = listing.out.substr(at, listing.out.find('\n', at) - at);
    bool leaves = path.starts_with('/') || path.starts_with('\\');
    size_t start = 0;
    while (!leaves && start <= path.size()) {
      const size_t end = std::min(path.find_first_of("/\\", start), path.size());
      leaves = path.compare(start, end - start, "..") == 0;
      start = end + 1;
    }
    if (leaves) throw Error(bare_name(archive) + " holds an entry outside its folder");
  }
}

}  // namespace

void extract_archive(const std::string& archive, const std::string& out_dir, const std::string& password) {
  if (password.find_first_of("\r\n") != std::string::npos)
    throw Error("an archive password can not hold a line break");
  // The password is read from standard input, also the empty one (an empty
  // line): 7z never finds a password switch and never waits for input.
  std::vector<std::string> argv{"7z", "x", "-y", "-bso0", "-bsp0", "-o" + out_dir};
  CommandOptions options;
  options.stdin_text = password + "\n";
  check_entry_paths(archive, options);
  create_directory(out_dir);
  argv.push_back("--");
  argv.push_back(archive);
  const CommandResult result = run_command_result(argv, options);
  if (result.exit_code != 0) {
    const std::string& said = result.err.empty() ? result.out : result.err;
    throw Error("failed to extract " + bare_name(archive) + " - " + trimmed(said));
  }
}

std::vector<std::string> extracted_files(const std::string& dir, const std::string& archive) {
  files_in_tree(dir, archive);
  std::vector<std::string> top;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_regular_file(it->symlink_status())) top.push_back(it->path().string());
  }
  if (ec) throw fs_error("read", dir, ec.value());
  std::sort(top.begin(), top.end());
  return top;
}

std::string extract_joined(const std::vector<std::string>& archives, const std::string& target,
                           const std::string& password, FileLife life) {
  if (archives.empty()) throw Error("there is no archive to extract");
  const TemporaryFolder scratch(parent_of(target) + "/.extract.XXXXXX");
  const std::string joined = scratch.path() + "/joined";
  std::string first_name;
  UniqueFd out;
  for (size_t i = 0; i < archives.size(); ++i) {
    const std::string part_dir = scratch.path() + "/" + std::to_string(i);
    extract_archive(archives[i], part_dir, password);
    const std::string file = only_file(part_dir, archives[i]);
    if (i == 0) {
      first_name = bare_name(file);
      if (::rename(file.c_str(), joined.c_str()) != 0) throw fs_error("move", file, errno);
      out = UniqueFd(::open(joined.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
      if (!out) throw fs_error("open", joined, errno);
      if (::fchmod(out.get(), 0600) != 0) throw fs_error("set the mode of", joined, errno);
    } else {
      append_file(out.get(), file, target);
    }
    // Each part goes as soon as it is joined: the disk holds one part at most.
    std::error_code ec;
    fs::remove_all(part_dir, ec);
  }
  if (life == FileLife::Kept && ::fsync(out.get()) != 0) throw fs_error("write", target, errno);
  if (!out.close()) throw fs_error("write", target, errno);
  if (::rename(joined.c_str(), target.c_str()) != 0) throw fs_error("replace", target, errno);
  return first_name;
}

}  // namespace korvex
