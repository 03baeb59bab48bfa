#include "helper/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "helper/logger.h"
#include "helper/utf8.h"
#include "helper/paths.h"
#include "helper/times.h"
#include "helper/unique_fd.h"

namespace korvex {

namespace {

std::string os_error(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

using Fd = UniqueFd;

void write_all(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(os_error("can't write", path));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::string read_all(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error(os_error("can't open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(os_error("can't read", path));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;  // a dangling link counts as nothing
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Folder and name joined: "/" between them unless the folder is empty or
// already ends with "/".
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}


}  // namespace

void create_directory(const std::string& path_to_dir, std::optional<mode_t> mode) {
  handle_function_exceptions([&] {
    if (has_nul(path_to_dir)) throw Error("invalid folder path: it holds a NUL character");
    const std::string path = get_correct_path(path_to_dir);
    // Tested without the final "/", so that a file standing there counts too.
    if (path.size() > 1 && exists(path.substr(0, path.size() - 1))) return;
    if (path.empty()) {
      errno = ENOENT;
      throw Error(os_error("can't create folder", path));
    }
    // Each missing folder from the root down.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string part = path.substr(0, slash);
      const mode_t wanted = mode.value_or(0700);
      if (::mkdir(part.c_str(), wanted) != 0) {
        if (errno == EEXIST) {
          struct stat st {};
          if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made meanwhile
          errno = EEXIST;
        }
        throw Error(os_error("can't create folder", part));
      }
      // Exactly `wanted`, whatever the umask; never through a link swapped in.
      set_own_mode(part, wanted);
    }
  });
}

void remove_file_or_dir(const std::vector<std::string>& path_to_files) {
  handle_function_exceptions([&] {
    for (const std::string& path : path_to_files) {
      if (has_nul(path)) throw Error("refused to remove a path holding a NUL character");
      if (!path.empty() && std::filesystem::path(path).lexically_normal() == "/") {
        throw Error("refused to remove the root folder");
      }
    }
    for (const std::string& path : path_to_files) {
      if (!exists(path)) continue;
      if (::unlink(path.c_str()) == 0) continue;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) throw Error("can't remove '" + path + "': " + ec.message());
    }
  });
}

TemporaryFolder::TemporaryFolder(std::string pattern) {
  if (!::mkdtemp(pattern.data())) {
    const int err = errno;
    const size_t slash = pattern.rfind('/');
    const std::string where = slash == std::string::npos ? "." : pattern.substr(0, slash + 1);
    throw Error("can't create a work folder in " + where + ": " + std::strerror(err));
  }
  path_ = std::move(pattern);
}

TemporaryFolder::~TemporaryFolder() {
  if (keep_) return;
  try {
    remove_file_or_dir({path_});
  } catch (const std::exception&) {
    // Nothing to report to: the folder's owner has already ended.
  }
}

void copy_file(const std::string& path_to_file, const std::string& source_dir, const std::string& destination_dir) {
  handle_function_exceptions([&] {
    if (has_nul(path_to_file)) throw Error("Failed to copy a file: its name holds a NUL character");
    if (path_to_file.empty() || path_to_file == "." || path_to_file == ".." ||
        path_to_file.find('/') != std::string::npos) {
      throw Error("Failed to copy a file: '" + path_to_file + "' is not a bare file name");
    }
    if (has_nul(source_dir) || has_nul(destination_dir)) {
      throw Error("Failed to copy a file: a folder path holds a NUL character");
    }
    const std::string source = join(source_dir, path_to_file);
    const std::string target = join(destination_dir, path_to_file);
    if (!exists(source)) {
      throw Error("Failed to copy a file " + path_to_file + " to " + destination_dir + ". " + source_dir +
                  " dir does not exists.");
    }
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw Error(os_error("can't open", source));
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) throw Error(os_error("can't read", source));
    if (S_ISDIR(src.st_mode)) throw Error("can't copy '" + source + "': it is a folder");
    struct stat dst {};
    if (::stat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      throw Error("can't copy '" + source + "' to '" + target + "': they are the same file");
    }
    ReplacingFile out(destination_dir, path_to_file);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(os_error("can't read", source));
      if (n == 0) break;
      write_all(out.fd(), buf, static_cast<size_t>(n), target);
    }
    out.commit();
  });
}

ReplacingFile::ReplacingFile(const std::string& dir, const std::string& name, FileLife life)
    : temp_(join(dir, "." + name + ".XXXXXX")), target_(join(dir, name)), life_(life) {
  fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) throw Error(os_error("can't create", target_));
  if (::fchmod(fd_, 0600) != 0) {
    const std::string text = os_error("can't create", target_);
    ::close(fd_);
    ::unlink(temp_.c_str());
    fd_ = -1;
    throw Error(text);
  }
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void ReplacingFile::commit() {
  const bool synced = life_ == FileLife::Transient || ::fsync(fd_) == 0;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced || !closed) throw Error(os_error("can't write", target_));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw Error(os_error("can't replace", target_));
  temp_.clear();
}

