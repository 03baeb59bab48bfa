// The settings files: the installation's key=value text and the dynamic
// settings file, each read from the input.
#include <cstdint>
#include <fstream>

#include "definitions/settings_text.h"
#include "definitions/values.h"
#include "fuzz/fuzz_support.h"
#include "helper/dynamic_settings.h"

using namespace korvex::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  root();
  const std::string text = input_text(data, size);
  for (const auto& [key, value] : korvex::settings_from_text(text)) {
    check(!key.empty() && key == korvex::trimmed(key) && value == korvex::trimmed(value),
          "a setting kept blanks around its key or value");
    check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
          "a setting spans lines");
    check(key[0] != '#', "a comment line was read as a setting");
  }

  std::ofstream(app_dir() + "dynamic_settings.txt", std::ios::binary | std::ios::trunc) << text;
  std::string first_key = text.substr(0, text.find_first_of("=\n"));
  for (const std::string& key : {std::string("is_logging_activated"), std::string("is_dev_mode"), first_key}) {
    succeeds_or_fails_clearly([&] {
      const std::optional<std::string> value = korvex::get_dynamic_settings_unwrapped(key);
      if (value) check(value->find('\n') == std::string::npos, "a dynamic setting spans lines");
    });
  }
  return 0;
}
