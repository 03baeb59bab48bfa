// Whole numbers and values from outside text: whole_number against its own
// rule (decimal digits with an optional sign and blanks), the conversions of
// JSON scalars, and the excerpt bound.
#include <cmath>
#include <cstdint>

#include "definitions/json_reading.h"
#include "definitions/values.h"
#include "fuzz/fuzz_support.h"

namespace {

using korvex::Map;
using namespace korvex::fuzz;

// The decimal text whole_number must give back for `text`, or "" when the
// text is not a whole number by the rule.
std::string canonical(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::string t = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  const bool negative = t[0] == '-';
  if (i == t.size()) return "";
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return "";
  }
  while (i + 1 < t.size() && t[i] == '0') ++i;
  const std::string digits = t.substr(i);
  return (negative && digits != "0" ? "-" : "") + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = input_text(data, size);

  long long number = 0;
  if (succeeds_or_fails_clearly([&] { number = korvex::whole_number(text); })) {
    check(std::to_string(number) == canonical(text), "whole_number gave another number than the text's");
  } else {
    const std::string expected = canonical(text);
    // Only a number beyond 64 bits may fail when the text has the form.
    check(expected.empty() || expected.size() >= 19, "whole_number refused a whole number in range");
  }
  check(korvex::excerpt(text).size() <= korvex::kExcerptLimit + 40, "an excerpt is not bounded");

  Map value;
  if (!succeeds_or_fails_clearly([&] { value = korvex::parse_json(text, "the input"); })) return 0;
  korvex::value_text(value);
  korvex::truth(value);
  long long cut = 0;
  long long refused = 0;
  const bool cut_ok = succeeds_or_fails_clearly([&] { cut = korvex::whole_number(value); });
  const bool refuse_ok =
      succeeds_or_fails_clearly([&] { refused = korvex::whole_number(value, korvex::Fraction::refuse); });
  if (refuse_ok) check(cut_ok && cut == refused, "refusing a fraction changed a whole number");
  if (cut_ok && value.is_number_float()) {
    const double d = value.get<double>();
    check(std::fabs(static_cast<double>(cut)) <= std::fabs(d), "a cut moved away from zero");
    check(refuse_ok == (std::trunc(d) == d), "a fraction was refused wrongly");
  }
  root();  // trims the log
  return 0;
}
