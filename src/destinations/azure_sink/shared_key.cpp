#include "destinations/azure_sink/shared_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "definitions/error.h"
#include "destinations/signing.h"

namespace korvex {
namespace {

std::string header(const SharedKeyRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (ascii_lower(n) == name) return v;
  }
  return {};
}

std::string base64_decode_key(std::string_view key) {
  const auto refuse = [] { return Error("the storage account key is not base64"); };
  if (key.empty() || key.size() % 4 != 0) throw refuse();
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') throw refuse();
  }
  std::string out(key.size() / 4 * 3, '\0');
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  if (n < 0) throw refuse();
  size_t pad = 0;
  for (size_t i = key.size(); i > 0 && key[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string shared_key_string_to_sign(const SharedKeyRequest& request, std::string_view account) {
  std::string length = header(request, "content-length");
  if (length == "0") length.clear();
  std::string out = request.method + "\n" + header(request, "content-encoding") + "\n" +
                    header(request, "content-language") + "\n" + length + "\n" + header(request, "content-md5") +
                    "\n" + header(request, "content-type") + "\n" + header(request, "date") + "\n" +
                    header(request, "if-modified-since") + "\n" + header(request, "if-match") + "\n" +
                    header(request, "if-none-match") + "\n" + header(request, "if-unmodified-since") + "\n" +
                    header(request, "range") + "\n";
  std::map<std::string, std::string> ms;
  for (const auto& [name, value] : request.headers) {
    const std::string n = ascii_lower(name);
    if (n.rfind("x-ms-", 0) == 0) ms[n] = folded_value(value);
  }
  for (const auto& [name, value] : ms) out += name + ":" + value + "\n";
  out += "/" + std::string(account) + (request.path.empty() ? "/" : request.path);
  std::map<std::string, std::vector<std::string>> query;
  for (const auto& [name, value] : request.query) query[ascii_lower(name)].push_back(value);
  for (auto& [name, values] : query) {
    std::sort(values.begin(), values.end());
    out += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  }
  return out;
}

std::string shared_key_signature(std::string_view string_to_sign, std::string_view account_key) {
  return base64_encode(hmac_sha256(base64_decode_key(account_key), string_to_sign));
}

std::string shared_key_authorization(const SharedKeyRequest& request, std::string_view account,
                                     std::string_view account_key) {
  return "SharedKey " + std::string(account) + ":" +
         shared_key_signature(shared_key_string_to_sign(request, account), account_key);
}

}  // namespace korvex
