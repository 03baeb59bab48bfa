// A fetch reply of the web service, read as the poll step reads it (strings
// repaired, what cannot be read marked) and handed to the batch entry, with
// the state database on a temporary file. No agent is stored, so nothing is
// sent. Types whose handlers reach out (jobs, restores, storage tests,
// updates) become a type without a handler: the batch's own reading, claims
// and answers are what is fuzzed here; the handlers' readers have targets of
// their own. Every message process must end without a signal.
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "cloud_order/server_message.h"
#include "definitions/json_reading.h"
#include "fuzz/fuzz_support.h"
#include "helper/utf8.h"
#include "state_store/local_db.h"

using namespace korvex::fuzz;
using korvex::Map;

namespace {

// SAVE_JOB, DELETE_JOB, SAVE_DESTINATION, DELETE_DESTINATION and one type
// without a handler only read the message and write the state file; a type
// that is no whole number names no handler at all.
bool is_kept_type(const Map& type) {
  if (type.is_number_float() && std::trunc(type.get<double>()) != type.get<double>()) return true;
  long long code = 0;
  try {
    code = korvex::whole_number(type);
  } catch (const korvex::Error&) {
    return true;
  }
  return code == 1 || code == 2 || code == 101 || code == 102 || code == 14004;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static korvex::ServerMessage* const batch = [] {
    root();
    korvex::LocalDB().create_db_tables_and_update_db_version();
    static korvex::ServerMessage message;
    return &message;
  }();
  korvex::JsonReading reading;
  reading.mark_unreadable = true;
  const std::string text = korvex::json_strings_repaired(input_text(data, size), reading.unreadable_strings);
  Map reply;
  if (!succeeds_or_fails_clearly([&] { reply = korvex::parse_json(text, "the reply", reading); })) return 0;
  if (reply.is_object() && reply.contains("Data") && reply["Data"].is_object() &&
      reply["Data"].contains("Messages") && reply["Data"]["Messages"].is_array()) {
    for (Map& message : reply["Data"]["Messages"]) {
      if (message.is_object() && message.contains("MessageType") && !is_kept_type(message["MessageType"])) {
        message["MessageType"] = 14004;
      }
    }
  }
  succeeds_or_fails_clearly([&] { batch->handle_cloud_orders(reply); });
  // The message processes: each must end by itself, none by a signal.
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, 0)) > 0 || (pid < 0 && errno == EINTR)) {
    if (pid > 0) check(!WIFSIGNALED(status), "a message process ended by signal " + std::to_string(WTERMSIG(status)));
  }
  root();  // trims the log
  return 0;
}
