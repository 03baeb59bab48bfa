// The whole self-update against the real Docker engine and loopback registry
// of the docker fixture and the stand-in Korvex Cloud: each test process pulls
// from a repository of its own ("<registry>/korvex-<random>/korvex"), and the
// agent's container is a busybox container running `sleep`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_desk/container_update.h"
#include "definitions/values.h"
#include "support/services.h"
#include "duties_support.h"

namespace korvex {
namespace {

using ::testing::HasSubstr;
using test::cloud;
using test::sql;
using test::Reply;

std::string image_name() {
  static const std::string name = test::service_fact("DOCKER_REGISTRY") + "/korvex-" + random_key().substr(0, 8) + "/korvex";
  return name;
}

// The engine's CLI and socket for the agent and the tests alike, and the
// package tool's stand-in; the image name in the installation settings.
class DockerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string path = test::service_fact("DOCKER_BIN_DIR") + ":" + TEST_SUPPORT_DIR + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("DOCKER_HOST", test::service_fact("DOCKER_HOST").c_str(), 1);
    ::setenv("DPKG_QUERY_VERSION", "1.9.5", 1);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "ContainerImage=" << image_name() << "\n";
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new DockerEnvironment);

std::string docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  return trimmed(run_command(args));
}

std::string inspect(const std::string& name, const std::string& format) {
  return docker({"inspect", "-f", format, name});
}

// A container's mounts, one "type:name:source:destination:rw" entry each, in
// sorted order: the engine lists them in no fixed order.
std::set<std::string> mounts(const std::string& container) {
  std::set<std::string> entries;
  std::istringstream listing(
      inspect(container, "{{range .Mounts}}{{.Type}}:{{.Name}}:{{.Source}}:{{.Destination}}:{{.RW}}\n{{end}}"));
  for (std::string line; std::getline(listing, line);) {
    if (!line.empty()) entries.insert(line);
  }
  return entries;
}

// An image labelled with `version` under <image>:<tag>, pushed to the
// registry; `command` is what its containers run (by default a loop that
// ends at once on SIGTERM, so stopping a container takes no grace period).
void push_image(const std::string& version, const std::string& tag,
                const std::string& command = R"(["/bin/sh","-c","trap 'exit 0' TERM; while :; do sleep 1; done"])") {
  const std::string ref = image_name() + ":" + tag;
  docker({"import", "-c", std::string("LABEL ") + kVersionLabel + "=" + version, "-c", "ENV KORVEX_IMAGE_ENV=" + version,
          "-c", "CMD " + command, test::service_fact("DOCKER_ROOTFS_TAR"), ref});
  docker({"push", ref});
}

class SelfUpdate : public test::DutiesTest {
 protected:
  void SetUp() override {
    test::DutiesTest::SetUp();
    remove_containers();
    register_agent();
    cloud().set_max_version(1, 10, 0);
    push_image("1.9.5", "1.9.5");
    volume_ = "korvex-data-" + random_key().substr(0, 8);
    bind_dir_ = test::temp_root() + "host, dir";  // a comma: quoted in the mount settings
    std::filesystem::create_directories(bind_dir_);
    docker({"run", "-d", "--name", kAgentContainer, "--network", "none", "--restart", "unless-stopped", "--env",
            "KORVEX_ROLE=agent", "--label", "net.korvex.role=agent", "--mount",
            "type=volume,source=" + volume_ + ",target=/data", "--mount",
            "type=bind,\"source=" + bind_dir_ + "\",target=/host,readonly", image_name() + ":1.9.5"});
    old_image_ = inspect(kAgentContainer, "{{.Image}}");
  }
  void TearDown() override { remove_containers(); }

  static void remove_containers() {
    run_command_result({"docker", "rm", "-f", kAgentContainer, kNextContainer, kPreviousContainer});
  }
  static bool exists(const std::string& name) {
    return run_command_result({"docker", "container", "inspect", name}).exit_code == 0;
  }
  std::string version_row() {
    const Map agent = db.get_current_agent().value();
    return value_text(agent["MajorVersion"]) + "|" + value_text(agent["MinorVersion"]) + "|" +
           value_text(agent["PatchVersion"]);
  }
  // Nothing changed: the old container runs under its name, no other is left,
  // the agent row keeps its version.
  void expect_unchanged() {
    EXPECT_EQ(inspect(kAgentContainer, "{{.State.Running}} {{.Image}}"), "true " + old_image_);
    EXPECT_EQ(inspect(kAgentContainer, "{{.HostConfig.RestartPolicy.Name}}"), "unless-stopped");
    EXPECT_FALSE(exists(kNextContainer));
    EXPECT_FALSE(exists(kPreviousContainer));
    EXPECT_EQ(version_row(), "1|9|5");
  }
  std::optional<std::string> update_error() {
    ConsoleHandler handler;
    return test::error_of([&] { handler.search_app_updates(); });
  }

  std::string volume_, bind_dir_, old_image_;
};

