// Runs the cipher in a process of its own, under the settings file that
// KORVEX_CONF names: "encrypt" or "decrypt" as the argument, the input on
// standard input. Prints "OK", "NULL" or "ERROR" on the first line, then the
// result or the error's text.
#include <iostream>
#include <iterator>
#include <string>

#include "definitions/values.h"
#include "helper/cipher.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    if (mode == "encrypt") {
      korvex::Map stored = korvex::encrypt_password(input);
      std::cout << (stored.is_null() ? "NULL\n" : "OK\n" + stored.get<std::string>());
    } else if (mode == "decrypt") {
      const std::string password = korvex::decrypt_password(input);
      std::cout << "OK\n" << password;
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::cout << "ERROR\n" << e.what();
  }
  return 0;
}
