// Azure Storage Shared Key signing: the string to sign of a Blob service
// request and its Authorization header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "destinations/signing.h"

namespace korvex {

// One request as signed. path is the URL path as sent (percent-encoded; for a
// path-style endpoint it starts with the account name); query holds decoded
// names and values; headers are those sent (names in any case).
struct SharedKeyRequest {
  std::string method;
  std::string path = "/";
  NameValues query;
  NameValues headers;
};

// The string to sign: the verb, the twelve standard header values (a zero
// Content-Length as empty), the sorted x-ms- headers and the resource
// "/<account><path>" followed by the sorted lower-case query names.
std::string shared_key_string_to_sign(const SharedKeyRequest& request, std::string_view account);

// The base64 HMAC-SHA256 of string_to_sign under the base64 account key; fails
// with "the storage account key is not base64" (the key never in the text).
std::string shared_key_signature(std::string_view string_to_sign, std::string_view account_key);

// "SharedKey <account>:<signature>" for request.
std::string shared_key_authorization(const SharedKeyRequest& request, std::string_view account,
                                     std::string_view account_key);

}  // namespace korvex
