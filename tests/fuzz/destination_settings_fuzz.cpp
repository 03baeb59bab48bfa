// A destination's settings as a message or a stored row carries them: the
// type code (the first byte), then DestinationSettings, AccessInfo and
// DestinationConfiguration texts separated by NUL bytes.
#include <cstdint>
#include <vector>

#include "destinations/destination/destination.h"
#include "fuzz/fuzz_support.h"

using namespace korvex::fuzz;
using korvex::Map;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  root();
  if (size == 0) return 0;
  std::vector<std::string> parts(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 3) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(3);
  Map info = Map::object();
  info["DestinationId"] = 1;
  info["DestinationType"] = data[0] % 16;
  info["DestinationSettings"] = parts[0];
  info["AccessInfo"] = parts[1];
  if (!parts[2].empty()) info["DestinationConfiguration"] = parts[2];

  static korvex::Destination factory;
  Map settings;
  if (succeeds_or_fails_clearly([&] { settings = factory.get_destination_settings(info); })) {
    check(settings.is_object() && settings.at("DestinationType") == data[0] % 16, "the type code was not kept");
    succeeds_or_fails_clearly([&] {
      const korvex::DestinationClass make = factory.get_destination_class(settings.at("DestinationType"));
      if (make) make(settings);  // building contacts nothing
    });
  }
  return 0;
}
