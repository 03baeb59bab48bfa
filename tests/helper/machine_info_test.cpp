// Installed version through the real package tool, and the machine-information
// document.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "definitions/error.h"
#include "helper/host_support.h"
#include "helper/machine_info.h"
#include "helper/process.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

// The document with every value in its place, as it must be byte for byte.
std::string expected_document(const std::string v[11]) {
  return "\n    <SystemInfo xmlns=\"\">\n      <OSInfo TimeZone=\"" + v[0] + "\"></OSInfo>\n      <MemoryInfo>" + v[1] +
         "</MemoryInfo>\n      <OperatingSystem>" + v[2] + "</OperatingSystem>\n      <HardwarePlatform>" + v[3] +
         "</HardwarePlatform>\n      <NodeName>" + v[4] + "</NodeName>\n      <ProcessorInfo>" + v[5] +
         "</ProcessorInfo>\n      <MachineInfo>" + v[6] + "</MachineInfo>\n      <KernelVersion>" + v[7] +
         "</KernelVersion>\n      <KernelRelease>" + v[8] + "</KernelRelease>\n      <KernelName>" + v[9] +
         "</KernelName>\n      <AppInfo>" + v[10] + "</AppInfo>        \n    </SystemInfo>\n    ";
}

class MachineInfo : public ::testing::Test {
 protected:
  void SetUp() override { test::prepare_app_dir(); }
};

TEST_F(MachineInfo, EveryCommandFailingLeavesTheFixedText) {
  test::StandIns bin(/*only=*/true);  // no date, free, uname or dpkg-query at all
  const std::string empty[11];
  const std::string doc = get_user_machine_info_in_xml();
  EXPECT_EQ(doc, expected_document(empty));
  EXPECT_EQ(doc.size(), 445u);
  const std::string log = test::log_text();
  for (const char* warning : {"failed to get time zone info - ", "failed to get memory info - ",
                              "failed to get operating system info - ", "failed to get hardware platform info - ",
                              "failed to get node name info - ", "failed to processor info - ",
                              "failed to machine info - ", "failed to get kernel version info - ",
                              "failed to get kernel release info - ", "failed to get kernel name info - ",
                              "failed to get app info - "}) {
    EXPECT_NE(log.find(std::string("WARNING - ")), std::string::npos);
    EXPECT_NE(log.find(warning), std::string::npos) << warning;
  }
}

TEST_F(MachineInfo, ValuesStandUnchangedExceptMarkup) {
  test::StandIns bin;
  bin.add("date", "echo 'Mon \"Jan\" 1 <UTC> & co'");
  bin.add("free", "printf '  total used\\nMem: 1Gi & 2Gi\\n'");
  bin.add("uname",
          "case \"$1\" in -o) echo GNU/Linux;; -i) echo unknown;; -n) echo 'db&<host>';; -p) echo x86_64;;"
          " -m) echo x86_64;; -v) echo '#1 SMP \"x\"';; -r) echo 6.1.0;; -s) echo Linux;; *) exit 1;; esac");
  bin.add("dpkg-query", "[ \"$*\" = '-s korvex' ] || exit 2; printf 'Package: korvex\\nVersion: 2.1.0\\n'");
  const std::string values[11] = {
      "Mon &quot;Jan&quot; 1 &lt;UTC&gt; &amp; co\n",
      "  total used\nMem: 1Gi &amp; 2Gi\n",
      "GNU/Linux\n",
      "unknown\n",
      "db&amp;&lt;host&gt;\n",
      "x86_64\n",
      "x86_64\n",
      "#1 SMP \"x\"\n",
      "6.1.0\n",
      "Linux\n",
      "Package: korvex\nVersion: 2.1.0\n",
  };
  const std::string doc = get_user_machine_info_in_xml();
  EXPECT_EQ(doc, expected_document(values));
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(doc.c_str()));
  EXPECT_STREQ(xml.child("SystemInfo").child("NodeName").text().get(), "db&<host>\n");
  // Output that is not UTF-8 cannot travel in the JSON body: that value is
  // left empty with its warning, the others stay.
  bin.add("uname", "case \"$1\" in -n) printf 'caf\\351\\n';; *) echo Linux;; esac");
  const std::string with_bad = get_user_machine_info_in_xml();
  EXPECT_NE(with_bad.find("<NodeName></NodeName>"), std::string::npos) << with_bad;
  EXPECT_NE(with_bad.find("<KernelName>Linux\n</KernelName>"), std::string::npos) << with_bad;
  EXPECT_NE(test::log_text().find("failed to get node name info - "), std::string::npos);
  // A parser turns the attribute's closing line feed into a blank.
  EXPECT_STREQ(xml.child("SystemInfo").child("OSInfo").attribute("TimeZone").value(), "Mon \"Jan\" 1 <UTC> & co ");
}

