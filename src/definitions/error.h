// The system's one failure type and the request to end a process.
#pragma once

#include <stdexcept>
#include <string>

namespace korvex {

// A failure carrying only its message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request to end the process with a status (a forked parent, the console
// parser after an unknown command). Not a std::exception, so wrappers and
// catchers of ordinary failures let it pass.
struct ExitRequest {
  int status = 0;
};

}  // namespace korvex
