// The transfer layer's FTP and FTPS requests against the loopback vsftpd:
// uploads, size queries, name listings, quote commands, and the refusals.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "helper/transfer.h"
#include "helper/transfer_support.h"
#include "support/services.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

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
    EXPECT_EQ(perform_transfer(list).body, "f0\nf1\nf2\nf3\n");

    // Quote commands run before the folder is entered: paths from the login folder.
    const std::string rel = folder.substr(1);
    TransferRequest clean = ftp_request(mode, folder);
    clean.no_body = true;
    clean.quote_before = {"RNFR " + rel + "f3", "RNTO " + rel + "g3"};
    for (const char* name : {"f0", "f1", "f2", "g3"}) clean.quote_before.push_back("DELE " + rel + name);
    perform_transfer(clean);
    TransferRequest rmd = ftp_request(mode, "/");
    rmd.no_body = true;
    rmd.quote_before = {"RMD " + rel, std::string("RMD kx-") + mode.name};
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

}  // namespace
}  // namespace korvex::test
