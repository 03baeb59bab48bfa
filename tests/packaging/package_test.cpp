// The Debian package that cpack makes from this build: its control fields,
// its files (nothing under /usr/local), its configuration files, the systemd
// unit and drop-in, the manual page, libraries that resolve from the
// package's own tree, and its maintainer scripts run by the real dpkg on a
// private root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli_catalog/commands_pattern.h"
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
  EXPECT_EQ(field("Suggests"), "logrotate");
  // A synopsis and an extended description.
  const std::vector<std::string> description = lines_of(field("Description"));
  ASSERT_GE(description.size(), 3u);
  EXPECT_EQ(description[0], "database backup agent of the Korvex Cloud service");
  // The installed-version reader takes the second word of every line that
  // mentions "Version": no other field may.
  const std::string control = run_command({"dpkg-deb", "-f", KORVEX_DEB_PATH});
  int mentions = 0;
  for (const std::string& line : lines_of(control)) mentions += line.find("Version") != std::string::npos;
  EXPECT_EQ(mentions, 1) << control;
}

// The package's entries: "<path>" for a file or folder, "<path> -> <target>" for a link.
std::vector<std::string> entries(bool folders) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(run_command({"dpkg-deb", "-c", KORVEX_DEB_PATH}))) {
    // "<mode> <owner> <size> <date> <time> ./path[ -> target]"
    const size_t at = line.find(" ./");
    if (at == std::string::npos) continue;
    EXPECT_EQ(line.substr(line.find(' ') + 1, 9), "root/root") << line;
    if ((line[0] == 'd') != folders) continue;
    std::string path = line.substr(at + 2);
    if (folders && path.size() > 1 && path.back() == '/') path.pop_back();
    out.push_back(path);
  }
  return out;
}

TEST(DebianPackage, HoldsItsFilesInTheirFhsPlacesAndNothingUnderUsrLocal) {
  const std::vector<std::string> files = entries(false);
  const std::vector<std::string> fixed = {
      "/usr/bin/korvex",
      "/usr/bin/korvex_dev -> korvex",
      "/etc/systemd/system/korvex.service",
      "/etc/systemd/system/korvex.service.d/hardening.conf",
      "/etc/logrotate.d/korvex",
      "/usr/share/man/man1/korvex.1.gz",
      "/usr/share/man/man1/korvex_dev.1.gz -> korvex.1.gz",
      "/usr/share/doc/korvex/copyright",
      "/usr/share/doc/korvex/changelog.gz",
  };
  for (const std::string& f : fixed) EXPECT_THAT(files, ::testing::Contains(f));
  for (const char* library : {"libdefinitions.so", "libhelper.so", "libstate_store.so", "libcli_desk.so"}) {
    EXPECT_THAT(files, ::testing::Contains(std::string("/usr/lib/korvex/") + library));
  }
  for (const std::string& f : files) {
    const bool library = f.rfind("/usr/lib/korvex/lib", 0) == 0 && f.ends_with(".so");
    EXPECT_TRUE(library || std::find(fixed.begin(), fixed.end(), f) != fixed.end())
        << "unexpected file in the package: " << f;
  }
  // dpkg removes a folder it registered for the package once it is empty,
  // though base-files made it: the package names none under /usr/local.
  for (const std::string& folder : entries(true)) {
    EXPECT_NE(folder.rfind("/usr/local", 0), 0u) << folder;
  }
}

// The control member's own files: the configuration files and the scripts.
std::string control_file(const std::string& name) {
  return run_command({"dpkg-deb", "--info", KORVEX_DEB_PATH, name});
}

TEST(DebianPackage, EveryFileUnderEtcIsAConfigurationFileAndTheScriptsAreThere) {
  std::vector<std::string> under_etc;
  for (const std::string& f : entries(false)) {
    if (f.rfind("/etc/", 0) == 0) under_etc.push_back(f);
  }
  std::vector<std::string> conffiles = lines_of(control_file("conffiles"));
  std::sort(under_etc.begin(), under_etc.end());
  std::sort(conffiles.begin(), conffiles.end());
  EXPECT_EQ(conffiles, under_etc);
  EXPECT_THAT(conffiles, ::testing::Contains("/etc/systemd/system/korvex.service"));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(control_file(script), test::read_file(KORVEX_SOURCE_DIR "/packaging/debian/" + std::string(script)))
        << script;
  }
}

