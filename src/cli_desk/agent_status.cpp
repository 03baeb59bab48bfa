// --show-status, --unregister and --update-computer: the registered agent's
// activity and name, first at the web service, then in the agent row.
#include <string>

#include "cli_desk/agent_reply.h"
#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "helper/console.h"

namespace korvex {

using namespace agent_reply;

Map ConsoleHandler::checked_agent() {
  return handle_exceptions_of_class_method([&] {
    info("try to get the current agent");
    std::optional<Map> agent = state_store.get_current_agent();
    if (agent) return std::move(*agent);
    info("there is no agent");
    print_color_text(console_message("UNREGISTERED_COMP"));
    throw ExitRequest{1};
  });
}

void ConsoleHandler::get_agent_status() {
  handle_exceptions_of_class_method([&] {
    info("try to get an agent status");
    const Map agent = checked_agent();
    const Map& agent_key = required(agent, "AgentKey");
    const Map reply = remote_request.get_agent_status(value_text(agent_key));
    if (!succeeded(reply, "Get")) end_failed_command(error_text(reply));
    const bool remote_active = truth(data_field(reply, "Get", "IsActive"));
    if (remote_active != truth(agent.value("IsActive", Map()))) {
      info("the activity differs from the web service's, update it");
      state_store.update_agent_activity(agent_key, remote_active ? 1 : 0);
    }
    if (!remote_active) {
      print_color_text(console_message("COMP_NOT_CONNECTED"));
      return;
    }
    print_color_text(console_message("COMP_CONNECTED_TO_SERVICE") +
                     "User-Name: " + value_text(agent.value("AccountName", Map())) +
                     ", Computer-Name: " + value_text(agent.value("AgentName", Map())));
  });
}

void ConsoleHandler::deactivate_agent() {
  handle_exceptions_of_class_method([&] {
    info("try to deactivate an agent");
    const Map agent = checked_agent();
    const Map& agent_key = required(agent, "AgentKey");
    const Map reply = remote_request.set_agent_activity(value_text(agent_key), false);
    if (!succeeded(reply, "SetIsActive")) end_failed_command(error_text(reply));
    info("set the agent inactive in the local database");
    state_store.update_agent_activity(agent_key, 0);
    print_color_text(console_message("COMP_NOT_CONNECTED"));
  });
}

void ConsoleHandler::update_agent_name(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to update an agent name");
    if (!params.is_object() || !params.contains("computer-name") || params["computer-name"].is_null()) {
      info("a computer name is not passed");
      print_color_text(console_message("EMPTY_COMP_NAME"));
      throw ExitRequest{1};
    }
    const std::string name = text_of(params["computer-name"], "computer-name");
    const Map agent = checked_agent();
    if (!truth(agent.value("IsActive", Map()))) {
      info("the agent is not active");
      print_color_text(console_message("COMP_NOT_CONNECTED"));
      throw ExitRequest{1};
    }
    const Map& agent_key = required(agent, "AgentKey");
    const Map& current_name = agent.value("AgentName", Map());
    // Nothing to do: the name already is the one asked for.
    if (current_name.is_string() && current_name.get<std::string>() == name) {
      info("the computer name is the same");
      print_color_text(console_message("DOUBLE_COMP_NAME", {name}));
      return;
    }
    info("rename the agent at the web service");
    const Map renamed = remote_request.update_agent_settings(value_text(agent_key), required(agent, "AgentId"), name);
    if (!succeeded(renamed, "UpdateAgentSettings")) end_failed_command(error_text(renamed));
    state_store.update_agent_name(agent_key, name);
    print_color_text("New computer name: " + name);
    info("send the tool paths to the web service");
    const Map agent_settings = get_agent_settings(params, agent);
    const Map updated = remote_request.update_agent(agent, required(agent_settings, "utils_path"));
    if (!succeeded(updated, "UpdateAgent")) end_failed_command(error_text(updated));
    info("store the tool paths and the no-prompt flag");
    state_store.update_agent_settings(agent_key, agent_settings);
  });
}

}  // namespace korvex
