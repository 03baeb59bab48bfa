// Handlers whose commands are not built yet: each ends the command with the
// red "not available yet". Each goes once its own handler exists.
#include "cli_desk/console_handler.h"

namespace korvex {

namespace {
[[noreturn]] void not_available() { ConsoleHandler::end_failed_command("not available yet"); }
}  // namespace

void ConsoleHandler::add_agent_connection(const Map&) { not_available(); }
void ConsoleHandler::update_agent_connection(const Map&) { not_available(); }
void ConsoleHandler::get_agent_connections(const Map&) { not_available(); }
void ConsoleHandler::get_agent_connection(const Map&) { not_available(); }
void ConsoleHandler::test_agent_connection(const Map&) { not_available(); }
void ConsoleHandler::remove_agent_connection(const Map&) { not_available(); }

}  // namespace korvex