TEST(DebianPackage, UnitIsTheServiceTextForTheInstalledCommandWithItsHardening) {
  const std::string unit = unpacked() + "etc/systemd/system/korvex.service";
  EXPECT_EQ(test::read_file(unit), service_unit_text(UnitText::kService, "/usr/local/bin/korvex"));
  EXPECT_EQ(test::mode_of(unit), 0644u);
  const std::string drop_in = unpacked() + "etc/systemd/system/korvex.service.d/hardening.conf";
  EXPECT_EQ(test::mode_of(drop_in), 0644u);
  // Every setting of the drop-in is one systemd knows, in a unit it accepts:
  // verified on a copy of both whose command exists here.
  const std::string dir = test::temp_root() + "verify/";
  fs::create_directories(dir + "korvex.service.d");
  test::write_file(dir + "korvex.service", service_unit_text(UnitText::kService, "/bin/true"));
  fs::copy_file(drop_in, dir + "korvex.service.d/hardening.conf", fs::copy_options::overwrite_existing);
  const CommandResult verified = run_command_result({"systemd-analyze", "verify", dir + "korvex.service"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err.find("korvex.service"), std::string::npos) << verified.err;
  const std::string hardening = test::read_file(drop_in);
  for (const char* setting : {"ProtectKernelTunables=yes", "ProtectKernelModules=yes", "ProtectKernelLogs=yes",
                              "ProtectControlGroups=yes", "ProtectClock=yes", "ProtectHostname=yes",
                              "RestrictRealtime=yes", "LockPersonality=yes", "SystemCallArchitectures=native",
                              "RestrictSUIDSGID=yes"}) {
    EXPECT_THAT(hardening, HasSubstr(std::string("\n") + setting + "\n"));
  }
}

// The manual page names every console command in both forms, and man renders
// it without a warning.
TEST(DebianPackage, ManualPageNamesEveryConsoleCommand) {
  const std::string page = unpacked() + "usr/share/man/man1/korvex.1.gz";
  CommandOptions options;
  options.env["MANWIDTH"] = "200";
  options.env["MAN_KEEP_STDERR"] = "1";
  const CommandResult shown = run_command_result({"man", "--warnings", "-l", page}, options);
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  for (const Map& entry : commands_pattern()) {
    const std::string both = entry["command"].get<std::string>() + ", " + entry["short_command"].get<std::string>();
    EXPECT_THAT(shown.out, HasSubstr(both));
    EXPECT_THAT(shown.out, HasSubstr(entry["description"].get<std::string>()));
  }
  for (const char* text : {"/opt/korvex/app/korvex.log", "/opt/korvex/app/korvex.db", "/etc/korvex/korvex.conf",
                           "--key=value, -k value"}) {
    EXPECT_THAT(shown.out, HasSubstr(text));
  }
}

// Every library the program and the agent's libraries need resolves from the
// package's own folders (their run paths), none from the build tree.
TEST(DebianPackage, EveryLibraryResolvesInsideThePackage) {
  const std::string lib_dir = unpacked() + "usr/lib/korvex/";
  std::vector<std::string> objects = {unpacked() + "usr/bin/korvex"};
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

// lintian's errors are those the fixed paths force, each listed with its
// reason in packaging/README.md as a line "- `<tag>`: <reason>".
TEST(DebianPackage, LintianReportsOnlyTheListedErrors) {
  const CommandResult r =
      run_command_result({"lintian", "--pedantic", "--allow-root", "--tag-display-limit", "0", KORVEX_DEB_PATH});
  ASSERT_NE(r.out.find("korvex"), std::string::npos) << r.out << r.err;
  const std::string listed = test::read_file(KORVEX_SOURCE_DIR "/packaging/README.md");
  for (const std::string& line : lines_of(r.out)) {
    // "E: korvex: <tag> [<details>]"
    if (line.rfind("E: ", 0) != 0) continue;
    const size_t from = line.find(": ", 3) + 2;
    const std::string tag = line.substr(from, line.find(' ', from) - from);
    EXPECT_THAT(listed, HasSubstr("- `" + tag + "`:")) << line;
  }
}

// The real dpkg on a private root, the maintainer scripts run outside it with
// DPKG_ROOT naming the root (as dpkg does for a chrootless root), no systemd
// running there: what an installation, a removal and a purge leave.
class PackageOnPrivateRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    root_ = test::temp_root() + "dpkg-root-" + std::to_string(++serial);
    fs::remove_all(root_);
    for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"}) {
      fs::create_directories(root_ + d);
    }
    test::write_file(root_ + "/var/lib/dpkg/status", "");
  }
  CommandResult dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"dpkg", "--root=" + root_, "--log=" + root_ + "/dpkg.log", "--force-not-root",
                                     "--force-script-chrootless", "--force-depends"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command_result(argv);
  }
  bool exists(const std::string& path) const { return fs::exists(fs::symlink_status(root_ + path)); }
  std::string root_;
};

