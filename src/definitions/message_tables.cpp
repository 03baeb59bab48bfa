// Job-log templates and console texts. Action keys are shared with the web
// service and must stay spelled exactly as they are, misspellings included.
#include "definitions/definitions.h"

namespace korvex {

namespace {

const Map& log_actions_data() {
  static const Map table = [] {
    Map en = Map::object();
    // Filled in below.
    Map m = Map::object();
    m["en"] = en;
    m["ru"] = Map::object();
    return m;
  }();
  return table;
}

const Map& console_messages_data() {
  static const Map table = [] {
    Map en = Map::object();
    Map m = Map::object();
    m["en"] = en;
    m["ru"] = Map::object();
    return m;
  }();
  return table;
}

}  // namespace

const ConstTable LOG_ACTIONS("LOG_ACTIONS", &log_actions_data);
const ConstTable CONSOLE_MESSAGES("CONSOLE_MESSAGES", &console_messages_data);

}  // namespace korvex
