#include "cli_catalog/commands_pattern.h"

#include <initializer_list>
#include <string>

#include "definitions/definitions.h"

namespace korvex {

namespace {

// A parameter record without a default ("value" absent).
Map param(const std::string& full, const std::string& short_name, const std::string& description) {
  Map record = Map::object();
  record["name"] = Map::object({{full, short_name}});
  record["description"] = description;
  return record;
}

// A parameter record with a default; a null default is kept as "value": null.
Map param(const std::string& full, const std::string& short_name, const Map& value,
          const std::string& description) {
  Map record = Map::object();
  record["name"] = Map::object({{full, short_name}});
  record["value"] = value;
  record["description"] = description;
  return record;
}

Map list(std::initializer_list<Map> records) {
  Map out = Map::array();
  for (const Map& r : records) out.push_back(r);
  return out;
}

struct Row {
  const char* command;
  const char* short_command;
  const char* additional_command;  // nullptr: no second long form
  const char* url;
  bool is_get_method;
  const char* description;
  Map params;  // null: the row takes no parameters
};

Map entry(const Row& row) {
  Map e = Map::object();
  e["command"] = row.command;
  e["short_command"] = row.short_command;
  if (row.additional_command) e["additional_command"] = row.additional_command;
  if (!row.params.is_null()) e["params"] = row.params;
  Map rest = Map::object();
  rest["is_get_method"] = row.is_get_method;
  rest["url"] = REQUEST_PATH_CONSTS.text(row.url);
  e["local_rest_settings"] = rest;
  e["description"] = row.description;
  return e;
}

const Map none = nullptr;

const char* const kKey = "The required argument with a secret key.";
const char* const kToolDefault = "Default value: .";
const char* const kNoPrompt =
    "The optional argument indicating if you need an agreement. Default value: \"N\".";
const char* const kConnectionId = "The required argument with a connection id.";
const char* const kJobId = "The required argument with a job id.";
const char* const kUseSsh =
    "The optional argument with a value to indicate if the program will connect to MySQL server using SSH "
    "tunnel. Supported values: yes, no, y, n, true, false.";
const char* const kPassword = "The user`s password. If not specified, the program will ask a password.";
const char* const kSshPasswordConditional =
    "The password for a ssh connection. If not specified and --use-ssh=yes, the program will ask a password.";

// The tool-path parameters shared by --register and --update-computer.
Map tool_params(const std::string& computer_name_description) {
  return list({
      param("computer-name", "n", none, computer_name_description),
      param("mysqldump-path", "m", "", std::string("The optional argument with a path to a mysqldump tool. ") + kToolDefault),
      param("pgdump-path", "p", "", std::string("The optional argument with a path to a pgdump tool. ") + kToolDefault),
      param("pgbasebackup-path", "pb", "",
            std::string("The optional argument with a path to a pgbasebackup tool. ") + kToolDefault),
      param("no-prompt", "np", "N", kNoPrompt),
  });
}

Map build_table() {
  Map register_params = Map::object();
  register_params["required"] = list({param("key", "k", kKey)});
  register_params["optional"] =
      tool_params("The optional argument with a specified computer name. Default value: current computer name.");

  Map update_computer_params = Map::object();
  update_computer_params["optional"] =
      tool_params("The optional argument with a new computer name. Default value: current computer name.");

  Map add_connection_params = Map::object();
  add_connection_params["required"] = list({
      param("server-type", "st", "The required argument with a db server type. Supported values: mysql, postgresql."),
      param("user", "u", "The required argument with a user name."),
  });
  add_connection_params["optional"] = list({
      param("connection-type", "ct", "tcp",
            "The argument with a db connection type. Supported values: tcp or phpmyadmin for MySql."),
      param("host", "h", "localhost", "The optional argument with a host name. Default value: localhost"),
      param("port", "p", none,
            "The optional argument with a server port. Default value: 3306 for MySQL, 5432 for PostgreSQL, 1433 "
            "for MsSQL."),
      param("use-ssh", "ssh", "no", kUseSsh),
      param("ssh-port", "sshp", 22, " The optional argument with a ssh port number. Default value: 22."),
      param("ssh-local-mapped-port", "sshmp", 3306,
            "The optional argument with a local mapped port to ssh tunnel. Default value: 3306."),
      param("password", "up", kPassword),
  });
  add_connection_params["conditional"] = list({
      param("password", "up", kPassword),
      param("ssh-host", "sshh", "The ssh host name. Required if --use-ssh=yes."),
      param("ssh-user", "sshu", "The user name for a ssh connection. Required if --use-ssh=yes."),
      param("ssh-password", "sshup", kSshPasswordConditional),
  });

  Map change_connection_params = Map::object();
  change_connection_params["required"] = list({param("connection-id", "ci", kConnectionId)});
  change_connection_params["optional"] = list({
      param("connection-type", "cp", none,
            "The optional argument with a db connection type. Supported values: tcpip or phpmyadmin for MySql."),
      param("host", "h", none, "The optional argument with a host name."),
      param("user", "u", none, "The optional argument with a user name."),
      param("password", "up", none, "The optional argument with a password."),
      param("ssh-host", "sshh", none, "The optional argument with a ssh host name."),
      param("ssh-user", "sshu", none, "The optional argument with a ssh user name."),
      param("ssh-password", "sshup", none, "The optional argument with a ssh password."),
      param("port", "p", none, "The optional argument with a port."),
      param("use-ssh", "ssh", none, kUseSsh),
      param("ssh-port", "sshp", none, "The optional argument with a ssh port."),
      param("ssh-local-mapped-port", "sshmp", none, "The optional argument with a ssh local mapped port."),
  });
  change_connection_params["conditional"] = list({
      param("ssh-host", "sshh", "The ssh host name. Required if --use-ssh=yes."),
      param("ssh-user", "sshu", "The user name for ssh connection. Required if --use-ssh=yes."),
      param("ssh-password", "sshup", kSshPasswordConditional),
  });

  Map list_connection_params = Map::object();
  list_connection_params["optional"] =
      list({param("server-type", "st", "all", "The argument with a db server type. Default value: all.")});

  auto connection_id_only = [] {
    Map p = Map::object();
    p["required"] = list({param("connection-id", "ci", kConnectionId)});
    return p;
  };

  Map run_job_params = Map::object();
  run_job_params["required"] = list({param("job-id", "ji", kJobId)});

  Map help_params = Map::object();
  help_params["optional"] =
      list({param("command", "c", "all", "The argument with a command name (full or short name).")});

  Map restore_params = Map::object();
  restore_params["required"] = list({param("job_id", "ji", kJobId)});

  Map set_logs_params = Map::object();
  set_logs_params["optional"] =
      list({param("action", "a", "Y", "The argument to activate self.logger or not. Default value: \"Y\".")});

  const Row rows[] = {
      {"--register", "-r", nullptr, "registerAgent", false, "connect the computer to Korvex account",
       register_params},
      {"--show-status", "-ss", nullptr, "getAgentStatus", true, "show the current computer connection status",
       none},
      {"--update-computer", "-uc", nullptr, "updateAgentName", false,
       "update the current computer name or database path utils", update_computer_params},
      {"--unregister", "-ur", nullptr, "setAgentActivity", false, "disconnect the computer from Korvex Cloud account",
       none},
      {"--add-connection", "-ac", nullptr, "saveAgentConnection", false, "add a new db connection",
       add_connection_params},
      {"--change-connection", "-cc", nullptr, "updateAgentConnection", false, "change a db connection",
       change_connection_params},
      {"--list-connection", "-lc", "--list-connections", "getAgentConnections", false, "list connections",
       list_connection_params},
      {"--show-connection", "-sc", nullptr, "getAgentConnection", false, "show a connection settings",
       connection_id_only()},
      {"--test-connection", "-tc", nullptr, "testAgentConnection", false, "test a connection", connection_id_only()},
      {"--remove-connection", "-rc", nullptr, "removeAgentConnection", false, "delete connection",
       connection_id_only()},
      {"--list-job", "-lj", "--list-jobs", "listJobs", false, "list jobs", none},
      {"--run-job", "-rj", nullptr, "runJob", false, "run a job", run_job_params},
      {"--help", "-h", nullptr, "showConsoleCommands", false, "list all available commands or a specific command",
       help_params},
      {"--restore_db", "-rd", nullptr, "restoreDB", false, "restore a database", restore_params},
      {"--info", "-i", nullptr, "getAppInfo", true, "get the app info", none},
      {"--version", "-v", nullptr, "getAppVersion", true, "get the app version", none},
      {"--set_logs", "-sl", nullptr, "setAppLogs", true, "set logs", set_logs_params},
      {"--upload_logs", "-ul", nullptr, "uploadLogs", true, "upload the app logs to a support", none},
      {"--agent_info", "-ai", nullptr, "getAgentInfo", true, "get an agent info", none},
  };
  Map table = Map::array();
  for (const Row& row : rows) table.push_back(entry(row));
  return table;
}

}  // namespace

std::pair<std::string, std::string> parameter_names(const Map& record) {
  const Map& name = required(record, "name");
  if (!name.is_object() || name.size() != 1) throw Error("a parameter record without its one name");
  return {name.begin().key(), text_of(name.begin().value(), "a short parameter name")};
}

const Map& commands_pattern() {
  static const Map table = build_table();
  return table;
}

}  // namespace korvex
