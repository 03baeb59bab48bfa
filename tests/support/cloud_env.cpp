#include "support/cloud_env.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include "support/test_env.h"

namespace korvex::test {

namespace {

std::unique_ptr<FakeCloud> g_cloud;

// Starts the fake and names it in the settings file before any code of the
// process reads the configuration.
class CloudEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_cloud = std::make_unique<FakeCloud>();
    const char* conf = std::getenv("KORVEX_CONF");
    ASSERT_NE(conf, nullptr);
    std::ofstream out(conf, std::ios::app);
    out << "WebApiPath=" << g_cloud->root() << "\n"
        << "WebApiCaFile=" << trusted_ca_path() << "\n";
    prepare_app_dir(true);
  }
  void TearDown() override { g_cloud.reset(); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new CloudEnvironment);

}  // namespace

FakeCloud& cloud() { return *g_cloud; }

std::string trusted_ca_path() { return temp_root() + "tls/ca.pem"; }

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace korvex::test
