// The service as a program of its own for the process tests: prepares the
// application folder under the name it was started by (so "korvex_dev" means
// development mode), builds Service and runs one operation:
//   <name> start | stop | restart
// An exit request ends it with its status; a failure is printed in red and
// ends it with status 1.
#include <unistd.h>

#include <string>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/app_dir.h"
#include "helper/console.h"
#include "helper/dynamic_settings.h"
#include "service/service.h"

int main(int argc, char** argv) {
  using namespace korvex;
  if (argc != 2 || !create_app_directory(argv[0])) return 2;
  const std::string verb = argv[1];
  try {
    Service service(is_text_true(get_dynamic_settings("is_dev_mode")));
    if (verb == "start") {
      service.start();
    } else if (verb == "stop") {
      service.stop(::getpid());
    } else if (verb == "restart") {
      service.restart(::getpid());
    } else {
      return 2;
    }
    return 0;
  } catch (const ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    print_color_text(std::string(e.what()) + ". Please, contact Support.", CONSOLE_COLORS["RED"]);
    return 1;
  }
}
