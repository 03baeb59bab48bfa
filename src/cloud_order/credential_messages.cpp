// The job-credential, agent-configuration and profile messages.
#include <exception>
#include <optional>
#include <string>

#include "definitions/values.h"
#include "cloud_order/server_message.h"
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "engine_hub/db_server.h"
#include "helper/app_dir.h"

namespace korvex {

namespace {

// The server-type code of a connection's ServerType text (exact case), or
// none. Rows are tried in the table's order; the first match wins.
std::optional<long long> server_type_code(const Map& server_type) {
  if (!server_type.is_string()) return std::nullopt;
  for (const auto& [row, entry] : SERVER_TYPES_CONSTS.all().items()) {
    for (const auto& [name, code] : entry.items()) {
      if (name == server_type.get<std::string>()) return whole_number(code);
    }
  }
  return std::nullopt;
}

// The answer of REQUEST_ENVIRONMENT, its keys in the order the web interface reads them.
Map environment_reply(bool is_success, const Map& message, const Map& servers_info) {
  Map reply = Map::object();
  reply["SqlServers"] = nullptr;
  reply["IsSuccess"] = is_success;
  reply["Message"] = message;
  reply["SqlServersInfo"] = servers_info;
  return reply;
}

}  // namespace

void ServerMessage::save_job_credential(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to save a job credential");
    Map reply;
    try {
      info("get a connection settings");
      const long long credentials_id = whole_member(message, "JobCredentialsId");
      std::optional<Map> connection = state_store.get_connection_by_job_cred_id(credentials_id);
      if (!connection) {
        throw Error("no connection is stored for the job credentials id " + std::to_string(credentials_id));
      }
      const Map& server_type = required(*connection, "ServerType");
      const std::optional<long long> code = server_type_code(server_type);
      if (!code) throw Error("server type is incorrect - " + value_text(server_type));
      const std::string connection_name = value_text(required(*connection, "ConnectionName"));
      info("save or update job credentials");
      state_store.save_job_credential(credentials_id, connection_name, *code);
      DbServer server(read_db_connection(*connection));
      info("get databases names");
      Map databases = Map::array();
      for (const std::string& name : server.get_databases_names()) {
        if (!name.empty()) databases.push_back(Map{{"Name", name}, {"State", 0}});
      }
      reply = environment_reply(true, nullptr, Map{{connection_name, databases}});
    } catch (const std::exception& e) {
      reply = environment_reply(false, e.what(), nullptr);
    }
    mark_message_as_read(message, reply);
  });
}

void ServerMessage::update_agent_configuration(const Map& message) {
  handle_exceptions_of_class_method([&] {
    info("try to update an agent configuration");
    Map reply = Map{{"IsSuccess", true}, {"Message", ""}, {"Error", nullptr}};
    try {
      const std::optional<Map> agent = state_store.get_current_agent();
      if (!agent) {
        info("an agent is not find, print a message and return");
      } else {
        const Map& agent_key = required(*agent, "AgentKey");
        const Map status = remote_request.get_agent_status(value_text(agent_key));
        if (!status.is_object() || !truth(status.value("IsSuccess", Map(false)))) {
          const Map error = member_or_null(status, "ErrorMessage");
          throw Error(error.is_string() ? error.get<std::string>() : "the agent record was not received");
        }
        const Map& record = required(status, "Data");
        const Map& agent_id = required(record, "AgentId");
        const Map& agent_name = required(record, "AgentName");
        const Map& active = required(record, "IsActive");
        const std::string working_dir = parse_working_dir(required(required(record, "Profile"), "WorkingDir"));
        // The row keeps its own account name and tool paths.
        const Map& stored_paths = required(*agent, "UtilsPath");
        const Map utils_path = stored_paths.is_string() ? parse_json(stored_paths.get<std::string>(), "UtilsPath")
                                                        : stored_paths;
        const int is_active = active.is_boolean() ? active.get<bool>() : whole_number(active) != 0;
        state_store.update_agent(agent_key, agent_id, agent_name, required(*agent, "AccountName"), is_active, utils_path,
                              working_dir);
      }
    } catch (const std::exception& e) {
      reply = Map{{"IsSuccess", false}, {"Message", e.what()}, {"Error", nullptr}};
    }
    mark_message_as_read(message, reply);
  });
}

void ServerMessage::update_user_profile(const Map& message) {
  handle_exceptions_of_class_method([&] { mark_message_as_read(message, success_reply()); });
}

}  // namespace korvex
