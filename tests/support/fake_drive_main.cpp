// fake_drive: a cloud-drive fake as a program, for tests whose code forks.
//
//   fake_drive --provider google|onedrive|dropbox|yadisk [--port-file FILE]
//
// Serves the provider's API on a free port of 127.0.0.1 and its second
// listener on another, prints "fake drive listening on <root> and
// <second root>", writes "<port> <second port>" to --port-file, then serves
// until SIGINT or SIGTERM. Driven over HTTP under <root>/_control/:
//   GET    health                 {"ok": true}
//   GET    requests               the request log, in order; DELETE clears it
//   POST   reset                  forgets items, sessions, faults, tokens, limits, log
//   POST   tokens                 {"token": "t" or "", "lifetimeSeconds": n} -> {"token"}
//   POST   tokens/expire          {"token": "t"} ("" every token)
//   POST   faults                 {"method", "path" (regex), "status", "retryAfter",
//                                  "reason", "message", "body", "dropAfterBytes", "times"};
//                                 DELETE clears them
//   POST   limits                 {"pageSize": n, "sizeCap": bytes}
//   POST   sessions/expire        open upload sessions end
//   GET    items                  every item; POST adds one (see DriveControl::add_item)
//   POST   content                {"id"} -> {"hex"}: a file's content
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "support/fake_drive.h"

int main(int argc, char** argv) {
  std::string provider;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--provider" || arg == "--port-file") && i + 1 < argc) {
      (arg == "--provider" ? provider : port_file) = argv[++i];
    } else {
      std::cerr << "usage: fake_drive --provider NAME [--port-file FILE]\n";
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    std::unique_ptr<korvex::test::FakeDrive> drive = korvex::test::make_fake_drive(provider);
    if (!drive) {
      std::cerr << "fake_drive: no provider '" << provider << "'\n";
      return 2;
    }
    if (!port_file.empty()) {
      const std::string ports = drive->root().substr(drive->root().rfind(':') + 1) + " " +
                                drive->content_root().substr(drive->content_root().rfind(':') + 1) + "\n";
      std::ofstream(port_file + ".tmp") << ports;
      std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    }
    std::cout << "fake drive listening on " << drive->root() << " and " << drive->content_root() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::cerr << "fake_drive: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