TEST_F(PackageOnPrivateRoot, InstallRemoveAndPurgeLeaveTheSystemsFoldersAndTheBackups) {
  // As base-files makes them on every Debian system, empty.
  fs::create_directories(root_ + "/usr/local/bin");
  fs::create_directories(root_ + "/usr/local/lib");
  const std::string wants = "/etc/systemd/system/multi-user.target.wants/korvex.service";

  CommandResult r = dpkg({"-i", KORVEX_DEB_PATH});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(fs::is_symlink(root_ + "/usr/local/bin/korvex"));
  EXPECT_EQ(fs::read_symlink(root_ + "/usr/local/bin/korvex"), "/usr/bin/korvex");
  EXPECT_TRUE(fs::is_regular_file(root_ + "/usr/bin/korvex"));
  EXPECT_TRUE(fs::is_symlink(root_ + wants)) << "the unit is enabled";
  const std::string owned = run_command({"dpkg-query", "--root=" + root_, "-L", "korvex"});
  EXPECT_THAT(owned, Not(HasSubstr("/usr/local"))) << owned;

  r = dpkg({"-r", "korvex"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* gone : {"/usr/local/bin/korvex", "/usr/bin/korvex", "/usr/lib/korvex"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_FALSE(exists(wants));
  EXPECT_TRUE(fs::is_directory(root_ + "/usr/local/bin"));
  EXPECT_TRUE(fs::is_directory(root_ + "/usr/local/lib"));
  // Configuration files stay until the purge.
  EXPECT_TRUE(exists("/etc/systemd/system/korvex.service"));
  EXPECT_TRUE(exists("/etc/logrotate.d/korvex"));

  // What a service that ran leaves: settings, state, log and a backup.
  const std::string app = root_ + "/opt/korvex/app/";
  fs::create_directories(app + "downloads/backups");
  fs::create_directories(root_ + "/etc/korvex");
  for (const std::string& f : {root_ + "/etc/korvex/korvex.conf", root_ + "/etc/korvex/known_hosts",
                               app + "korvex.db", app + "korvex.db-writers", app + "korvex.log",
                               app + "korvex.log.1.gz", app + "dynamic_settings.txt", app + "dynamic_settings.txt.lock",
                               app + "service.lock", app + "downloads/backups/db.zip"}) {
    test::write_file(f, "x");
  }
  r = dpkg({"-P", "korvex"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("/opt/korvex/app/downloads is kept: it may hold backups and downloads"));
  EXPECT_FALSE(exists("/etc/korvex"));
  for (const char* f : {"korvex.db", "korvex.db-writers", "korvex.log", "korvex.log.1.gz", "dynamic_settings.txt",
                        "dynamic_settings.txt.lock", "service.lock"}) {
    EXPECT_FALSE(fs::exists(app + f)) << f;
  }
  EXPECT_TRUE(fs::exists(app + "downloads/backups/db.zip"));
  for (const char* gone : {"/etc/systemd/system/korvex.service", "/etc/systemd/system/korvex.service.d",
                           "/etc/logrotate.d/korvex"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_TRUE(fs::is_directory(root_ + "/usr/local/bin"));
  EXPECT_TRUE(fs::is_directory(root_ + "/usr/local/lib"));
}

TEST_F(PackageOnPrivateRoot, PurgeWithoutAServiceEverRunAnAdministratorsOwnCommandFileAndADeletedUnit) {
  struct Case {
    const char* what;
    bool own_file;      // an administrator's file at /usr/local/bin/korvex
    bool unit_deleted;  // the unit deleted by hand, then the package installed again
  };
  for (const Case c : {Case{"no /usr/local/bin yet", false, false}, Case{"an administrator's own file", true, false},
                       Case{"a unit deleted by hand", false, true}}) {
    SetUp();
    if (c.own_file) {
      fs::create_directories(root_ + "/usr/local/bin");
      test::write_file(root_ + "/usr/local/bin/korvex", "mine");
    }
    CommandResult r = dpkg({"-i", KORVEX_DEB_PATH});
    ASSERT_EQ(r.exit_code, 0) << c.what << r.out << r.err;
    if (c.own_file) {
      EXPECT_THAT(r.err, HasSubstr("/usr/local/bin/korvex exists and is no link: left as it is")) << c.what;
      EXPECT_EQ(test::read_file(root_ + "/usr/local/bin/korvex"), "mine");
    } else {
      EXPECT_TRUE(fs::is_symlink(root_ + "/usr/local/bin/korvex")) << c.what;
    }
    if (c.unit_deleted) {
      fs::remove(root_ + "/etc/systemd/system/korvex.service");
      r = dpkg({"-i", KORVEX_DEB_PATH});
      ASSERT_EQ(r.exit_code, 0) << c.what << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("korvex: /etc/systemd/system/korvex.service is missing, so the service is not "
                                   "enabled: dpkg -i --force-confmiss brings it back"));
    }
    r = dpkg({"-P", "korvex"});
    ASSERT_EQ(r.exit_code, 0) << c.what << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("is kept"))) << c.what;
    EXPECT_FALSE(exists("/opt/korvex")) << c.what;
    EXPECT_EQ(c.own_file, exists("/usr/local/bin/korvex")) << c.what;
  }
}

}  // namespace
}  // namespace korvex
