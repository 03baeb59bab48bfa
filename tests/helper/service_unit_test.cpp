// The systemd unit texts, their installation and the service's control, with
// a stand-in systemctl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "definitions/error.h"
#include "helper/host_support.h"
#include "helper/process.h"
#include "helper/installation/service_unit.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

const std::string kAutoRunText =
    "\n"
    "            [Unit]\n"
    "            Description=Korvex\n"
    "\n"
    "            Wants=network.target\n"
    "            After=syslog.target network-online.target\n"
    "            \n"
    "            [Service]\n"
    "            Type=simple\n"
    "            ExecStart=/usr/local/bin/korvex --init\n"
    "            Restart=on-failure\n"
    "            RestartSec=10\n"
    "            KillMode=control-group\n"
    "            \n"
    "            [Install]\n"
    "            WantedBy=multi-user.target\n"
    "            ";

const std::string kServiceText =
    "\n"
    "                    [Unit]\n"
    "                    Description=Korvex for Linux\n"
    "\n"
    "                    Wants=network.target\n"
    "                    After=syslog.target network-online.target\n"
    "\n"
    "                    [Service]\n"
    "                    Type=simple\n"
    "                    ExecStart=/usr/local/bin/korvex --init\n"
    "                    ExecStop=/usr/local/bin/korvex --stop\n"
    "                    Restart=always\n"
    "                    RestartSec=1\n"
    "                    KillMode=control-group                    \n"
    "\n"
    "                    [Install]\n"
    "                    WantedBy=multi-user.target\n"
    "                    ";

class ServiceUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    test::prepare_app_dir();
    test::set_dev_mode(false);
    unit_ = test::temp_root() + "korvex.service";
    fs::remove(unit_);
    bin_.add_recorder("systemctl");
    seen_ = test::log_text().size();
  }
  // The messages of the log's lines since the last call, in order.
  std::vector<std::string> new_messages() {
    const std::string log = test::log_text();
    std::vector<std::string> out = test::log_messages(log.substr(seen_));
    seen_ = log.size();
    return out;
  }
  using Lines = std::vector<std::string>;
  std::string unit_;
  test::StandIns bin_;
  size_t seen_ = 0;
};

TEST_F(ServiceUnit, TextsAndPath) {
  EXPECT_EQ(service_unit_text(UnitText::kAutoRun, "/usr/local/bin/korvex"), kAutoRunText);
  EXPECT_EQ(service_unit_text(UnitText::kService, "/usr/local/bin/korvex"), kServiceText);
  EXPECT_EQ(service_unit_path(), "/etc/systemd/system/korvex.service");
}

TEST_F(ServiceUnit, BothTextsPassSystemdVerification) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  for (UnitText which : {UnitText::kAutoRun, UnitText::kService}) {
    // The command must exist for the verification; any executable serves.
    const std::string path = test::temp_root() + "verify/korvex.service";
    fs::create_directories(test::temp_root() + "verify");
    std::ofstream(path, std::ios::trunc) << service_unit_text(which, "/bin/true");
    CommandResult r = run_command_result({"/usr/bin/systemd-analyze", "verify", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Warnings too: a setting outside any section is only "ignored".
    EXPECT_EQ(r.err.find("korvex.service"), std::string::npos) << r.err;
  }
}

TEST_F(ServiceUnit, AutoRunUnitIsWrittenOnceThenBroughtUp) {
  detail::add_app_to_systemctl_at(unit_, "korvex_dev");  // not the installed command
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_EQ(bin_.calls("systemctl"), "");
  EXPECT_EQ(new_messages(), Lines{"try to add app to systemctl"});

  detail::add_app_to_systemctl_at(unit_, "/usr/local/bin/korvex");
  EXPECT_EQ(test::read_file(unit_), kAutoRunText);
  EXPECT_EQ(bin_.calls("systemctl"), "daemon-reload\nenable korvex\nstart korvex\n");
  EXPECT_EQ(new_messages(), (Lines{"try to add app to systemctl", "add app to a list of programs to auto run"}));

  // Present: neither writer touches it, nothing runs, nothing more is said.
  detail::add_app_to_systemctl_at(unit_, "/usr/local/bin/korvex");
  detail::add_app_to_services_list_at(unit_);
  EXPECT_EQ(test::read_file(unit_), kAutoRunText);
  EXPECT_EQ(bin_.calls("systemctl"), "daemon-reload\nenable korvex\nstart korvex\n");
  EXPECT_EQ(new_messages(), (Lines{"try to add app to systemctl", "try to add app to system_services"}));
}

TEST_F(ServiceUnit, FailedStepIsLoggedAndTheNextStillRuns) {
  bin_.add_recorder("systemctl", "[ \"$1\" = daemon-reload ] && { echo 'reload refused' >&2; exit 1; }; exit 0");
  detail::add_app_to_services_list_at(unit_);
  EXPECT_EQ(test::read_file(unit_), kServiceText);
  EXPECT_EQ(bin_.calls("systemctl"), "daemon-reload\nenable korvex\nstart korvex\n");
  const std::string log = test::log_text();
  EXPECT_NE(log.find("ERROR - "), std::string::npos);
  EXPECT_NE(log.find("reload refused"), std::string::npos);
  EXPECT_NE(log.find("run \"systemctl start korvex\" command"), std::string::npos);
}

TEST_F(ServiceUnit, ServiceUnitIsNotWrittenInDevelopmentMode) {
  test::set_dev_mode(true);
  detail::add_app_to_services_list_at(unit_);
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_EQ(bin_.calls("systemctl"), "");
  EXPECT_EQ(new_messages(), (Lines{"try to add app to system_services", "app is using in a dev mode"}));
  fs::remove(test::app_dir() + "dynamic_settings.txt");  // the mode cannot be told: a failure
  EXPECT_EQ(test::error_of([&] { detail::add_app_to_services_list_at(unit_); }),
            "can't read dynamic settings file " + test::app_dir() + "dynamic_settings.txt: No such file or directory");
}

TEST_F(ServiceUnit, StartIsStopThenStartWhateverTheyGive) {
  bin_.add_recorder("systemctl", "echo \"no unit $2\" >&2; exit 5");
  EXPECT_NO_THROW(start_app_as_service());
  EXPECT_NO_THROW(stop_app_as_service());
  EXPECT_EQ(bin_.calls("systemctl"), "stop korvex\nstart korvex\nstop korvex\n");
  EXPECT_NE(test::log_text().find("run \"systemctl stop korvex\" command"), std::string::npos);
  EXPECT_NE(test::log_text().find("no unit korvex"), std::string::npos);
}

TEST_F(ServiceUnit, RestartRunsTheAgentsOwnCommandLine) {
  test::set_dev_mode(true);
  bin_.add_recorder("sudo");
  restart_app();
  EXPECT_EQ(bin_.calls("sudo"), "./korvex_dev --restart\n");
  bin_.add("sudo", "echo 'restart refused' >&2; exit 1");
  try {
    restart_app();
    FAIL() << "a failing restart must fail";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("restart refused"), std::string::npos) << e.what();
  }
  test::set_dev_mode(false);
  if (!fs::exists("/usr/local/bin/korvex")) {
    EXPECT_EQ(test::error_of([] { restart_app(); }), "cannot run /usr/local/bin/korvex: No such file or directory");
  }
}

}  // namespace
}  // namespace korvex
