// The JSON reader of every received text: strict (a reply, a message's Data)
// and marking (the fetch of the waiting messages, its strings repaired first).
#include <cstdint>
#include <vector>

#include "definitions/json_reading.h"
#include "definitions/values.h"
#include "fuzz/fuzz_support.h"
#include "helper/utf8.h"

namespace {

using korvex::Map;
using namespace korvex::fuzz;

std::size_t depth_of(const Map& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Map*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const Map& item : *v) pending.push_back({&item, level + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = input_text(data, size);

  Map strict;
  const bool read = succeeds_or_fails_clearly([&] { strict = korvex::parse_json(text, "the input"); });
  if (read) {
    check(depth_of(strict) <= korvex::kJsonDepthLimit, "a value deeper than the limit was read");
    check(!korvex::holds_unreadable(strict), "a strict read holds an unreadable value");
    const std::string dumped = strict.dump();
    check(korvex::parse_json(dumped, "the dump").dump() == dumped, "a written value does not read back");
    succeeds_or_fails_clearly([&] { korvex::default_json_text(strict); });
  }

  korvex::JsonReading reading;
  reading.mark_unreadable = true;
  const std::string repaired = korvex::json_strings_repaired(text, reading.unreadable_strings);
  if (read) check(repaired == text && reading.unreadable_strings.empty(), "readable text was repaired");
  Map marked;
  if (succeeds_or_fails_clearly([&] { marked = korvex::parse_json(repaired, "the reply", reading); })) {
    check(depth_of(marked) <= korvex::kJsonDepthLimit, "a marked value is deeper than the limit");
    if (read) check(marked == strict, "marking changed a readable value");
    marked.dump();  // unreadable values are written too
  }
  root();  // trims the log
  return 0;
}
