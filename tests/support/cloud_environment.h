// One stand-in Korvex Cloud per test process, named as WebApiPath in the
// installation settings before any code of the process reads them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "state_store/local_db.h"
#include "support/fake_cloud.h"
#include "support/log_file.h"
#include "support/test_env.h"

namespace korvex::test {

inline std::unique_ptr<FakeCloud>& cloud_instance() {
  static std::unique_ptr<FakeCloud> cloud;
  return cloud;
}
inline FakeCloud& cloud() { return *cloud_instance(); }

// Starts the stand-in, appends WebApiPath and more_settings() to the settings
// file and prepares the application folder. Register one per test program.
class CloudEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    cloud_instance() = std::make_unique<FakeCloud>();
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "WebApiPath=" << cloud().root() << "\n"
                                                             << more_settings();
    prepare_app_dir();
  }
  void TearDown() override { cloud_instance().reset(); }

 protected:
  // Further "key=value\n" lines of the installation settings.
  virtual std::string more_settings() const { return ""; }
};

// The start of a test: the stand-in's requests and scripts cleared, a new
// state file with its tables, an empty log.
inline void start_fresh(LocalDB& db) {
  cloud().reset();
  std::filesystem::remove(app_dir() + "korvex.db");
  prepare_app_dir();
  clear_log();
  db.create_db_tables_and_update_db_version();
}

}  // namespace korvex::test
