// The transfer layer's FTP, FTPS and SFTP requests against the loopback
// vsftpd and sshd: uploads, size queries, name listings, quote commands, and
// the refusals (unverified certificates, unknown host keys).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "helper/transfer.h"
#include "support/services.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

// 300 KB in a file: the size that lost data over FTPS with TLS 1.3.
class Payload {
 public:
  Payload() : path_(fs::temp_directory_path() / ("korvex-payload-" + std::to_string(::getpid()))) {
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(path_, std::ios::binary) << bytes;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Payload() {
    ::close(fd_);
    fs::remove(path_);
  }
  TransferBody body() const { return TransferBody::from_descriptor(fd_, 0, kSize); }
  static constexpr std::int64_t kSize = 300000;

 private:
  fs::path path_;
  int fd_ = -1;
};

std::string failure_of(const TransferRequest& request) {
  try {
    perform_transfer(request);
  } catch (const TransferError& e) {
    return e.what();
  }
  return "(no failure)";
}

struct FtpMode {
  const char* name;
  const char* scheme;
  const char* port_fact;
  FtpTls tls;
};

TransferRequest ftp_request(const FtpMode& mode, const std::string& path) {
  TransferRequest r;
  r.url = std::string(mode.scheme) + "://127.0.0.1:" + service_fact(mode.port_fact) + path;
  r.protocols = mode.scheme;
  r.ftp_tls = mode.tls;
  r.user = service_fact("FTP_USER");
  r.password = service_fact("FTP_PASSWORD");
  r.ca_file = service_fact("FTP_CA_FILE");
  return r;
}

TEST(TransferFtp, UploadsSizesListingsAndCommandsInEachMode) {
  Payload payload;
  const FtpMode modes[] = {{"plain", "ftp", "FTP_PORT", FtpTls::None},
                           {"explicit", "ftp", "FTP_PORT", FtpTls::Explicit},
                           {"implicit", "ftps", "FTP_IMPLICIT_PORT", FtpTls::Implicit}};
  const fs::path root = service_fact("FTP_ROOT");
  for (const FtpMode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::string folder = std::string("/kx-") + mode.name + "/deep/";
    // Several uploads, each whole on the server (TLS is capped below 1.3).
    for (int i = 0; i < 4; ++i) {
      TransferRequest up = ftp_request(mode, folder + "f" + std::to_string(i));
      up.method = "PUT";
      up.body = payload.body();
      up.create_missing_dirs = true;
      EXPECT_EQ(perform_transfer(up).uploaded, Payload::kSize);
      EXPECT_EQ(fs::file_size(root / ("kx-" + std::string(mode.name)) / "deep" / ("f" + std::to_string(i))),
                static_cast<std::uintmax_t>(Payload::kSize));
    }
    TransferRequest size = ftp_request(mode, folder + "f0");
    size.no_body = true;
    EXPECT_EQ(perform_transfer(size).content_length, Payload::kSize);

    TransferRequest list = ftp_request(mode, folder);
    list.names_only = true;
    EXPECT_EQ(perform_transfer(list).body, "f0\r\nf1\r\nf2\r\nf3\r\n");

    TransferRequest clean = ftp_request(mode, folder);
    clean.no_body = true;
    clean.quote_before = {"RNFR f3", "RNTO g3", "DELE f0", "DELE f1", "DELE f2", "DELE g3"};
    perform_transfer(clean);
    TransferRequest rmd = ftp_request(mode, "/");
    rmd.no_body = true;
    rmd.quote_before = {"RMD " + folder, std::string("RMD /kx-") + mode.name};
    perform_transfer(rmd);
    EXPECT_FALSE(fs::exists(root / ("kx-" + std::string(mode.name))));
  }
}

TEST(TransferFtp, TlsIsVerifiedAndNeverDropped) {
  const FtpMode explicit_tls{"explicit", "ftp", "FTP_PORT", FtpTls::Explicit};
  const FtpMode implicit_tls{"implicit", "ftps", "FTP_IMPLICIT_PORT", FtpTls::Implicit};
  for (const FtpMode& mode : {explicit_tls, implicit_tls}) {
    SCOPED_TRACE(mode.name);
    TransferRequest r = ftp_request(mode, "/");
    r.names_only = true;
    r.ca_file.clear();  // the system's CAs do not know the test CA
    EXPECT_EQ(failure_of(r).rfind("SSL certificate problem: ", 0), 0u) << failure_of(r);
  }
  TransferRequest wrong_scheme = ftp_request(implicit_tls, "/");
  wrong_scheme.url = "ftp://127.0.0.1:" + service_fact("FTP_PORT") + "/";
  EXPECT_EQ(failure_of(wrong_scheme), "implicit FTPS needs an ftps:// address");
  // The password never shows in a failure.
  TransferRequest bad_login = ftp_request(explicit_tls, "/");
  bad_login.user = "nobody-" + service_fact("FTP_USER");
  const std::string text = failure_of(bad_login);
  EXPECT_EQ(text.find(service_fact("FTP_PASSWORD")), std::string::npos) << text;
  EXPECT_NE(text, "(no failure)");
}

TransferRequest sftp_request(const std::string& path) {
  TransferRequest r;
  r.url = "sftp://127.0.0.1:" + service_fact("SSH_PORT") + path;
  r.protocols = "sftp";
  r.user = service_fact("SSH_USER");
  r.password = service_fact("SSH_PASSWORD");
  r.known_hosts_file = service_fact("SSH_KNOWN_HOSTS");
  return r;
}

TEST(TransferSftp, KnownHostKeyUploadListAndRemove) {
  Payload payload;
  const fs::path home = service_fact("SSH_HOME");
  TransferRequest up = sftp_request("/~/kx-sftp/p.bin");
  up.method = "PUT";
  up.body = payload.body();
  up.create_missing_dirs = true;
  perform_transfer(up);
  EXPECT_EQ(fs::file_size(home / "kx-sftp" / "p.bin"), static_cast<std::uintmax_t>(Payload::kSize));

  TransferRequest list = sftp_request("/~/kx-sftp/");
  list.names_only = true;
  const std::string names = perform_transfer(list).body;
  EXPECT_NE(names.find("p.bin\n"), std::string::npos) << names;

  TransferRequest rm = sftp_request("/~/");
  rm.no_body = true;
  rm.quote_before = {"rm " + (home / "kx-sftp" / "p.bin").string(), "rmdir " + (home / "kx-sftp").string()};
  perform_transfer(rm);
  EXPECT_FALSE(fs::exists(home / "kx-sftp"));
}

TEST(TransferSftp, UnknownOrChangedHostKeysAreRefused) {
  const fs::path home = service_fact("SSH_HOME");
  const fs::path dir = fs::temp_directory_path() / ("korvex-kh-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Another key recorded for this host, and a file naming no key for it.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (dir / "other").string() + "' >/dev/null").c_str()),
            0);
  std::string other_key;
  std::getline(std::ifstream(dir / "other.pub"), other_key);
  std::ofstream(dir / "changed") << "[127.0.0.1]:" << service_fact("SSH_PORT") << " "
                                 << other_key.substr(0, other_key.rfind(' ')) << "\n";
  std::ofstream(dir / "empty");
  for (const char* file : {"changed", "empty"}) {
    SCOPED_TRACE(file);
    const std::string before = [&] {
      std::ifstream in(dir / file);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    TransferRequest r = sftp_request("/~/kx-refused");
    r.known_hosts_file = (dir / file).string();
    r.method = "PUT";
    r.body = TransferBody::from_text("x");
    const std::string text = failure_of(r);
    EXPECT_NE(text, "(no failure)");
    EXPECT_EQ(text.find(service_fact("SSH_PASSWORD")), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(home / "kx-refused"));
    std::ifstream in(dir / file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);  // nothing added
  }
  TransferRequest none = sftp_request("/~/kx-refused");
  none.known_hosts_file.clear();
  EXPECT_EQ(failure_of(none), "an SFTP transfer needs a known-hosts file");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvex::test
