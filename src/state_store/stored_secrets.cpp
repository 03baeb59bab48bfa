// The job descriptions and destination access data hold database and storage
// passwords: LocalDB keeps them encrypted in the file and hands them out as
// they were received.
#include "definitions/error.h"
#include "helper/cipher.h"
#include "state_store/internal.h"

namespace korvex::state_store_detail {

Map seal_secret(const Map& value, const char* column) {
  if (value.is_null()) return nullptr;
  if (!value.is_string()) throw Error(std::string(column) + " must be text to be stored");
  if (value.get_ref<const std::string&>().empty()) return value;
  return encrypt_password(value);
}

Map open_secret(const Map& stored) {
  if (stored.is_null()) return nullptr;
  if (stored.is_string() && stored.get_ref<const std::string&>().empty()) return stored;
  return decrypt_password(stored);
}

void open_secrets(Map& row) {
  for (const char* column : {"JobInfo", "AccessInfo"}) {
    auto it = row.find(column);
    if (it != row.end()) *it = open_secret(*it);
  }
}

std::optional<Map> open_secrets(std::optional<Map> row) {
  if (row) open_secrets(*row);
  return row;
}

std::vector<Map> open_secrets(std::vector<Map> rows) {
  for (Map& row : rows) open_secrets(row);
  return rows;
}

bool is_sealed(const std::string& text) {
  const Map form = Map::parse(text, nullptr, false);
  if (!form.is_object()) return false;
  const auto nonce = form.find("nonce");
  const auto cipher_text = form.find("ciphertext");
  return nonce != form.end() && nonce->is_string() && cipher_text != form.end() && cipher_text->is_string();
}

}  // namespace korvex::state_store_detail
