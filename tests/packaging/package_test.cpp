// The Debian package that cpack makes from this build: its control fields,
// its files, the systemd unit it carries, and libraries that resolve from the
// package's own tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/process.h"
#include "helper/installation/service_unit.h"
#include "support/test_env.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string field(const std::string& name) { return trimmed(run_command({"dpkg-deb", "-f", KORVEX_DEB_PATH, name})); }

std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The package's tree, unpacked once per test program.
const std::string& unpacked() {
  static const std::string dir = [] {
    const std::string d = test::temp_root() + "unpacked/";
    fs::create_directories(d);
    run_command({"dpkg-deb", "-x", KORVEX_DEB_PATH, d});
    return d;
  }();
  return dir;
}

TEST(DebianPackage, ControlFieldsNameTheAgentItsVersionAndWhatItRuns) {
  EXPECT_EQ(field("Package"), "korvex");
  EXPECT_EQ(field("Version"), KORVEX_PACKAGE_VERSION);
  EXPECT_EQ(field("Architecture"), trimmed(run_command({"dpkg", "--print-architecture"})));
  // The package names, without their version constraints.
  std::vector<std::string> depends;
  std::vector<std::string> constrained;  // the items whole
  std::istringstream list(field("Depends"));
  for (std::string item; std::getline(list, item, ',');) {
    depends.push_back(trimmed(item.substr(0, item.find('('))));
    constrained.push_back(trimmed(item));
  }
  // Found by dpkg-shlibdeps in the agent's libraries, named for the libraries
  // opened at run time (libcurl4, libssh-4), and the programs it runs.
  for (const char* package : {"libcurl4", "libsqlite3-0", "libssl3", "libssh-4", "libpugixml1v5", "libstdc++6",
                              "p7zip-full", "zip", "unzip", "procps", "acl", "passwd", "ca-certificates"}) {
    EXPECT_THAT(depends, ::testing::Contains(package));
  }
  // The libraries opened at run time: once each, no older than built against.
  for (const char* package : {"libcurl4", "libssh-4"}) {
    EXPECT_EQ(std::count(depends.begin(), depends.end(), package), 1) << package;
    const auto at = std::find(depends.begin(), depends.end(), package) - depends.begin();
    if (at < static_cast<long>(constrained.size())) {
      EXPECT_EQ(constrained[at].rfind(std::string(package) + " (>= ", 0), 0u) << constrained[at];
    }
  }
  EXPECT_EQ(field("Recommends"), "mariadb-client, postgresql-client");
  // The installed-version reader takes the second word of every line that
  // mentions "Version": no other field may.
  const std::string control = run_command({"dpkg-deb", "-f", KORVEX_DEB_PATH});
  int mentions = 0;
  for (const std::string& line : lines_of(control)) mentions += line.find("Version") != std::string::npos;
  EXPECT_EQ(mentions, 1) << control;
}

TEST(DebianPackage, HoldsTheCommandItsDevelopmentLinkLibrariesAndUnitOnly) {
  std::vector<std::string> files;
  bool dev_link = false;
  for (const std::string& line : lines_of(run_command({"dpkg-deb", "-c", KORVEX_DEB_PATH}))) {
    // "<mode> <owner> <size> <date> <time> ./path[ -> target]"
    const size_t at = line.find(" ./");
    ASSERT_NE(at, std::string::npos) << line;
    std::string path = line.substr(at + 2);
    if (line[0] == 'd') continue;
    EXPECT_EQ(line.substr(line.find(' ') + 1, 9), "root/root") << line;
    if (path == "/usr/local/bin/korvex_dev -> korvex") {
      dev_link = line[0] == 'l';
      continue;
    }
    files.push_back(path);
  }
  EXPECT_TRUE(dev_link);
  EXPECT_THAT(files, ::testing::Contains("/usr/local/bin/korvex"));
  EXPECT_THAT(files, ::testing::Contains("/etc/systemd/system/korvex.service"));
  for (const char* library : {"libdefinitions.so", "libhelper.so", "libstate_store.so", "libcli_desk.so"}) {
    EXPECT_THAT(files, ::testing::Contains(std::string("/usr/local/lib/korvex/") + library));
  }
  for (const std::string& f : files) {
    const bool expected = f == "/usr/local/bin/korvex" || f == "/etc/systemd/system/korvex.service" ||
                          (f.rfind("/usr/local/lib/korvex/lib", 0) == 0 && f.size() > 3 &&
                           f.compare(f.size() - 3, 3, ".so") == 0);
    EXPECT_TRUE(expected) << "unexpected file in the package: " << f;
  }
}

TEST(DebianPackage, UnitIsTheServiceTextForTheInstalledCommand) {
  const std::string unit = unpacked() + "etc/systemd/system/korvex.service";
  EXPECT_EQ(test::read_file(unit), service_unit_text(UnitText::kService, "/usr/local/bin/korvex"));
  EXPECT_EQ(test::mode_of(unit), 0644u);
}

// Every library the program and the agent's libraries need resolves from the
// package's own folders (their run paths), none from the build tree.
TEST(DebianPackage, EveryLibraryResolvesInsideThePackage) {
  const std::string lib_dir = unpacked() + "usr/local/lib/korvex/";
  std::vector<std::string> objects = {unpacked() + "usr/local/bin/korvex"};
  for (const auto& entry : fs::directory_iterator(lib_dir)) objects.push_back(entry.path().string());
  ASSERT_GT(objects.size(), 20u);
  for (const std::string& object : objects) {
    SCOPED_TRACE(object);
    const std::string resolved = run_command({"ldd", object});
    EXPECT_THAT(resolved, Not(HasSubstr("not found")));
    EXPECT_THAT(resolved, Not(HasSubstr(KORVEX_BUILD_DIR)));
    for (const std::string& line : lines_of(resolved)) {
      // "\tlibhelper.so => <path> (<address>)"
      const size_t arrow = line.find("libhelper.so => ");
      if (arrow == std::string::npos) continue;
      const size_t from = arrow + std::string("libhelper.so => ").size();
      const std::string path = line.substr(from, line.rfind(" (") - from);
      EXPECT_EQ(fs::canonical(path), fs::canonical(lib_dir + "libhelper.so")) << line;
    }
  }
}

}  // namespace
}  // namespace korvex
