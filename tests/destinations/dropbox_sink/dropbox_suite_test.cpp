// The Dropbox destination in the shared driver suite, against the fake
// Dropbox run as its program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/driver_suite.h"
#include "destinations/dropbox_sink/dropbox_destination.h"
#include "support/fake_drive.h"

namespace korvex::test {
namespace {

std::unique_ptr<FakeDriveProcess> g_fake;
std::string g_token;

class DropboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_fake = std::make_unique<FakeDriveProcess>(FAKE_DRIVE_PROGRAM, "dropbox");
    g_token = g_fake->mint_token("sl.dropbox-suite-token", 24 * 3600);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "DropboxApiRoot=" << g_fake->root() << "/2\nDropboxContentRoot=" << g_fake->content_root() << "/2\n";
  }
  void TearDown() override { g_fake.reset(); }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DropboxEnvironment);

DriverBackend dropbox_backend() {
  DriverBackend b;
  b.name = "fake_dropbox";
  b.settings = [](const std::string& folder) {
    return DestinationParams{{"DestinationId", 4},
                             {"DestinationType", 4},
                             {"DestinationPath", "/suite/" + folder + "/"},
                             {"AccessToken", g_token}};
  };
  b.make = [](const DestinationParams& p, const TransferTuning&) -> DestinationPtr {
    return std::make_unique<DropBoxDestination>(p);
  };
  // A token Dropbox never issued; nothing can renew it.
  b.wrong_login = [settings = b.settings](const std::string& folder) {
    DestinationParams p = settings(folder);
    p["AccessToken"] = "sl.not-issued-token";
    return p;
  };
  b.login_error = "invalid_access_token";
  b.wrong_secret = "sl.not-issued-token";
  return b;
}

INSTANTIATE_TEST_SUITE_P(Dropbox, DriverSuite, ::testing::Values(dropbox_backend()), backend_name);

}  // namespace
}  // namespace korvex::test
