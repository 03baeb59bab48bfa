// The reader against a running server: the awkward password read from the
// real facts file logs in to MariaDB through MYSQL_PWD.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/services.h"

namespace korvex::test {
namespace {

TEST(LiveServiceFacts, MariadbPasswordFromFactsLogsIn) {
  const std::string user = service_fact("MARIADB_USER");
  ASSERT_NE(service_fact("MARIADB_PASSWORD").find_first_of(" '\"\\$"), std::string::npos);
  ::setenv("MYSQL_PWD", service_fact("MARIADB_PASSWORD").c_str(), 1);
  const std::string command = "mariadb --no-defaults --protocol=TCP -h " + service_fact("MARIADB_HOST") +
                              " -P " + std::to_string(std::stoi(service_fact("MARIADB_PORT"))) + " -u " + user +
                              " -N -B -e 'SELECT CURRENT_USER()' 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  ::unsetenv("MYSQL_PWD");
  EXPECT_EQ(out, user + "@127.0.0.1\n");
}

}  // namespace
}  // namespace korvex::test
