// Stored-password forms as read from the state file: the password or a clear
// Error; and every UTF-8 text comes back exactly through its stored form.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "helper/cipher.h"
#include "helper/utf8.h"

using namespace korvex::fuzz;
using korvex::Map;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  root();
  const std::string text = input_text(data, size);
  succeeds_or_fails_clearly([&] { korvex::decrypt_password(Map(text)); });
  if (!text.empty() && korvex::is_valid_utf8(text)) {
    const Map stored = korvex::encrypt_password(Map(text));
    check(stored.is_string(), "a stored form is not text");
    check(korvex::decrypt_password(stored) == text, "a password did not come back through its stored form");
  }
  return 0;
}
