// Dates and times from outside text: the web service's stamps and date texts,
// and the schedule's date form.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "helper/times.h"

using namespace korvex::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  root();
  const std::string text = input_text(data, size);
  succeeds_or_fails_clearly([&] { korvex::get_time_in_milliseconds(text); });
  succeeds_or_fails_clearly([&] { korvex::get_time_in_milliseconds(korvex::Map(text)); });
  for (const char* format : {"%m/%d/%Y %H:%M:%S", "%Y-%m-%d %H:%M:%S", "%H:%M"}) {
    succeeds_or_fails_clearly([&] {
      const std::tm t = korvex::parse_date_time(text, format);
      check(t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59, "a time read is out of range");
      if (std::string(format).find("%d") != std::string::npos) {
        check(t.tm_mon >= 0 && t.tm_mon <= 11 && t.tm_mday >= 1 && t.tm_mday <= 31, "a date read is out of range");
      }
    });
  }
  return 0;
}
