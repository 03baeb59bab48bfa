// The process's own argument vector: recorded once by the launcher, read by
// the program entry, and cleared of secret values so that other users of the
// machine (ps, /proc/<pid>/cmdline) never see them.
#pragma once

#include <string>
#include <vector>

namespace korvex {

// Records the vector main() of the launcher received. The memory stays the
// process's own; hide_secret_arguments writes into it.
void record_program_arguments(int argc, char** argv);

// A copy of the recorded vector (empty when nothing was recorded).
std::vector<std::string> program_arguments();

// Blanks, in the recorded vector's own memory, the values of the parameters
// key, password and ssh-password and of their short forms k, up and sshup, in
// every token form the console accepts: "--name=value" (any number of leading
// dashes) and "-name value". Tokens after the first two only. Never fails.
void hide_secret_arguments();

// The same on any vector (what hide_secret_arguments applies to the recorded one).
void hide_secret_arguments(int argc, char** argv);

}  // namespace korvex