TEST_F(SelfUpdate, ReplacesTheContainerWithTheNewImageKeepingItsSettings) {
  push_image("1.10.0", "latest");
  docker({"create", "--name", kPreviousContainer, image_name() + ":1.9.5"});  // left by an earlier update
  sql("INSERT INTO Job (JobId, IsScheduled) VALUES (7, 1)");
  const std::string today = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char day[32];
    std::strftime(day, sizeof day, "%A", &local);
    return std::string(day);
  }();
  db.save_job_schedule(std::to_string((std::time(nullptr) + 240) * 1000LL), "60", 1, 7, today, nullptr, nullptr);

  EXPECT_EQ(update_error(), std::nullopt);

  const auto checks = cloud().requests_to("CheckUpdateStatus2");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].json_body(), (Map{{"Mode", 0}}));
  const auto updates = cloud().requests_to("UpdateAgent");
  ASSERT_EQ(updates.size(), 1u);
  const Map body = updates[0].json_body();
  EXPECT_EQ(value_text(body["MajorVersion"]) + "." + value_text(body["MinorVersion"]) + "." +
                value_text(body["PatchVersion"]),
            "1.10.0");
  EXPECT_EQ(body["Settings"]["Paths"], (Map::array({Map{{"Type", "mysql"}, {"Path", "/usr/bin"}}})));
  EXPECT_EQ(version_row(), "1|10|0");

  const std::string new_image = inspect(image_name() + ":latest", "{{.Id}}");
  EXPECT_NE(new_image, old_image_);
  EXPECT_EQ(inspect(kAgentContainer, "{{.State.Running}} {{.Image}}"), "true " + new_image);
  EXPECT_EQ(inspect(kAgentContainer, std::string("{{index .Config.Labels \"") + kVersionLabel + "\"}}"), "1.10.0");
  EXPECT_EQ(inspect(kAgentContainer, "{{index .Config.Labels \"net.korvex.role\"}}"), "agent");
  const std::string env = inspect(kAgentContainer, "{{json .Config.Env}}");
  EXPECT_THAT(env, HasSubstr("KORVEX_ROLE=agent"));
  EXPECT_THAT(env, HasSubstr("KORVEX_IMAGE_ENV=1.10.0"));  // the new image's own environment
  EXPECT_EQ(inspect(kAgentContainer, "{{.HostConfig.NetworkMode}} {{.HostConfig.RestartPolicy.Name}}"),
            "none unless-stopped");
  EXPECT_EQ(mounts(kAgentContainer), mounts(kPreviousContainer));
  EXPECT_THAT(inspect(kAgentContainer, "{{range .Mounts}}{{.Source}};{{end}}"), HasSubstr(bind_dir_));

  EXPECT_EQ(inspect(kPreviousContainer, "{{.State.Running}} {{.Image}} {{.HostConfig.RestartPolicy.Name}}"),
            "false " + old_image_ + " no");
  EXPECT_FALSE(exists(kNextContainer));
}

TEST_F(SelfUpdate, FailuresBeforeTheStartChangeNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string image = image_name();
  const Case cases[] = {
      {"unknown tag", [] {}, "manifest unknown"},
      {"wrong label", [] { push_image("1.9.9", "latest"); },
       "the image " + image + " carries version 1.9.9, not 1.10.0"},
      {"name conflict",
       [&] {
         push_image("1.10.0", "latest");
         docker({"create", "--name", kNextContainer, image + ":1.9.5"});
       },
       "is already in use"},
      {"previous container still running",
       [&] { docker({"run", "-d", "--network", "none", "--name", kPreviousContainer, image + ":1.9.5"}); },
       "the container korvex_linux_previous is still running"},
      {"update refused", [] { cloud().script("UpdateAgent", Reply::failure("version is withdrawn")); },
       "agent was not updated version is withdrawn"},
      {"update answered 500", [] { cloud().script("UpdateAgent", Reply::with_status(500, "oops")); },
       "agent was not updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto error = update_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, HasSubstr(c.error));
    if (std::string(c.what) == "name conflict") docker({"rm", "-f", kNextContainer});
    if (std::string(c.what) == "previous container still running") docker({"rm", "-f", kPreviousContainer});
    expect_unchanged();
  }
  // Only the refused and the failed report reached the web service.
  EXPECT_EQ(cloud().requests_to("UpdateAgent").size(), 2u);
}

TEST_F(SelfUpdate, ANewContainerThatDoesNotStartIsUndone) {
  push_image("1.10.0", "latest", R"(["/bin/no-such-program"])");
  const auto error = update_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, HasSubstr("no-such-program"));
  expect_unchanged();
  // The new version was reported, then the old one again.
  const auto updates = cloud().requests_to("UpdateAgent");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(value_text(updates[0].json_body()["MinorVersion"]), "10");
  EXPECT_EQ(value_text(updates[1].json_body()["MinorVersion"]), "9");
}

TEST_F(SelfUpdate, WithoutTheAgentsContainerNothingIsPulledOrRecorded) {
  push_image("1.10.0", "latest");
  remove_containers();
  EXPECT_EQ(update_error(), std::nullopt);
  EXPECT_THAT(test::log_text(), HasSubstr("the app does not run in its container, skip a check of app updating"));
  EXPECT_TRUE(cloud().requests_to("UpdateAgent").empty());
  EXPECT_EQ(version_row(), "1|9|5");
  EXPECT_THAT(test::log_text(), ::testing::Not(HasSubstr("try to pull new docker image")));
}

// Why the update makes a new container: a restart keeps the container's image.
TEST_F(SelfUpdate, PullAndRestartAloneKeepTheOldImageRunning) {
  push_image("1.10.0", "latest");
  docker({"pull", image_name()});
  docker({"restart", kAgentContainer});
  EXPECT_EQ(inspect(kAgentContainer, "{{.State.Running}} {{.Image}}"), "true " + old_image_);
}

}  // namespace
}  // namespace korvex
