// One suite over DestinationDriver that every destination class passes
// against its real server. A backend joins it with a DriverBackend and one
// INSTANTIATE_TEST_SUITE_P in its own test program (whose CTest fixture starts
// the server); driver_suite.cpp goes into that program's sources and
// korvex_fault_proxy into its DEPS.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "destinations/destination_driver.h"
#include "support/fault_proxy.h"
#include "support/random_data.h"

namespace korvex::test {

struct DriverBackend {
  std::string name;
  // Settings of a destination whose folder is the fresh, test-owned `folder`
  // (a relative name such as "t3/in"); the backend places it where it may.
  std::function<DestinationParams(const std::string& folder)> settings;
  // Builds the class from settings, with the tuning a test asks for.
  std::function<DestinationPtr(const DestinationParams&, const TransferTuning&)> make;
  // Settings whose login the server refuses, a part of the text it answers
  // with, and the secret that must show neither in the error nor in the log.
  // Left empty by a backend without a login.
  std::function<DestinationParams(const std::string& folder)> wrong_login;
  std::string login_error;
  std::string wrong_secret;
  // The fault proxy in front of the backend's server, and settings whose
  // traffic goes through it; both empty for a backend without one (a local
  // folder has no connection to break), which skips the fault cases.
  std::function<FaultProxy&()> proxy;
  std::function<DestinationParams(const std::string& folder)> proxied;
  // Cues the proxy so that the next listing breaks part-way: a 5xx on its
  // second page where the service pages its listing (the suite asks for
  // pages of two names), a dropped connection otherwise.
  std::function<void(FaultProxy&)> break_listing;
};

class DriverSuite : public ::testing::TestWithParam<DriverBackend> {
 protected:
  void SetUp() override;
  // A fresh folder name for this test, and a destination object there.
  std::string folder() const { return folder_; }
  DestinationPtr make(const std::string& folder, const TransferTuning& tuning = {}) const;
  DestinationPtr make() const { return make(folder_); }
  // A local folder of this test (ends with "/"), and a file in it of `size`
  // random bytes; returns its content.
  std::string local(const std::string& sub) const;
  std::string write_random(const std::string& dir, const std::string& name, size_t size) const;
  // A destination in this test's folder whose traffic goes through the
  // fault proxy, with small parts. Its low-speed limit (also the limit of a
  // server's answer) is a failure bound: only the stall test, which waits
  // for it, makes it short, as a short one fails on a machine under load.
  DestinationPtr through_proxy(std::chrono::seconds low_speed_time = std::chrono::seconds(60)) const;
  // What the server holds, asked past the proxy: names and sizes, sorted.
  std::vector<std::pair<std::string, long long>> stored() const;

 private:
  std::string folder_;
};

// Shows a backend by its name in test names and messages.
inline void PrintTo(const DriverBackend& backend, std::ostream* os) { *os << backend.name; }

// The test name suffix of a backend.
std::string backend_name(const ::testing::TestParamInfo<DriverBackend>& info);

}  // namespace korvex::test
