// Connection facts of the loopback test servers (tests/services).
//
// The servers' start scripts write KEY='value' lines (each ' in a value as
// '\'') to the file named by $KORVEX_SERVICES_ENV; a CTest fixture (mariadb,
// postgresql, sshd, ftp, azurite, s3) starts the server before its tests run.
#pragma once

#include <map>
#include <string>

namespace korvex::test {

// The value of `key` in the facts file. Throws std::runtime_error (which fails
// the test) when $KORVEX_SERVICES_ENV is unset, the file is missing or
// malformed, or the key is absent: a test never runs on without its server.
std::string service_fact(const std::string& key);

// Parses one facts file (the subset of shell syntax the scripts write:
// comments, blank lines, NAME=word where a word joins bare characters,
// '...' quotes and backslash escapes). Throws std::runtime_error on anything
// else or when the file cannot be read.
std::map<std::string, std::string> read_service_facts(const std::string& path);

}  // namespace korvex::test
