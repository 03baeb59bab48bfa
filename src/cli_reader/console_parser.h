// ConsoleParser: turns the argument vector of one console command into a
// checked ConsoleRequest {is_get_request, path, params, command}.
//
// Usage failures (an unknown command, tokens that do not read, a missing
// required parameter, a failed SSH rule) print their own message and leave no
// request; an unknown command then ends the process with status 1
// (ExitRequest). Every other failure is an Error, logged by the method wrapper.
// A parameter map is a Map from full parameter name to value; null is none.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "helper/logger.h"
#include "state_store/local_db.h"

namespace korvex {

class ConsoleParser {
 public:
  // Opens nothing and prints nothing.
  ConsoleParser();

  // ---- The request -----------------------------------------------------------
  // items: the whole argument vector (program name, command, tokens).
  void prepare_command_and_params(const std::vector<std::string>& items);
  // Finds the command's row by exact form, reads its tokens, runs the checks in
  // order and stores the request when all pass. An unknown command prints
  // INCORRECT_COMMAND in red and raises ExitRequest{1}. Tokens after a command
  // that takes no parameters print INCORRECT_PARAMS in red; no request.
  void handle_command_and_params(const std::string& passed_command, const std::vector<std::string>& passed_params);
  // Builds the request for the row whose long form is `command`, and stores it.
  void prepare_parsed_command_and_params(const std::string& command, const Map& params);
  // The stored request, or nullopt when no parse succeeded.
  const std::optional<Map>& get_parsed_command_and_params();

  // ---- Checks ------------------------------------------------------------------
  // True after printing INCORRECT_REQUIRED_PARAMS (bright green) when a
  // required parameter of the row is absent from params (null: none typed).
  bool check_required_params(const Map& command, bool is_command_short, const Map& params);
  // params with the defaults of the row's optional records filled where absent
  // (a record without "value" is skipped); null stays null when nothing is filled.
  Map check_optional_params(const Map& command, Map params);
  // The SSH and password rules of --add-connection and --change-connection
  // (other commands: params unchanged); may prompt. Null after printing
  // INCORRECT_CONDITIONAL_PARAMS. Fails with CONNECTION_NOT_FOUND when SSH is
  // asked for a connection id that is not stored, and when input ends at a prompt.
  Map check_conditional_params(const std::string& command, Map params);
  // --register with key "-": the key is read with handle_entered_text (asked
  // again after a blank line), so it need not stand in any process's argument
  // list. Other commands and keys: params unchanged.
  Map read_key_from_input(const std::string& command, Map params);
  // Prompts "Enter a <param>: " and reads one line, not echoed on a terminal;
  // nullopt after printing EMPTY_PARAM_VALUE for a blank line. Fails with
  // "standard input ended before a <param> was entered" at end of input.
  std::optional<std::string> handle_entered_text(const std::string& param);

  // ---- Token readers -------------------------------------------------------------
  // "--name=value" tokens; nullopt after printing INCORRECT_PARAMS in red once.
  std::optional<Map> parse_full_params(const std::vector<std::string>& params);
  // "-name value" pairs; nullopt after printing INCORRECT_PARAMS in red once.
  std::optional<Map> parse_short_params(const std::vector<std::string>& params);
  // The short-name map renamed to the row's full names, in the row's record
  // order; names the row does not list are dropped.
  Map convert_short_params_to_full(const Map& existed_command, const Map& params);

  LocalDB state_store;
  std::optional<Map> parsed_command_and_params;
  LoggerPtr logger;
  // Where prompts read their answer (a test seam; standard input by default).
  int prompt_input = STDIN_FILENO;

 private:
  void info(std::string_view text);
  std::string prompt_until_answered(const std::string& param);
  std::string program_name_;  // first item of the argument vector, for usage lines
};

}  // namespace korvex
