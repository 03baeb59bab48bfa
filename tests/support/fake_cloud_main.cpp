// fake_cloud: the Korvex Cloud stand-in as a program, for tests that drive the
// korvex binary.
//
//   fake_cloud [--port N] [--cert FILE --key FILE] [--port-file FILE]
//
// Listens on 127.0.0.1 (any free port unless --port), prints
// "fake cloud listening on <root>" and writes the port to --port-file, then
// serves until SIGINT or SIGTERM. Driven over HTTP:
//   GET    /_control/health              {"ok": true}
//   GET    /_control/requests            the request log, in order
//   DELETE /_control/requests            clears the log
//   POST   /_control/reset               clears log, scripts, messages, parameters
//   POST   /_control/script              {"endpoint": "BeginJob", "reply": {...}, "always": false}
//          reply: {"data": x} | {"failure": "text"} | {"notJson": true} plus any of
//          "status", "body", "contentType", "delayMs", "close", "location"
//   POST   /_control/messages            a message or a list of messages to queue
//   POST   /_control/redeliver           {"on": true}: fetched messages stay queued until answered
//   POST   /_control/accounts            {"secretKey": "...", "accountName": "..."}
//   GET    /_control/agents              the registered agents
//   POST   /_control/request-parameters  {"CheckInterval": ms, "CheckDuration": ms} or null
//   POST   /_control/max-version         {"MajorVersion": 1, "MinorVersion": 2, "PatchVersion": 3}
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "support/fake_cloud.h"

int main(int argc, char** argv) {
  korvex::test::FakeCloudOptions options;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake_cloud: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = std::stoi(value());
    } else if (arg == "--cert") {
      options.cert_file = value();
    } else if (arg == "--key") {
      options.key_file = value();
    } else if (arg == "--port-file") {
      port_file = value();
    } else {
      std::cerr << "usage: fake_cloud [--port N] [--cert FILE --key FILE] [--port-file FILE]\n";
      return 2;
    }
  }

  // Block the stop signals before the server threads start, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    korvex::test::FakeCloud cloud(options);
    if (!port_file.empty()) {
      std::ofstream(port_file + ".tmp") << cloud.port() << "\n";
      std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    }
    std::cout << "fake cloud listening on " << cloud.root() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::cerr << "fake_cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
