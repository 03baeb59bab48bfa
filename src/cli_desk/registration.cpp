// --register: a first registration, the re-activation of an agent the account
// knows, and the move of the agent to the account of another secret key.
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli_desk/agent_reply.h"
#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "helper/app_dir.h"
#include "helper/console.h"
#include "helper/dynamic_settings.h"
#include "helper/machine_info.h"

namespace korvex {

using namespace agent_reply;

namespace {

constexpr const char* kToolPathKeys[] = {"mysqldump-path", "pgdump-path", "pgbasebackup-path"};

// A parameter's typed text; nullopt when it is absent or none.
std::optional<std::string> typed_text(const Map& params, const std::string& name) {
  if (!params.is_object() || !params.contains(name) || params[name].is_null()) return std::nullopt;
  return text_of(params[name], name);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, HOST_NAME_MAX) != 0) {
    throw Error(std::string("can't get the host name: ") + std::strerror(errno));
  }
  return name;
}

// The agent row's tool-path list: a JSON array of {Key, Value} texts.
Map stored_tool_paths(const Map& utils_path) {
  const Error malformed("the stored tool paths (UtilsPath) are not a JSON array of {Key, Value} objects");
  if (!utils_path.is_string()) throw malformed;
  Map list;
  try {
    list = parse_json(utils_path.get<std::string>(), "UtilsPath");
  } catch (const Error&) {
    throw malformed;
  }
  if (!list.is_array()) throw malformed;
  for (const Map& entry : list) {
    if (!entry.is_object() || !entry.contains("Key") || !entry["Key"].is_string() || !entry.contains("Value") ||
        !entry["Value"].is_string()) {
      throw malformed;
    }
  }
  return list;
}

Map tool_path(const std::string& key, const Map& value) {
  Map entry = Map::object();
  entry["Key"] = key;
  entry["Value"] = value;
  return entry;
}

// The version triple a registration sends: the numbers 1, 0, 0 in development
// mode and for an installed package that is not a final release (or none),
// else the first three "."-parts of the installed version, as texts.
Map registration_version(Logger* logger) {
  if (logger) logger->info("try to get the version of a registration");
  if (is_text_true(get_dynamic_settings("is_dev_mode"))) return Map::array({1, 0, 0});
  if (get_installed_app_mode() != std::optional<std::string>("fr")) return Map::array({1, 0, 0});
  const std::string version = get_installed_app_version();
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = version.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(version.substr(start, dot - start));
  }
  parts.push_back(version.substr(start));
  if (parts.size() < 3) throw Error("the installed version " + version + " has fewer than three parts");
  return Map::array({parts[0], parts[1], parts[2]});
}

void add_version(Map& agent_settings, const Map& version) {
  agent_settings["major_version"] = version[0];
  agent_settings["minor_version"] = version[1];
  agent_settings["patch_version"] = version[2];
}

// The agent that a RegisterAgent reply describes, every field read checked
// before anything is written.
struct RegisteredAgent {
  Map key, id, name, account;
  int is_active = 0;
  std::string working_dir;

  explicit RegisteredAgent(const Map& reply) {
    key = data_field(reply, "RegisterAgent", "AgentKey");
    id = data_field(reply, "RegisterAgent", "AgentId");
    name = data_field(reply, "RegisterAgent", "AgentName");
    account = data_field(reply, "RegisterAgent", "AccountName");
    is_active = truth(data_field(reply, "RegisterAgent", "IsActive")) ? 1 : 0;
    const Map& profile = data_field(reply, "RegisterAgent", "Profile");
    working_dir = parse_working_dir(field(profile, "RegisterAgent reply's Profile", "WorkingDir"));
  }
};

}  // namespace

void ConsoleHandler::register_agent(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to register an agent");
    const std::optional<Map> agent = state_store.get_current_agent();
    info("choose a computer name");
    std::string computer_name;
    if (std::optional<std::string> typed = typed_text(params, "computer-name")) {
      computer_name = *typed;
    } else if (agent) {
      computer_name = value_text(required(*agent, "AgentName"));
    } else {
      computer_name = host_name();
    }
    info("get agent settings");
    Map agent_settings = get_agent_settings(params, agent ? *agent : Map());
    const std::string secret_key = text_of(required(params, "key"), "the secret key");
    if (!agent) {
      info("there is no agent, register a new one");
      create_new_agent(secret_key, computer_name, agent_settings);
      return;
    }
    info("store the tool paths and the no-prompt flag");
    state_store.update_agent_utils_path_and_prompt(agent_settings);
    info("look the agent up at the account of the secret key");
    const Map reply = remote_request.get_ex(secret_key, value_text(required(*agent, "AgentKey")));
    // Only the service's own answer may move the agent: after a network
    // failure it would delete every job and connection for nothing.
    if (!remote_request.last_reply_from_service()) end_failed_command(error_text(reply));
    if (succeeded(reply, "GetEx") && !data(reply).is_null()) {
      if (truth(data_field(reply, "GetEx", "IsActive"))) {
        info("the agent is active at the account");
        const std::string account = value_text(data_field(reply, "GetEx", "AccountName"));
        const std::string name = value_text(data_field(reply, "GetEx", "AgentName"));
        print_color_text(console_message("COMP_CONNECTED", {account, name}));
        return;
      }
      info("the agent is not active at the account, activate it");
      update_agent_activity(data(reply), computer_name, *agent);
      return;
    }
    info("the account does not know the agent, connect it to the account");
    connect_current_agent_to_new_remote_account(secret_key, *agent, computer_name,
                                                required(agent_settings, "utils_path"));
  });
}

