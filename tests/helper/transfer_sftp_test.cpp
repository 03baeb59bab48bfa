// The transfer layer's SFTP requests against the loopback sshd: host keys
// checked against a known-hosts file, uploads, listings and quote commands.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "helper/transfer.h"
#include "helper/transfer_support.h"
#include "support/services.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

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
