#include "helper/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/logger.h"
#include "helper/utf8.h"
#include "helper/process.h"

namespace korvex {

namespace {

constexpr size_t kNonceSize = 8;

std::string openssl_error() {
  const unsigned long code = ::ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ::ERR_error_string_n(code, buf, sizeof buf);
  ::ERR_clear_error();
  return buf;
}

// The key as bytes, wiped when it goes out of use.
class Key {
 public:
  Key() : text_(secret_key()) {}
  ~Key() { ::OPENSSL_cleanse(text_.data(), text_.size()); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(text_.data()); }

 private:
  std::string text_;
};

// AES-128 in CTR mode; the counter block is the nonce followed by a 64-bit
// big-endian block counter from 0, which is OpenSSL's 128-bit counter
// starting at nonce || 0. Encryption and decryption are the same operation.
std::string aes_128_ctr(const Key& key, std::string_view nonce, std::string_view input) {
  unsigned char iv[16] = {};
  std::memcpy(iv, nonce.data(), kNonceSize);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)> ctx(::EVP_CIPHER_CTX_new(),
                                                                        &::EVP_CIPHER_CTX_free);
  if (!ctx) throw Error("cannot set up the password cipher: " + openssl_error());
  if (::EVP_EncryptInit_ex(ctx.get(), ::EVP_aes_128_ctr(), nullptr, key.bytes(), iv) != 1)
    throw Error("cannot set up the password cipher: " + openssl_error());
  std::string out(input.size(), '\0');
  int len = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (::EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(input.data()),
                          static_cast<int>(input.size())) != 1 ||
      ::EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    throw Error("the password cipher failed: " + openssl_error());
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

std::string base64_encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with padding; anything else (white space, other alphabets,
// misplaced "=") is refused, which the OpenSSL block decoder alone would not do.
std::string base64_decode(const std::string& text, const std::string& member) {
  const auto refuse = [&] { return Error("the \"" + member + "\" member of the stored password is not base64"); };
  if (text.size() % 4 != 0) throw refuse();
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(text[i])) throw refuse();
  }
  if (text.empty()) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw refuse();
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

const std::string& text_member(const Map& form, const std::string& name) {
  auto it = form.find(name);
  if (it == form.end()) throw Error("the stored password has no \"" + name + "\" member");
  if (!it->is_string()) throw Error("the \"" + name + "\" member of the stored password is not text");
  return it->get_ref<const std::string&>();
}

}  // namespace

Map encrypt_password(const Map& password) {
  return handle_function_exceptions([&]() -> Map {
    if (password.is_null()) return nullptr;
    if (!password.is_string()) throw Error("cannot encrypt a password that is not text");
    const std::string& text = password.get_ref<const std::string&>();
    if (text.empty()) return nullptr;
    // Bytes that are not UTF-8 could never be read back.
    if (invalid_utf8_position(text) != std::string::npos) throw Error("cannot encrypt a password that is not UTF-8 text");
    const Key key;
    unsigned char nonce[kNonceSize];
    if (::RAND_bytes(nonce, sizeof nonce) != 1) throw Error("cannot draw a random nonce: " + openssl_error());
    const std::string_view nonce_bytes(reinterpret_cast<const char*>(nonce), sizeof nonce);
    std::string cipher_text = aes_128_ctr(key, nonce_bytes, text);
    return "{\"nonce\": \"" + base64_encode(nonce_bytes) + "\", \"ciphertext\": \"" + base64_encode(cipher_text) +
           "\"}";
  });
}

std::string decrypt_password(const Map& stored) {
  return handle_function_exceptions([&] {
    const Key key;
    if (stored.is_null()) throw Error("cannot decrypt a password: there is no stored password");
    if (!stored.is_string()) throw Error("cannot decrypt a password: the stored form is not text");
    const Map form = parse_json(stored.get_ref<const std::string&>(), "the stored password");
    if (!form.is_object()) throw Error("the stored password is not a JSON object");
    const std::string nonce = base64_decode(text_member(form, "nonce"), "nonce");
    const std::string cipher_text = base64_decode(text_member(form, "ciphertext"), "ciphertext");
    if (nonce.size() != kNonceSize)
      throw Error("the nonce of the stored password has " + std::to_string(nonce.size()) + " bytes instead of 8");
    // Kept exactly as stored: blanks around a password are part of it.
    std::string clear = aes_128_ctr(key, nonce, cipher_text);
    if (invalid_utf8_position(clear) != std::string::npos) {
      ::OPENSSL_cleanse(clear.data(), clear.size());
      throw Error("the stored password does not decrypt to UTF-8 text (written under another SECRET_KEY, or damaged)");
    }
    return clear;
  });
}

}  // namespace korvex