Map ConsoleHandler::get_agent_settings(const Map& params, const Map& current_agent) {
  return handle_exceptions_of_class_method([&] {
    info("try to get agent settings");
    Map utils_path = Map::array();
    bool no_prompt = false;
    if (!current_agent.is_null()) {
      const Map& stored = current_agent.value("UtilsPath", Map());
      // A row that never had tool paths holds "" (or null): no list.
      if (truth(stored)) {
        for (const Map& entry : stored_tool_paths(stored)) {
          const std::string key = entry["Key"].get<std::string>();
          const std::string typed = typed_text(params, key).value_or("");
          utils_path.push_back(tool_path(key, typed.empty() ? entry["Value"] : Map(typed)));
        }
      }
      no_prompt = truth(current_agent.value("NoPrompt", Map()));
    } else {
      for (const char* key : kToolPathKeys) utils_path.push_back(tool_path(key, typed_text(params, key).value_or("")));
      std::string flag = typed_text(params, "no-prompt").value_or("");
      for (char& c : flag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      no_prompt = flag == "y";
    }
    Map settings = Map::object();
    settings["no_prompt"] = no_prompt;
    settings["utils_path"] = std::move(utils_path);
    return settings;
  });
}

void ConsoleHandler::create_new_agent(const std::string& secret_key, const std::string& computer_name,
                                      Map& agent_settings) {
  handle_exceptions_of_class_method([&] {
    info("try to create a new agent");
    add_version(agent_settings, registration_version(logger.get()));
    info("register the agent at the web service");
    const Map reply = remote_request.register_agent(secret_key, computer_name, agent_settings);
    if (!succeeded(reply, "RegisterAgent")) end_failed_command(error_text(reply));
    const RegisteredAgent registered(reply);
    info("add the agent to the local database");
    state_store.add_new_agent(registered.key, registered.id, registered.name, registered.account,
                              registered.is_active, required(agent_settings, "utils_path"),
                              required(agent_settings, "no_prompt"), agent_settings["major_version"],
                              agent_settings["minor_version"], agent_settings["patch_version"],
                              registered.working_dir);
    print_color_text(console_message("SUCCESSFUL_CONNECTED", {computer_name, value_text(registered.account)}));
  });
}

void ConsoleHandler::update_agent_activity(const Map& remote_agent, const std::string& computer_name,
                                           const Map& current_agent) {
  handle_exceptions_of_class_method([&] {
    info("try to activate an agent");
    const Map& remote_name = field(remote_agent, "GetEx reply's Data", "AgentName");
    const Map& agent_key = required(current_agent, "AgentKey");
    const Map& agent_id = required(current_agent, "AgentId");
    const Map reply = remote_request.set_agent_activity(value_text(agent_key), true);
    if (!succeeded(reply, "SetIsActive")) end_failed_command(error_text(reply));
    info("set the agent active in the local database");
    state_store.update_agent_activity(agent_key, 1);
    if (!remote_name.is_string() || remote_name.get<std::string>() != computer_name) {
      info("the computer name differs from the name at the web service, update it");
      const Map renamed = remote_request.update_agent_settings(value_text(agent_key), agent_id, computer_name);
      if (!succeeded(renamed, "UpdateAgentSettings")) end_failed_command(error_text(renamed));
      state_store.update_agent_name(agent_key, computer_name);
    }
    // The account name is not known here: the line keeps its empty place.
    print_color_text(console_message("SUCCESSFUL_CONNECTED", {computer_name, ""}));
  });
}

void ConsoleHandler::connect_current_agent_to_new_remote_account(const std::string& secret_key,
                                                                 const Map& current_agent,
                                                                 const std::string& computer_name,
                                                                 const Map& utils_path) {
  handle_exceptions_of_class_method([&] {
    info("try to connect the agent to a new account");
    Map agent_settings = Map::object();
    agent_settings["utils_path"] = utils_path;
    add_version(agent_settings, registration_version(logger.get()));
    const Map reply = remote_request.register_agent(secret_key, computer_name, agent_settings);
    if (!succeeded(reply, "RegisterAgent")) end_failed_command(error_text(reply));
    const RegisteredAgent registered(reply);
    // Compared as text: the row keeps AgentId as text, the reply sends a number.
    const bool same_identity = value_text(registered.key) == value_text(required(current_agent, "AgentKey")) &&
                               value_text(registered.id) == value_text(required(current_agent, "AgentId"));
    if (!same_identity) {
      info("the agent has a new identity, replace the client records and the agent");
      // One transaction: a failure leaves the old identity and its records whole.
      state_store.run_in_transaction([&] {
        state_store.delete_all_client_records();
        state_store.update_agent(registered.key, registered.id, registered.name, registered.account,
                                 registered.is_active, utils_path, registered.working_dir);
      });
    }
    print_color_text(console_message("SUCCESSFUL_CONNECTED", {computer_name, value_text(registered.account)}));
  });
}

}  // namespace korvex
