// The stored-password cipher: {"nonce": ..., "ciphertext": ...} under SECRET_KEY.
#pragma once

#include <string>

#include "definitions/values.h"

namespace korvex {

// The stored form of a password (text), or null for an empty or missing
// password. Fails on a password that is not UTF-8 text and without a valid
// SECRET_KEY. Failures are logged once.
Map encrypt_password(const Map& password);
// The password from its stored form (text), exactly as it was encrypted.
// Fails on null, on a malformed form (not JSON, a member missing or not
// base64, a nonce that is not 8 bytes), on bytes that are not UTF-8 (another
// key) and without a valid SECRET_KEY. Failures are logged once.
std::string decrypt_password(const Map& stored);

}  // namespace korvex
