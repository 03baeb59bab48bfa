// Handlers whose commands are not built yet: each ends the command with the
// red "not available yet". Each goes once its own handler exists.
#include "cli_desk/console_handler.h"

namespace korvex {

namespace {
[[noreturn]] void not_available() { ConsoleHandler::end_failed_command("not available yet"); }
}  // namespace

void ConsoleHandler::register_agent(const Map&) { not_available(); }
void ConsoleHandler::get_agent_status() { not_available(); }
void ConsoleHandler::update_agent_name(const Map&) { not_available(); }
void ConsoleHandler::deactivate_agent() { not_available(); }

}  // namespace korvex
