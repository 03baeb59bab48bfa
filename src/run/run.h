// The program entry: prepares the application folder and the logger, then
// acts on a service verb ("--stop", "--restart", "--start", "--init") through
// Service, or hands the whole argument vector to the console hub.
#pragma once

namespace korvex {

// Runs one start of the program on the vector recorded by
// record_program_arguments (run/program_arguments.h). Ordinary failures
// end here: logged (once the logger exists) and printed in red. Returns 1
// when it printed the permission line or such a failure, else 0; an
// ExitRequest raised below (a forked parent, an unknown console command)
// passes through to the launcher.
int main();

}  // namespace korvex
