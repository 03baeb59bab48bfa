#include "helper/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "definitions/error.h"

namespace korvex {

namespace {

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& path) : path_(path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || path.find('\0') != std::string::npos) throw Error(os_error("can't create", path, EINVAL));
  std::string pattern = dir + "." + name + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkostemp creates with O_EXCL: it never opens anything that stands there.
  fd_ = UniqueFd(::mkostemp(buffer.data(), O_CLOEXEC));
  if (!fd_) throw Error(os_error("can't create", path, errno));
  temporary_ = buffer.data();
  if (::fchmod(fd_.get(), 0600) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    throw Error(os_error("can't create", path, err));
  }
}

ReplacingFile::~ReplacingFile() {
  if (!committed_) ::unlink(temporary_.c_str());
}

void ReplacingFile::commit() {
  if (!fd_.close()) {
    const int err = errno;
    throw Error(os_error("can't write", path_, err));
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    throw Error(os_error("can't replace", path_, err));
  }
  committed_ = true;
}

bool set_own_mode(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  // Opened without following a link and checked again on the descriptor, so
  // a name swapped after the lstat is left alone.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  if (::fstat(fd.get(), &st) != 0) return false;
  if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777) == mode) return true;
  if (::fchmod(fd.get(), mode) != 0) throw Error(os_error("can't set the mode of", path, errno));
  return true;
}

}  // namespace korvex
