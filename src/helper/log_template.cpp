#include "helper/log_template.h"

#include "definitions/definitions.h"
#include "helper/logger.h"

namespace korvex {

std::string render_log_template(const std::string& text, const Map& params) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) throw Error("incomplete format in log template '" + text + "'");
    if (text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (text[i + 1] != '(') {
      throw Error(std::string("unsupported format character '") + text[i + 1] + "' in log template '" + text + "'");
    }
    const size_t close = text.find(')', i + 2);
    if (close == std::string::npos) throw Error("incomplete format key in log template '" + text + "'");
    if (close + 1 >= text.size() || text[close + 1] != 's') {
      throw Error("unsupported format in log template '" + text + "': only %(name)s is allowed");
    }
    const std::string name = text.substr(i + 2, close - i - 2);
    if (!params.is_object() || !params.contains(name)) {
      throw Error("log template '" + text + "' needs the parameter '" + name + "'");
    }
    out += value_text(params[name]);
    i = close + 1;
  }
  return out;
}

std::string get_log_action(const std::string& locale, const std::string& key, const Map& params) {
  return handle_function_exceptions([&] {
    const Map& actions = LOG_ACTIONS[locale];
    if (!actions.is_object() || !actions.contains(key)) {
      throw Error("LOG_ACTIONS has no key '" + key + "' for the locale '" + locale + "'");
    }
    const std::string text = text_of(actions[key], "log template " + key);
    if (params.is_null() || (params.is_object() && params.empty())) return text;
    if (!params.is_object()) throw Error("log parameters must be a map, got " + params.dump());
    return render_log_template(text, params);
  });
}

}  // namespace korvex
