// The console's database-server connections: list, show, add, test, change
// and remove. A change the web service also holds (the job credentials of a
// connection's name) is asked of it first; the local row is written only after
// it accepted.
#include <array>
#include <utility>

#include "cli_desk/console_handler.h"
#include "definitions/definitions.h"
#include "engine_hub/db_server.h"
#include "helper/cipher.h"
#include "helper/console.h"

namespace korvex {

namespace {

// The alias entries of a stored connection and their columns, in the order
// the console form and every change write them.
constexpr std::array<std::pair<const char*, const char*>, 14> kAliasColumns{{
    {"connection_id", "ConnectionId"},
    {"server_type", "ServerType"},
    {"connection_type", "ConnectionType"},
    {"host", "Host"},
    {"port", "Port"},
    {"user", "User"},
    {"password", "Password"},
    {"use_ssh", "UseSsh"},
    {"ssh_host", "SshHost"},
    {"ssh_port", "SshPort"},
    {"ssh_local_mapped_port", "SshLocalMappedPort"},
    {"ssh_user", "SshUser"},
    {"ssh_password", "SshPassword"},
    {"connection_name", "ConnectionName"},
}};

Map field(const Map& row, const char* key) { return row.contains(key) ? row[key] : Map(); }

// A value of the parameter map; none when absent.
Map param(const Map& params, const char* name) { return params.is_object() && params.contains(name) ? params[name] : Map(); }

std::string connection_summary(const Map& id, const Map& server_type, const Map& name) {
  return "Connection-Id: " + value_text(id) + ", Server-Type: " + value_text(server_type) +
         ", Connection-Name: " + value_text(name);
}

bool is_available_server_type(const Map& server_type) {
  if (!server_type.is_string()) return false;
  for (const Map& name : AVAILABLE_SERVER_TYPES.all()) {
    if (name == server_type) return true;
  }
  return false;
}

std::string wrong_server_type(const Map& server_type) {
  std::string names;
  for (const Map& name : AVAILABLE_SERVER_TYPES.all()) names += (names.empty() ? "" : ", ") + value_text(name);
  return console_message("WRONG_SERVER_TYPE", {value_text(server_type), names});
}

// Prints a green outcome that ends the command as failed.
[[noreturn]] void end_with_green(const std::string& text) {
  print_color_text(text);
  throw ExitRequest{1};
}

// The IsSuccess of a web reply; a reply that is no map counts as refused.
bool accepted(const Map& reply) { return reply.is_object() && truth(reply.value("IsSuccess", Map(false))); }

std::string refusal_text(const Map& reply) {
  return value_text(reply.is_object() ? reply.value("ErrorMessage", Map()) : Map());
}

}  // namespace

// ---- Shared steps ------------------------------------------------------------

std::optional<long long> ConsoleHandler::get_server_type_value(const Map& server_type) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a server type value");
    std::optional<long long> code;
    for (const auto& [row, entry] : SERVER_TYPES_CONSTS.all().items()) {
      const auto first = entry.begin();
      if (first != entry.end() && server_type.is_string() && first.key() == server_type.get<std::string>()) {
        code = whole_number(first.value());
      }
    }
    return code;
  });
}

// ---- List and show -----------------------------------------------------------

void ConsoleHandler::get_agent_connections(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to get agent connections");
    checked_agent();
    const Map server_type = param(params, "server-type");
    info("get connections by a server type");
    const std::optional<std::vector<Map>> connections = state_store.get_connections_by_server_type(server_type);
    if (!connections) {
      info("connections were not find, print a message");
      print_color_text(console_message("NO_CONNECTIONS", {server_type == "all" ? "" : "for " + value_text(server_type)}));
      return;
    }
    std::string listing;
    for (const Map& row : *connections) {
      listing += connection_summary(field(row, "ConnectionId"), field(row, "ServerType"), field(row, "ConnectionName")) +
                 " \n";
    }
    print_color_text(listing);
  });
}

void ConsoleHandler::get_agent_connection(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to get an agent connection");
    checked_agent();
    const Map connection_id = param(params, "connection-id");
    const std::optional<Map> row = state_store.get_connection_by_id(connection_id);
    if (!row) {
      info("a connection was not find, print a message");
      end_failed_command(console_message("CONNECTION_NOT_FOUND", {value_text(connection_id)}));
    }
    // The id as typed; passwords, the connection type and the credentials id stay hidden.
    std::string line = connection_summary(connection_id, field(*row, "ServerType"), field(*row, "ConnectionName")) +
                       ", Host: " + value_text(field(*row, "Host")) + ", Port: " + value_text(field(*row, "Port")) +
                       ", User: " + value_text(field(*row, "User"));
    if (truth(field(*row, "UseSsh"))) {
      line += ", Use-SSH: Yes, SSH-Host: " + value_text(field(*row, "SshHost")) +
              ", SSH-Port: " + value_text(field(*row, "SshPort")) +
              ", SSH-Local-Mapped-Port: " + value_text(field(*row, "SshLocalMappedPort")) +
              ", SSH-User: " + value_text(field(*row, "SshUser"));
    } else {
      line += ", Use-SSH: No";
    }
    print_color_text(line);
  });
}

