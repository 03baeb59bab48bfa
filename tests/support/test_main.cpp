// Test entry: every test process runs under its own temporary application root
// (KORVEX_ROOT) and settings file (KORVEX_CONF), set before any code reads them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_env.h"

namespace korvex::test {

namespace {
std::string g_root;
}

const std::string& temp_root() { return g_root; }

std::string app_dir() { return g_root + "app/"; }

void prepare_app_dir(bool logging) {
  std::filesystem::create_directories(app_dir());
  std::ofstream(app_dir() + "korvex.log", std::ios::app).flush();
  std::ofstream(app_dir() + "korvex.db", std::ios::app).flush();
  std::ofstream settings(app_dir() + "dynamic_settings.txt", std::ios::trunc);
  settings << "is_dev_mode=False\n" << "is_logging_activated=" << (logging ? "True" : "False") << "\n";
}

// Read with plain read(2): a /proc file whose process ends mid-read fails
// with ESRCH, which the stream buffer turns into an exception. What was read
// so far is the answer.
std::string read_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace korvex::test

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/korvex-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 2;
  korvex::test::g_root = std::string(dir) + "/";
  const std::string conf = korvex::test::g_root + "korvex.conf";
  {
    std::ofstream out(conf);
    out << "SECRET_KEY=" << korvex::test::kSecretKey << "\n";
  }
  ::setenv("KORVEX_ROOT", korvex::test::g_root.c_str(), 1);
  ::setenv("KORVEX_CONF", conf.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!std::getenv("KORVEX_KEEP_TEST_ROOT")) std::filesystem::remove_all(dir, ec);
  return rc;
}