TEST_F(MachineInfo, RealCommandsGiveAWellFormedDocument) {
  const std::string doc = get_user_machine_info_in_xml();
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(doc.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
  auto root = xml.child("SystemInfo");
  EXPECT_EQ(std::string(root.child("NodeName").text().get()), run_command({"uname", "-n"}));
  EXPECT_EQ(std::string(root.child("KernelName").text().get()), run_command({"uname", "-s"}));
  EXPECT_FALSE(std::string(root.child("MemoryInfo").text().get()).empty());
  EXPECT_EQ(get_kernel_release(), run_command({"uname", "-r"}));
  EXPECT_FALSE(get_linux_distribution_type().empty());
}

// The real package tool, on a private package database holding a dummy
// "korvex" package built with dpkg-deb; the machine's own database is not touched.
class InstalledPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::prepare_app_dir();
    root_ = test::temp_root() + "dpkg-root";
    for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"}) {
      fs::create_directories(root_ + d);
    }
    std::ofstream(root_ + "/var/lib/dpkg/status").flush();
    bin_.add("dpkg-query", "exec /usr/bin/dpkg-query --root='" + root_ + "' \"$@\"");
  }
  // The dummy package carries one configuration file, so that a removal
  // leaves the package listed in the "config-files" state.
  void install(const std::string& version) {
    const std::string pkg = test::temp_root() + "pkg";
    fs::create_directories(pkg + "/DEBIAN");
    fs::create_directories(pkg + "/etc");
    std::ofstream(pkg + "/DEBIAN/control", std::ios::trunc)
        << "Package: korvex\nVersion: " << version
        << "\nArchitecture: all\nMaintainer: Test <test@example.com>\nDescription: agent & <stub>\n";
    std::ofstream(pkg + "/DEBIAN/conffiles", std::ios::trunc) << "/etc/korvex-test.conf\n";
    std::ofstream(pkg + "/etc/korvex-test.conf", std::ios::trunc) << "a=1\n";
    run_command({"dpkg-deb", "--build", pkg, pkg + ".deb"});
    run_command({"dpkg", "--root=" + root_, "--force-not-root", "-i", pkg + ".deb"});
  }
  std::string root_;
  test::StandIns bin_;
};

TEST_F(InstalledPackage, VersionKindAndDetailsOfTheInstalledPackage) {
  install("2.1.0rc1");
  EXPECT_EQ(get_installed_app_version(), "2.1.0rc1");
  EXPECT_EQ(get_installed_app_mode(), "rc");
  const std::string info = get_app_info();
  EXPECT_NE(info.find("Package: korvex\n"), std::string::npos);
  EXPECT_NE(info.find("Version: 2.1.0rc1\n"), std::string::npos);
  EXPECT_NE(get_user_machine_info_in_xml().find("Description: agent &amp; &lt;stub&gt;\n"), std::string::npos);
  install("2.1.0");
  EXPECT_EQ(get_installed_app_mode(), "fr");
}

TEST_F(InstalledPackage, RemovedPackageWithItsSettingsLeftIsNotInstalled) {
  install("2.1.0");
  run_command({"dpkg", "--root=" + root_, "--force-not-root", "--remove", "korvex"});
  ASSERT_NE(run_command({"dpkg-query", "-s", "korvex"}).find("config-files"), std::string::npos);
  // No version line: an error without text (the console's "not installed
  // yet"), the reason in the log.
  EXPECT_EQ(test::error_of([] { get_installed_app_version(); }), "");
  EXPECT_NE(test::log_text().find("WARNING - "), std::string::npos);
  EXPECT_NE(test::log_text().find("no installed package: package 'korvex' is not installed (status: config-files)"),
            std::string::npos);
  EXPECT_EQ(get_installed_app_mode(), std::nullopt);
  EXPECT_EQ(get_app_info(), "");
  EXPECT_NE(test::log_text().find("failed to get app info - package 'korvex' is not installed"), std::string::npos);
}

TEST_F(InstalledPackage, NotInstalled) {
  EXPECT_EQ(test::error_of([] { get_installed_app_version(); }), "");
  EXPECT_NE(test::log_text().find("no installed package: "), std::string::npos);
  EXPECT_NE(test::log_text().find("korvex' is not installed"), std::string::npos);
  EXPECT_EQ(get_installed_app_mode(), std::nullopt);
  EXPECT_NE(test::log_text().find("WARNING - "), std::string::npos);
  EXPECT_NE(test::log_text().find("app is not installed yet"), std::string::npos);
  EXPECT_EQ(get_app_info(), "");
}

TEST(PackageTool, ReleaseKindIsTheFirstMarkerTheVersionTextContains) {
  test::prepare_app_dir();
  test::StandIns bin;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.1.0", "fr"},      {"2.1.0rc1", "rc"},        {"2.1.0b3", "b"},
      {"2.1.0a1", "a"},     {"2.1.0.dev4", "dev"},     {"2.1.0rc1.dev2", "dev"},
      {"2.1.0.post1", "fr"}, {"1.0-beta", "a"},        {"2.1.0+deb12u1", "b"},
      {"2.1.0~rc1", "rc"},  {"not-a-version", "a"},
  };
  for (const auto& [version, kind] : cases) {
    bin.add("dpkg-query", "printf 'Package: korvex\\nStatus: install ok installed\\nVersion: " + version + "\\n'");
    EXPECT_EQ(get_installed_app_version(), version);
    EXPECT_EQ(get_installed_app_mode(), std::optional<std::string>(kind)) << version;
  }
}

TEST(PackageTool, VersionLineWithoutVersion) {
  test::prepare_app_dir();
  test::StandIns bin;
  bin.add("dpkg-query", "printf 'Package: korvex\\nVersion:\\n'");
  try {
    get_installed_app_version();
    FAIL() << "a label alone is no version";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Failed to get korvex version.");
  }
  EXPECT_EQ(get_installed_app_mode(), std::nullopt);
}

}  // namespace
}  // namespace korvex
