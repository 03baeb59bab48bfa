// The stored-password cipher: {"nonce": ..., "ciphertext": ...} under SECRET_KEY.
#pragma once

#include <optional>
#include <string>

#include "definitions/values.h"

namespace korvex {

// The stored form of a password, or null for an empty or missing password.
// Fails when SECRET_KEY is missing or malformed.
Map encrypt_password(const Map& password);
// The password from its stored form. Fails on null, on a malformed form and
// without a valid SECRET_KEY.
std::string decrypt_password(const Map& stored);

}  // namespace korvex
