// Reading members of a message's parameter map.
#pragma once

#include <exception>
#include <string>

#include "definitions/error.h"
#include "definitions/values.h"

namespace korvex {

// A member that must be a whole number (or text holding one, no fraction).
// Fails with "missing key: <key>", or "<key>: <why it is no whole number>".
inline long long whole_member(const Map& map, const char* key) {
  const Map& value = required(map, key);
  try {
    return whole_number(value, Fraction::refuse);
  } catch (const std::exception& e) {
    throw Error(std::string(key) + ": " + e.what());
  }
}

}  // namespace korvex
