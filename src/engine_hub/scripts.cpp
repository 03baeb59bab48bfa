// A job's SQL scripts and shell commands around a dump, with their records.
#include "definitions/definitions.h"
#include "definitions/error.h"
#include "engine_hub/db_server.h"
#include "run_journal/run_journal.h"

namespace korvex {

namespace {

// The command lines of a text that holds several, separated by ";".
std::vector<std::string> command_texts(const std::string& joined) {
  // Blank parts are dropped and the others keep their spaces: "ls; ;pwd" yields "ls" and "pwd".
  // Quotes are not understood, so a ";" inside them splits as well.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = joined.find(';', start);
    std::string part = joined.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(std::move(part));
    if (end == std::string::npos) return out;
    // After a trailing ";" start equals the text's length, which substr accepts; the last part is
    // then empty and is dropped.
    start = end + 1;
  }
}

const char* start_action(const std::string& script_type) {
  if (script_type == RUN_SCRIPT_TYPES.text("BEFORE_BACKUP")) return "Job_RunScriptBeforeBackup1";
  if (script_type == RUN_SCRIPT_TYPES.text("AFTER_BACKUP")) return "Job_RunScriptAfterBackup1";
  if (script_type == RUN_SCRIPT_TYPES.text("MAINTENANCE")) return "Job_RunMaintenanceScript1";
  // run_recorded calls this before its first journal record, so an unknown type fails with nothing
  // recorded or run.
  throw Error("unknown script type " + script_type);
}

}  // namespace

// One engine serves the whole group. SQL goes first, and since its failure is raised, the commands
// after it do not start.
void DbServer::run_group(const std::vector<std::string>& sql, const std::vector<std::string>& commands,
                         const char* script_type, const char* scripts_line, const char* commands_line) {
  std::unique_ptr<DbEngine> engine = get_engine_hub_class_instance();
  if (!sql.empty()) {
    if (logger) logger->info(scripts_line);
    handle_scripts(*engine, joined_scripts(sql), script_type);
  }
  // One command line at a time: a command holding ";" stays whole.
  if (commands.empty()) return;
  if (logger) logger->info(commands_line);
  handle_commands(*engine, commands, script_type);
}

void DbServer::run_scripts_before_backup() {
  handle_exceptions_of_class_method([&] {
    run_group(scripts.sql_before, scripts.commands_before, "BEFORE_BACKUP", "handle scripts before a backup",
              "handle commands before a backup");
  });
}

void DbServer::run_scripts_after_backup() {
  handle_exceptions_of_class_method([&] {
    run_group(scripts.sql_after, scripts.commands_after, "AFTER_BACKUP", "handle scripts after a backup",
              "handle commands after a backup");
  });
}

void DbServer::handle_scripts(DbEngine& db_instance, const std::string& script, const std::string& script_type,
                              bool is_script) {
  if (is_script) {
    // The script stays one text, with its ";" separators left for the engine to deal with.
    run_recorded(db_instance, {script}, script_type, true);
  } else {
    run_recorded(db_instance, command_texts(script), script_type, false);
  }
}

void DbServer::handle_commands(DbEngine& db_instance, const std::vector<std::string>& commands,
                               const std::string& script_type) {
  // The list is passed on as it is, without the splitting that handle_scripts applies to a command
  // text.
  run_recorded(db_instance, commands, script_type, false);
}

// Script and command runs both end up here. The job map is the record being written: ActionType
// and LogParams are overwritten for each record and keep their last values afterwards.
void DbServer::run_recorded(DbEngine& db_instance, const std::vector<std::string>& texts,
                            const std::string& script_type, bool is_script) {
  handle_exceptions_of_class_method([&] {
    if (logger) logger->info("try to handle a script or a command " + script_type);
    // Tested before anything runs, so no script changes the database without a record of it.
    if (!job_record) throw Error("no job parameters to record a script run in");
    Map& job = *job_record;
    JobLog job_log;
    const std::string label = is_script ? "SQL" : "Linux cmd";
    job["ActionType"] = start_action(script_type);
    job["LogParams"] = Map{{"Script", label}};
    // The start record is written before the first text runs, so a run that is cut short still
    // leaves a trace.
    job_log.run_journal(job);

    // Outputs are appended with no separator between them. If a later text fails, what was
    // collected so far is dropped and the error record carries only the failure's text.
    std::string output;
    try {
      // Each command its own shell line: a failing one stops the rest
      // instead of being hidden by the status of the last.
      for (const std::string& text : texts) output += db_instance.handle_scripts(text, is_script);
    } catch (const std::exception& e) {
      const std::string text = e.what();
      if (logger) logger->error("an error was occurred");
      job["ActionType"] = "Korvex_ScriptError3";
      job["LogParams"] = Map{{"Script", label}, {"Error", text}};
      job_log.run_journal(job);
      // Raised as a new Error, so callers get the original text but not the original exception
      // type.
      throw Error(text);
    }
    if (logger) logger->info("an execution was success");
    // Reached once all texts have succeeded, and also when there were none: a command text of just
    // ";" gives a start record and a success record with empty output.
    job["ActionType"] = "Job_ScriptOutput3";
    job["LogParams"] = Map{{"Script", label}, {"ExitCode", "Success"}, {"Output", output}};
    job_log.run_journal(job);
  });
}

}  // namespace korvex