// ---- Add ------------------------------------------------------------------------

void ConsoleHandler::add_agent_connection(const Map& typed) {
  handle_exceptions_of_class_method([&] {
    info("try to add an agent connection");
    const Map agent = checked_agent();
    Map params = typed;
    const Map server_type = param(params, "server-type");
    if (!is_available_server_type(server_type)) {
      info("server type is incorrect - " + value_text(server_type));
      end_failed_command(wrong_server_type(server_type));
    }
    const bool use_ssh = param(params, "use-ssh") == 1;
    const std::string ssh_part =
        use_ssh ? "SSH://" + value_text(param(params, "ssh-host")) + ":" + value_text(param(params, "ssh-port")) + "/"
                : "";
    if (param(params, "port").is_null()) {
      info("port was not passed, set a default port");
      const char* entry = server_type == "mysql" ? "MYSQL" : server_type == "postgresql" ? "POSTGRESQL" : "MSSQL";
      params["port"] = DEFAULT_SQL_PORTS[entry];
    }
    const std::string connection_name =
        ssh_part + value_text(param(params, "host")) + ":" + value_text(param(params, "port"));

    info("check if a connection exists");
    const std::optional<Map> existing =
        state_store.get_connection_by_server_type_and_connection_name(server_type, connection_name);
    if (existing) {
      end_failed_command(console_message("DOUBLE_CONNECTION") + " " +
                         connection_summary(field(*existing, "ConnectionId"), field(*existing, "ServerType"),
                                            connection_name));
    }
    const std::optional<long long> code = get_server_type_value(server_type);
    info("save job credentials");
    const Map reply = remote_request.save_job_credentials(value_text(required(agent, "AgentKey")),
                                                          code ? Map(*code) : Map(), connection_name, 1);
    if (!accepted(reply)) end_failed_command(refusal_text(reply));

    info("add a connection to the local database");
    const long long last_row_id = state_store.add_connection(
        server_type, param(params, "connection-type"), param(params, "host"), param(params, "port"),
        param(params, "user"), param(params, "password"), use_ssh ? 1 : 0, param(params, "ssh-host"),
        param(params, "ssh-port"), param(params, "ssh-local-mapped-port"), param(params, "ssh-user"),
        param(params, "ssh-password"), connection_name, whole_number(field(reply, "Data")));
    if (last_row_id == 0) end_failed_command(console_message("CONNECTION_NOT_ADDED"));
    print_color_text(console_message("CONNECTION_ADDED") + connection_summary(last_row_id, server_type, connection_name));
  });
}

// ---- Test -------------------------------------------------------------------------

std::optional<Map> ConsoleHandler::get_server_connection_params(const Map& params) {
  return handle_exceptions_of_class_method([&]() -> std::optional<Map> {
    info("try to get server connection params");
    const Map connection_id = param(params, "connection-id");
    const std::optional<Map> row = state_store.get_connection_by_id(connection_id);
    if (!row) {
      print_color_text(console_message("CONNECTION_NOT_FOUND", {value_text(connection_id)}), CONSOLE_COLORS["RED"]);
      return std::nullopt;
    }
    Map server_params = params;
    for (auto it = row->begin(); it != row->end(); ++it) server_params[it.key()] = it.value();
    return server_params;
  });
}

void ConsoleHandler::test_agent_connection(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to test an agent connection");
    checked_agent();
    std::optional<Map> server_params = get_server_connection_params(params);
    if (!server_params) throw Error("there is no a server connection params");
    info("test a database server connection");
    DbServer server(read_db_connection(*server_params));
    const Map res = server.test_db_connection();
    const bool is_success = truth(field(res, "is_success"));
    const std::string message =
        connection_summary(field(*server_params, "ConnectionId"), field(*server_params, "ServerType"),
                           field(*server_params, "ConnectionName")) +
        (is_success ? console_message("TEST_CONNECTION_SUCCESS", {""})
                    : console_message("TEST_CONNECTION_FAILED", {value_text(field(res, "error"))}));
    // Both outcomes are green; a failed test still ends the command as failed.
    if (!is_success) end_with_green(message);
    print_color_text(message);
  });
}

// ---- Change -----------------------------------------------------------------------

