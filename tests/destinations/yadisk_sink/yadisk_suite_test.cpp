// The Yandex Disk destination in the shared driver suite, against the fake
// Yandex Disk run as its program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/driver_suite.h"
#include "destinations/yadisk_sink/yandex_disk_destination.h"
#include "support/fake_drive.h"

namespace korvex::test {
namespace {

std::unique_ptr<FakeDriveProcess> g_fake;
std::string g_token;

class DiskEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_fake = std::make_unique<FakeDriveProcess>(FAKE_DRIVE_PROGRAM, "yadisk");
    g_token = g_fake->mint_token("", 24 * 3600);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "YandexDiskApiRoot=" << g_fake->root() << "/v1\n";
  }
  void TearDown() override { g_fake.reset(); }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DiskEnvironment);

DriverBackend disk_backend() {
  DriverBackend b;
  b.name = "fake_yadisk";
  // Two levels down, so the folder is made level by level.
  b.settings = [](const std::string& folder) {
    return DestinationParams{{"DestinationId", 1},
                             {"DestinationType", 10},
                             {"DestinationPath", "/Backups/" + folder + "/"},
                             {"AccessToken", g_token}};
  };
  b.make = [](const DestinationParams& p, const TransferTuning&) -> DestinationPtr {
    return std::make_unique<YandexDiskDestination>(p);
  };
  b.wrong_login = [settings = b.settings](const std::string& folder) {
    DestinationParams p = settings(folder);
    p["AccessToken"] = "y0_AgAAAAnot-issued";
    return p;
  };
  b.login_error = "Yandex Disk error. The access token was refused: Unauthorized";
  b.wrong_secret = "y0_AgAAAAnot-issued";
  return b;
}

INSTANTIATE_TEST_SUITE_P(YandexDisk, DriverSuite, ::testing::Values(disk_backend()), backend_name);

}  // namespace
}  // namespace korvex::test
