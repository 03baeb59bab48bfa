// The Google Drive destination in the shared driver suite, against the fake
// Google Drive run as its program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/driver_suite.h"
#include "destinations/gdrive_sink/google_destination.h"
#include "support/fake_drive.h"

namespace korvex::test {
namespace {

std::unique_ptr<FakeDriveProcess> g_fake;
std::string g_token;

class DriveEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_fake = std::make_unique<FakeDriveProcess>(FAKE_DRIVE_PROGRAM, "google");
    g_token = g_fake->mint_token("", 24 * 3600);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "GoogleDriveApiRoot=" << g_fake->root() << "\n";
  }
  void TearDown() override { g_fake.reset(); }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DriveEnvironment);

DriverBackend google_backend() {
  DriverBackend b;
  b.name = "fake_google";
  b.settings = [](const std::string& folder) {
    return DestinationParams{
        {"DestinationId", 1}, {"DestinationType", 5}, {"DestinationPath", "/" + folder}, {"AccessToken", g_token}};
  };
  b.make = [](const DestinationParams& p, const TransferTuning&) -> DestinationPtr {
    return std::make_unique<GoogleDestination>(p);
  };
  return b;
}

INSTANTIATE_TEST_SUITE_P(Google, DriverSuite, ::testing::Values(google_backend()), backend_name);

}  // namespace
}  // namespace korvex::test
