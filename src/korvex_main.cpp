// The launcher: records the argument vector for the entry module and runs it.
// An exit request raised below the entry (a forked parent, an unknown console
// command) ends the process with its own status.
#include "definitions/error.h"
#include "run/program_arguments.h"
#include "run/run.h"

int main(int argc, char** argv) {
  korvex::record_program_arguments(argc, argv);
  try {
    return korvex::main();
  } catch (const korvex::ExitRequest& exit) {
    return exit.status;
  }
}
