// Shared pieces of the FTP and SFTP transfer tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "helper/transfer.h"

namespace korvex::test {

// 300 KB in a file: the size that lost data over FTPS with TLS 1.3.
class Payload {
 public:
  Payload() : path_(std::filesystem::temp_directory_path() / ("korvex-payload-" + std::to_string(::getpid()))) {
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(path_, std::ios::binary) << bytes;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Payload() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  TransferBody body() const { return TransferBody::from_descriptor(fd_, 0, kSize); }
  static constexpr std::int64_t kSize = 300000;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

inline std::string failure_of(const TransferRequest& request) {
  try {
    perform_transfer(request);
  } catch (const TransferError& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace korvex::test
