// Masks texts of 1, 4 and 16 MB made of many short matches (the worst case of
// the old masking, which rewrote the rest of the text at each match) and
// prints the time each took: wall clock and the process's CPU time (on a
// shared, loaded machine the wall clock mostly measures the wait for a core).
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "helper/logger.h"

int main() {
  const char* patterns[] = {"agentKey=&", "\"Password\":1,", "\\\"AgentKey\\\":\\\"k\\\","};
  for (const char* pattern : patterns) {
    for (std::size_t megabytes : {1, 4, 16}) {
      std::string text;
      while (text.size() < (megabytes << 20)) text += pattern;
      const auto start = std::chrono::steady_clock::now();
      const std::clock_t cpu_start = std::clock();
      const std::string masked = korvex::mask_secrets(text);
      const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-26s %zu MB: %.3f s, CPU %.3f s (%zu bytes out)\n", pattern, megabytes, seconds, cpu,
                  masked.size());
    }
  }
}
