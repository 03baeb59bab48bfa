// Shared set-up of the web-client tests: one fake Korvex Cloud per test
// process, named as WebApiPath in the test's installation settings, and a CA
// file path (WebApiCaFile) that the TLS tests fill.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "definitions/values.h"
#include "support/fake_cloud.h"

namespace korvex::test {

FakeCloud& cloud();
// Where the settings expect the trusted test CA.
std::string trusted_ca_path();
// The log file's text.
std::string log_text();
// Milliseconds since the epoch, now.
long long now_ms();

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { cloud().reset(); }
};

}  // namespace korvex::test
