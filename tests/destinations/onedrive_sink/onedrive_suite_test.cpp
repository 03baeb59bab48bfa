// The OneDrive and OneDrive for Business destinations in the shared driver
// suite, against the fake Microsoft Graph run as its program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "destinations/driver_suite.h"
#include "destinations/onedrive_biz/onedrive_business_destination.h"
#include "destinations/onedrive_sink/onedrive_destination.h"
#include "support/fake_drive.h"

namespace korvex::test {
namespace {

std::unique_ptr<FakeDriveProcess> g_fake;
std::string g_token;

class GraphEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_fake = std::make_unique<FakeDriveProcess>(FAKE_DRIVE_PROGRAM, "onedrive");
    g_token = g_fake->mint_token("", 24 * 3600);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "OneDriveApiRoot=" << g_fake->root() << "/v1.0\n";
  }
  void TearDown() override { g_fake.reset(); }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new GraphEnvironment);

template <class T>
DriverBackend graph_backend(const std::string& name, int type) {
  DriverBackend b;
  b.name = name;
  // Each type in a folder of its own, two levels down.
  b.settings = [name, type](const std::string& folder) {
    return DestinationParams{{"DestinationId", 1},
                             {"DestinationType", type},
                             {"DestinationPath", "/" + name + "/" + folder + "/"},
                             {"AccessToken", g_token}};
  };
  b.make = [](const DestinationParams& p, const TransferTuning&) -> DestinationPtr { return std::make_unique<T>(p); };
  // A token Graph never issued, and no refresher to replace it.
  b.wrong_login = [settings = b.settings](const std::string& folder) {
    DestinationParams p = settings(folder);
    p["AccessToken"] = "EwBwA8l6BAAU-not-issued";
    return p;
  };
  b.login_error = "Access token has expired or is not yet valid.";
  b.wrong_secret = "EwBwA8l6BAAU-not-issued";
  return b;
}

INSTANTIATE_TEST_SUITE_P(Graph, DriverSuite,
                         ::testing::Values(graph_backend<OneDriveDestination>("fake_onedrive", 6),
                                           graph_backend<OneDriveBusinessDestination>("fake_onedrive_business", 7)),
                         backend_name);

}  // namespace
}  // namespace korvex::test
