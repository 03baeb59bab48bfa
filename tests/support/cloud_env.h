// One fake Korvex Cloud per test process, started before any test and named
// as WebApiPath in the test's installation settings before any code reads
// them, with a CA file path (WebApiCaFile) that the TLS tests fill. Linking
// korvex_cloud_env into a test program sets it up.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "definitions/values.h"
#include "support/fake_cloud.h"
#include "support/log_file.h"

namespace korvex::test {

FakeCloud& cloud();
// Where the settings expect the trusted test CA.
std::string trusted_ca_path();
// Milliseconds since the epoch, now.
long long now_ms();

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { cloud().reset(); }
};

}  // namespace korvex::test
