// AWS Signature Version 4 for S3 requests: the canonical request, the string
// to sign and the Authorization header, signed with HMAC-SHA256.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "destinations/signing.h"

namespace korvex {

// One request as signed. path and query hold decoded text; the signer encodes
// them. headers must include host, x-amz-date and x-amz-content-sha256 (S3
// checks the last against payload_hash).
struct SigV4Request {
  std::string method;
  std::string path = "/";
  NameValues query;
  NameValues headers;
  std::string payload_hash;
};

struct SigV4Scope {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

// "x-amz-content-sha256" for a body sent without hashing it first.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash),
// with upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash);

// The lower-case hex SHA-256 of data (payload hashes).
std::string sha256_hex(std::string_view data);

// The canonical request: method, encoded path, sorted encoded query, sorted
// lower-case headers with trimmed values, the signed header list, payload hash.
std::string sigv4_canonical_request(const SigV4Request& request);

// The semicolon-joined sorted lower-case header names.
std::string sigv4_signed_headers(const SigV4Request& request);

// "AWS4-HMAC-SHA256\n<amz_date>\n<scope>\n<hex sha256 of canonical request>";
// amz_date is "YYYYMMDDTHHMMSSZ".
std::string sigv4_string_to_sign(const std::string& canonical_request, const std::string& amz_date,
                                 const SigV4Scope& scope);

// The hex signature of string_to_sign under the key derived from the secret,
// the date of amz_date, the region and the service.
std::string sigv4_signature(const std::string& string_to_sign, const std::string& amz_date,
                            const SigV4Scope& scope);

// The Authorization header value for request sent at amz_date.
std::string sigv4_authorization(const SigV4Request& request, const std::string& amz_date,
                                const SigV4Scope& scope);

}  // namespace korvex