Map ConsoleHandler::handle_connection_params(const Map& alias_params, const Map& params) {
  return handle_exceptions_of_class_method([&] {
    info("try to handle connection params");
    Map updated_params = Map::object();
    bool has_change = false;
    for (const auto& [key, column] : kAliasColumns) {
      std::string name = key;
      for (char& c : name) c = c == '_' ? '-' : c;
      // "<Column>:<value>"; the value keeps any further ":". A column without
      // a value (other than the SSH three, which read "None") has no entry text.
      const Map entry = field(alias_params, key);
      Map stored;
      if (entry.is_string()) {
        const std::string text = entry.get<std::string>();
        const size_t colon = text.find(':');
        if (colon != std::string::npos) stored = text.substr(colon + 1);
      }
      const Map given = param(params, name.c_str());
      const bool changed = !given.is_null() && value_text(stored) != value_text(given);
      if (changed) {
        info("param " + name + " was changed");
        has_change = true;
        const bool secret = name == "password" || name == "ssh-password";
        updated_params[column] = secret ? encrypt_password(given) : given;
      } else {
        updated_params[column] = stored;
      }
    }
    return Map{{"updated_params", updated_params}, {"has_change", has_change}};
  });
}

void ConsoleHandler::update_agent_connection(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to update an agent connection");
    const Map agent = checked_agent();
    const Map connection_id = param(params, "connection-id");
    const std::optional<Map> alias_params = state_store.get_connection_by_id_with_alias_params(connection_id);
    if (!alias_params) {
      info("a connection was not find, print a message");
      end_with_green(console_message("CONNECTION_NOT_FOUND", {value_text(connection_id)}));
    }
    const Map server_type = param(params, "server-type");
    if (params.contains("server-type") && !is_available_server_type(server_type)) {
      info("server type is incorrect - " + value_text(server_type));
      end_failed_command(wrong_server_type(server_type));
    }
    const Map comparison = handle_connection_params(*alias_params, params);
    if (!truth(comparison.at("has_change"))) {
      info("connection params were not changed");
      print_color_text(console_message("CONNECTION_NOT_CHANGED"));
      return;
    }
    Map updated_params = comparison.at("updated_params");
    std::string new_name;
    if (whole_number(updated_params.at("UseSsh")) != 0) {
      new_name = "SSH://" + value_text(updated_params.at("SshHost")) + ":" + value_text(updated_params.at("SshPort")) + "/";
    }
    new_name += value_text(updated_params.at("Host")) + ":" + value_text(updated_params.at("Port"));
    if (value_text(updated_params.at("ConnectionName")) != new_name) {
      info("a connection name was changed, save job credentials");
      const std::optional<long long> code = get_server_type_value(updated_params.at("ServerType"));
      const Map reply = remote_request.save_job_credentials(value_text(required(agent, "AgentKey")),
                                                            code ? Map(*code) : Map(), new_name, 1);
      if (!accepted(reply)) end_failed_command(refusal_text(reply));
      updated_params["ConnectionName"] = new_name;
    }
    info("update connection params");
    // All fourteen columns at once: no job reads half a change.
    state_store.run_in_transaction([&] { state_store.update_connection_params(connection_id, updated_params); });
    print_color_text(console_message("CONNECTION_UPDATED") + " " +
                     connection_summary(updated_params.at("ConnectionId"), updated_params.at("ServerType"), new_name));
  });
}

// ---- Remove -----------------------------------------------------------------------

void ConsoleHandler::remove_agent_connection(const Map& params) {
  handle_exceptions_of_class_method([&] {
    info("try to remove an agent connection");
    const Map agent = checked_agent();
    const Map connection_id = param(params, "connection-id");
    const std::optional<Map> row = state_store.get_connection_by_id(connection_id);
    if (!row) {
      info("a connection was not find, print a message");
      end_with_green(console_message("CONNECTION_NOT_FOUND", {value_text(connection_id)}));
    }
    const std::string summary =
        connection_summary(connection_id, field(*row, "ServerType"), field(*row, "ConnectionName"));
    const Map credentials_id = field(*row, "ConnCredentialId");
    info("get jobs by a credentials id");
    const std::optional<std::vector<Map>> jobs = state_store.get_jobs_by_credentials_id(credentials_id);
    if (jobs) {
      info("a connection is used in jobs, print a message");
      end_with_green(summary + "." + console_message("DELETE_CONNECTION_FAILED", {std::to_string(jobs->size())}));
    }
    info("delete job credentials");
    const Map reply = remote_request.delete_job_credentials(value_text(required(agent, "AgentKey")), credentials_id);
    if (!accepted(reply)) end_failed_command(refusal_text(reply));
    info("delete a connection from the local database");
    state_store.delete_connection_by_id(connection_id);
    print_color_text(summary + "\n" + console_message("CONNECTION_DELETED"));
  });
}

}  // namespace korvex
