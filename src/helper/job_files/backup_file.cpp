#include "helper/job_files/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "definitions/error.h"

namespace korvex {

void check_backup_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("cannot read the backup file " + path + ": " + std::strerror(errno));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0 || !S_ISREG(st.st_mode)) throw Error("the backup file " + path + " is not a regular file");
  if (st.st_size == 0) throw Error("the backup file " + path + " is empty");
}

}  // namespace korvex
