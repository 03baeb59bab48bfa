// The agent's container image, built by scripts/container-image from this
// build's package on the docker fixture's engine (no network at build or run,
// nothing from a public registry), and the service it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "definitions/values.h"
#include "helper/process.h"
#include "helper/process_identity.h"
#include "state_store/local_db.h"
#include "support/fake_cloud_process.h"
#include "support/fresh_state.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const char* const kContainer = "korvex_linux";

std::string docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  return trimmed(run_command(args));
}

// The image, named under the loopback registry so that nothing could ever
// be looked up elsewhere; built once per test program.
const std::string& image() {
  static const std::string name = [] {
    const std::string wanted = test::service_fact("DOCKER_REGISTRY") + "/korvex-image-test/korvex:" KORVEX_PACKAGE_VERSION;
    CommandOptions options;
    options.env["KORVEX_BASE_CACHE"] = KORVEX_BASE_CACHE;
    return trimmed(run_command({KORVEX_SOURCE_DIR "/scripts/container-image", KORVEX_DEB_PATH, wanted}, options));
  }();
  return name;
}

class DockerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string path = test::service_fact("DOCKER_BIN_DIR") + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("DOCKER_HOST", test::service_fact("DOCKER_HOST").c_str(), 1);
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DockerEnvironment);

class ContainerImage : public ::testing::Test {
 protected:
  void SetUp() override { run_command_result({"docker", "rm", "-f", kContainer}); }
  void TearDown() override { run_command_result({"docker", "rm", "-f", kContainer}); }
};

TEST_F(ContainerImage, CarriesThePackageVersionItsVolumesAndTiniAsEntry) {
  const Map config = parse_json(docker({"image", "inspect", "-f", "{{json .Config}}", image()}), "image config");
  EXPECT_EQ(config["Labels"]["org.opencontainers.image.version"], KORVEX_PACKAGE_VERSION);
  EXPECT_EQ(config["Volumes"], (Map{{"/etc/korvex", Map::object()}, {"/opt/korvex", Map::object()}}));
  EXPECT_EQ(config["Entrypoint"], (Map::array({"/usr/bin/tini", "-g", "--"})));
  EXPECT_EQ(config["Cmd"], (Map::array({"/usr/local/bin/korvex", "--init"})));
  // Installed by dpkg, so the agent's version readers see the package.
  EXPECT_EQ(docker({"run", "--rm", "--network", "none", "--entrypoint", "dpkg-query", image(), "-W", "-f",
                    "${Version} ${Status}", "korvex"}),
            KORVEX_PACKAGE_VERSION " install ok installed");
  // Root-only folders for the settings and the application.
  EXPECT_EQ(docker({"run", "--rm", "--network", "none", "--entrypoint", "stat", image(), "-c", "%a %U", "/etc/korvex",
                    "/opt/korvex"}),
            "700 root\n700 root");
}

}  // namespace
}  // namespace korvex
