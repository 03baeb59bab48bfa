// The agent's container image, built by scripts/container-image from this
// build's package on the docker fixture's engine (no network at build or run,
// nothing from a public registry), and the service it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "definitions/values.h"
#include "helper/process.h"
#include "helper/process_identity.h"
#include "state_store/local_db.h"
#include "support/fake_cloud_process.h"
#include "support/fresh_state.h"
#include "support/process_facts.h"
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
  // The agent reads its version from the package tool.
  EXPECT_THAT(docker({"run", "--rm", "--network", "none", image(), "/usr/local/bin/korvex", "--version"}),
              HasSubstr("Current korvex version: " KORVEX_PACKAGE_VERSION));
  // Root-only folders for the settings and the application.
  EXPECT_EQ(docker({"run", "--rm", "--network", "none", "--entrypoint", "stat", image(), "-c", "%a %U", "/etc/korvex",
                    "/opt/korvex"}),
            "700 root\n700 root");
}

using test::children_of;
using test::command_line;

// The service started by the image's own command in a container named as the
// documented one, with the engine's socket and the two volumes mounted (the
// test's root holds the application folder "app/"): tini
// as PID 1, the service below it and its four workers below that, polling the
// Korvex Cloud stand-in on the host's loopback; `docker stop` ends them all.
TEST_F(ContainerImage, RunsTheServiceUnderTiniUntilTheContainerStops) {
  test::FakeCloudProcess cloud(KORVEX_FAKE_CLOUD_BIN);
  const std::string etc = test::temp_root() + "etc/";
  fs::create_directories(etc);
  test::write_file(etc + "korvex.conf", std::string("SECRET_KEY=") + test::kSecretKey + "\nWebApiPath=" + cloud.root() +
                                            "\nContainerImage=" + test::service_fact("DOCKER_REGISTRY") +
                                            "/korvex-none/korvex\n");
  ::chmod((etc + "korvex.conf").c_str(), 0600);
  LocalDB db;
  test::fresh_state_file(db);
  db.add_new_agent("container-agent", "agent-1", "container-host", "Test Account", 1, Map::array(), 0, 0, 1, 0, "");
  const std::string socket = test::service_fact("DOCKER_HOST").substr(std::string("unix://").size());

  docker({"run", "-d", "--name", kContainer, "--network", "host", "-v", socket + ":/var/run/docker.sock", "-v",
          test::temp_root() + ":/opt/korvex", "-v", etc + ":/etc/korvex", image()});
  const pid_t tini = static_cast<pid_t>(std::stoll(docker({"inspect", "-f", "{{.State.Pid}}", kContainer})));
  EXPECT_EQ(trimmed(test::read_file("/proc/" + std::to_string(tini) + "/comm")), "tini");

  // The service and its four workers, and the first quick checks (the
  // deadline only bounds the wait: they normally come within a second).
  std::vector<pid_t> service, workers;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    service = children_of(tini);
    workers = service.size() == 1 ? children_of(service[0]) : std::vector<pid_t>();
    if (workers.size() >= 4 && !cloud.requests_to("Check2").empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(service.size(), 1u) << docker({"logs", kContainer});
  EXPECT_EQ(command_line(service[0]), "/usr/local/bin/korvex --init");
  ASSERT_EQ(workers.size(), 4u) << docker({"logs", kContainer});
  for (pid_t worker : workers) EXPECT_EQ(command_line(worker), "/usr/local/bin/korvex --init");
  const auto checks = cloud.requests_to("Check2");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].param("agentKey"), "container-agent");
  EXPECT_THAT(docker({"logs", kContainer}), HasSubstr("Korvex app is successfully run!"));
  // The socket's group joined inside the container (its group database).
  EXPECT_THAT(docker({"exec", kContainer, "id", "-nG", "root"}), HasSubstr("docker"));

  std::vector<ProcessIdentity> agent;
  for (pid_t pid : {tini, service[0], workers[0], workers[1], workers[2], workers[3]}) {
    const auto identity = read_process_identity(pid);
    ASSERT_TRUE(identity.has_value()) << pid;
    agent.push_back(*identity);
  }
  // Ended by the stop signal, not by the engine's kill after the grace
  // period (that one would end tini with 137): a stop is the service's
  // normal end, logged. The grace period only bounds the wait.
  docker({"stop", "-t", "120", kContainer});
  EXPECT_EQ(docker({"inspect", "-f", "{{.State.ExitCode}}", kContainer}), "0");
  EXPECT_THAT(test::log_text(), HasSubstr("the service stops: SIGTERM received"));
  for (const ProcessIdentity& p : agent) {
    EXPECT_NE(process_start_time(p.pid), std::optional<unsigned long long>(p.start_time)) << "still alive: " << p.pid;
  }
}

}  // namespace
}  // namespace korvex