void check_bare_name(std::string_view name) {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string_view::npos;
  if (!bad) return;
  std::string shown(name);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  throw Error("'" + shown + "' is not a bare file name");
}

bool set_own_mode(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  // Opened without following a link and checked again on the descriptor, so
  // a name swapped after the lstat is left alone.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  if (::fstat(fd.get(), &st) != 0) return false;
  if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    throw Error(os_error("can't set the mode of", path));
  }
  return true;
}

std::string create_test_file(const std::string& path_to_test_file) {
  return handle_function_exceptions([&] {
    const std::string name = "test_file_" + std::to_string(get_time_in_milliseconds()) + ".txt";
    create_directory(path_to_test_file);
    const std::string path = path_to_test_file + name;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) return name;  // a second call within the same millisecond
      throw Error(os_error("can't create", path));
    }
    static const char kContent[] = "Test string";
    write_all(fd.get(), kContent, sizeof kContent - 1, path);
    if (!fd.close()) throw Error(os_error("can't write", path));
    return name;
  });
}

std::vector<std::string> get_file_content_bytes(const std::string& path_to_file) {
  return handle_function_exceptions([&] {
    const std::string data = read_all(path_to_file);
    if (!is_valid_utf8(data)) throw Error("'" + path_to_file + "' is not UTF-8 text");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < data.size()) {
      const size_t end = data.find_first_of("\r\n", start);
      if (end == std::string::npos) {
        lines.push_back(data.substr(start));
        break;
      }
      lines.push_back(data.substr(start, end - start) + "\n");
      start = end + ((data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
  });
}

std::string get_disk_free_space(const std::string& path_to_dir) {
  return handle_function_exceptions([&] {
    if (has_nul(path_to_dir)) throw Error("invalid folder path: it holds a NUL character");
    struct statvfs vfs {};
    if (::statvfs(path_to_dir.c_str(), &vfs) != 0) throw Error(os_error("can't measure free space of", path_to_dir));
    const unsigned long long bytes =
        static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
    return std::to_string(bytes / 1024);
  });
}

std::string approximate_size(double size, bool a_kilobyte_is_1024_bytes) {
  return handle_function_exceptions([&] {
    if (std::isnan(size)) throw Error("File size is not a number");
    if (size < 0) throw Error("File size can not be less the zero");
    static const char* const kDecimal[] = {"KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char* const kBinary[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    const double factor = a_kilobyte_is_1024_bytes ? 1024.0 : 1000.0;
    const char* const* units = a_kilobyte_is_1024_bytes ? kBinary : kDecimal;
    for (int i = 0; i < 8; ++i) {
      size /= factor;
      if (size < factor) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f%s", size, units[i]);
        return std::string(buf);
      }
    }
    throw Error("Too much bit file size");
  });
}

}  // namespace korvex
