// The console as the program entry runs it: the whole argument vector goes to
// the hub; an exit request ends the process with its status, any other
// failure is printed in red and ends it with status 1.
#include <string>
#include <vector>

#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "helper/console.h"

int main(int argc, char** argv) {
  using namespace korvex;
  try {
    ConsoleHandler handler;
    handler.handle_console_command_with_params(std::vector<std::string>(argv, argv + argc));
    return 0;
  } catch (const ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    print_color_text(std::string(e.what()) + ". Please, contact Support.", CONSOLE_COLORS["RED"]);
    return 1;
  }
}
