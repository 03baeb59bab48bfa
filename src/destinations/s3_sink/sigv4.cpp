#include "destinations/s3_sink/sigv4.h"

#include <algorithm>
#include <cctype>

#include "destinations/signing.h"

namespace korvex {
namespace {

NameValues sorted_headers(const SigV4Request& request) {
  NameValues headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(ascii_lower(name), folded_value(value));
  std::sort(headers.begin(), headers.end());
  return headers;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    }
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string sigv4_signed_headers(const SigV4Request& request) {
  std::string out;
  for (const auto& header : sorted_headers(request)) {
    if (!out.empty()) out += ';';
    out += header.first;
  }
  return out;
}

std::string sigv4_canonical_request(const SigV4Request& request) {
  NameValues query;
  for (const auto& [name, value] : request.query) query.emplace_back(uri_encode(name, false), uri_encode(value, false));
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [name, value] : query) {
    if (!query_text.empty()) query_text += '&';
    query_text += name + "=" + value;
  }
  std::string header_text;
  for (const auto& [name, value] : sorted_headers(request)) header_text += name + ":" + value + "\n";
  return request.method + "\n" + uri_encode(request.path.empty() ? "/" : request.path, true) + "\n" + query_text +
         "\n" + header_text + "\n" + sigv4_signed_headers(request) + "\n" + request.payload_hash;
}

std::string sigv4_string_to_sign(const std::string& canonical_request, const std::string& amz_date,
                                 const SigV4Scope& scope) {
  return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + amz_date.substr(0, 8) + "/" + scope.region + "/" + scope.service +
         "/aws4_request\n" + sha256_hex(canonical_request);
}

std::string sigv4_signature(const std::string& string_to_sign, const std::string& amz_date,
                            const SigV4Scope& scope) {
  std::string key = hmac_sha256("AWS4" + scope.secret_key, amz_date.substr(0, 8));
  key = hmac_sha256(key, scope.region);
  key = hmac_sha256(key, scope.service);
  key = hmac_sha256(key, "aws4_request");
  return hex_lower(hmac_sha256(key, string_to_sign));
}

std::string sigv4_authorization(const SigV4Request& request, const std::string& amz_date,
                                const SigV4Scope& scope) {
  const std::string to_sign = sigv4_string_to_sign(sigv4_canonical_request(request), amz_date, scope);
  return "AWS4-HMAC-SHA256 Credential=" + scope.access_key + "/" + amz_date.substr(0, 8) + "/" + scope.region + "/" +
         scope.service + "/aws4_request,SignedHeaders=" + sigv4_signed_headers(request) +
         ",Signature=" + sigv4_signature(to_sign, amz_date, scope);
}

}  // namespace korvex
