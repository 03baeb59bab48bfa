// One suite over DestinationDriver that every destination class passes
// against its real server. A backend joins it with a DriverBackend and one
// INSTANTIATE_TEST_SUITE_P in its own test program (whose CTest fixture starts
// the server); driver_suite.cpp goes into that program's sources.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "destinations/destination_driver.h"

namespace korvex::test {

struct DriverBackend {
  std::string name;
  // Settings of a destination whose folder is the fresh, test-owned `folder`
  // (a relative name such as "t3/in"); the backend places it where it may.
  std::function<DestinationParams(const std::string& folder)> settings;
  std::function<DestinationPtr(const DestinationParams&)> make;
  // Settings whose login the server refuses, a part of the text it answers
  // with, and the secret that must show neither in the error nor in the log.
  // Left empty by a backend without a login.
  std::function<DestinationParams(const std::string& folder)> wrong_login;
  std::string login_error;
  std::string wrong_secret;
  // The class's own contract where it differs: a download of a name that is
  // not stored only warns (else it fails); the size of such a name is 0 with
  // an error line (else the call fails).
  bool missing_download_warns = false;
  bool missing_size_is_zero = false;
  // Deleting a name that is not stored succeeds (else it fails).
  bool missing_delete_succeeds = false;
  // Sockets an object holds open from connect until it goes.
  size_t connections_held = 0;
};

class DriverSuite : public ::testing::TestWithParam<DriverBackend> {
 protected:
  void SetUp() override;
  // A fresh folder name for this test, and a destination object there.
  std::string folder() const { return folder_; }
  DestinationPtr make(const std::string& folder) const;
  DestinationPtr make() const { return make(folder_); }
  // A local folder of this test (ends with "/"), and a file in it of `size`
  // random bytes; returns its content.
  std::string local(const std::string& sub) const;
  std::string write_random(const std::string& dir, const std::string& name, size_t size) const;

 private:
  std::string folder_;
};

// `size` pseudo-random bytes, made fast enough for large test files.
std::string random_bytes(size_t size);

// Shows a backend by its name in test names and messages.
inline void PrintTo(const DriverBackend& backend, std::ostream* os) { *os << backend.name; }

// The test name suffix of a backend.
std::string backend_name(const ::testing::TestParamInfo<DriverBackend>& info);

}  // namespace korvex::test
