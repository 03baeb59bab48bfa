// Build-time tool: writes the manual page korvex(1) from the console command
// table and its help texts, so the page cannot drift from what `korvex --help`
// prints. The paths it names are the installed defaults.
//   korvex_manual_page <output file> <version>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "cli_catalog/commands_pattern.h"
#include "definitions/definitions.h"
#include "definitions/values.h"

namespace korvex {
namespace {

// Text for roff: backslashes and hyphens escaped, and a line that would begin
// with a control character made plain.
std::string roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string field(const Map& map, const char* key) { return text_of(required(map, key), key); }

void parameters(std::string& page, const Map& params, const char* group, const char* title) {
  if (!params.contains(group)) return;
  page += ".PP\n" + std::string(title) + "\n.RS\n";
  for (const Map& record : params[group]) {
    const auto [full, short_name] = parameter_names(record);
    page += ".TP\n\\fB" + roff("--" + full + "=") + "\\fIvalue\\fR, \\fB" + roff("-" + short_name) +
            "\\fR \\fIvalue\\fR\n" + roff(field(record, "description")) + "\n";
  }
  page += ".RE\n";
}

std::string manual_page(const std::string& version) {
  const std::string app = CONFIG.text("APP_NAME");
  const std::string app_dir = CONFIG.text("PathToApp");
  std::string page;
  page += ".TH KORVEX 1 \"\" \"" + roff(app + " " + version) + "\" \"User Commands\"\n";
  page += ".SH NAME\n" + app + " \\- database backup agent for Korvex Cloud\n";
  page += ".SH SYNOPSIS\n.B " + app + "\n.BR \\-\\-init \" | \" \\-\\-start \" | \" \\-\\-stop \" | \" \\-\\-restart\n";
  page += ".br\n.B " + app + "\n.I command\n.RI [ parameters ]\n";
  page += ".SH DESCRIPTION\n" + roff(
      "The agent registers this computer with the Korvex Cloud web service and runs the backup jobs the service "
      "defines: it dumps MySQL, MS SQL Server and PostgreSQL databases, compresses and encrypts the dumps, uploads "
      "them to their destinations, removes backups past their retention and restores backups on request.") + "\n";
  page += ".PP\n" + roff(
      "Started with --init it runs as the service, in the foreground, with four worker processes; systemd starts "
      "it so through the unit " + CONFIG.text("PATH_TO_APP_SERVICE") + ". Started with any other command it is a "
      "console tool. Most commands need root.") + "\n";
  page += ".PP\nLong parameters are given as \\fB\\-\\-name=\\fIvalue\\fR, short ones as \\fB\\-n\\fR \\fIvalue\\fR.\n";

  page += ".SH COMMANDS\n";
  for (const Map& entry : commands_pattern()) {
    page += ".TP\n.BR " + roff(field(entry, "command")) + " \", \" " + roff(field(entry, "short_command"));
    if (entry.contains("additional_command")) page += " \", \" " + roff(field(entry, "additional_command"));
    page += "\n" + roff(field(entry, "description")) + "\n";
    if (!entry.contains("params")) continue;
    page += ".RS\n";
    const Map& params = entry["params"];
    parameters(page, params, "required", "Required parameters:");
    parameters(page, params, "optional", "Optional parameters:");
    parameters(page, params, "conditional", "Conditional parameters:");
    page += ".RE\n";
  }

  page += ".SH EXIT STATUS\n" + roff("0 when the command succeeded, 1 when it failed or was misused.") + "\n";
  page += ".SH FILES\n";
  const std::pair<std::string, std::string> files[] = {
      {installation_settings_path(), "The installation's settings (root only, mode 0600, key=value lines): SECRET_KEY, "
                                  "the cipher key of stored passwords, and the addresses of the services used."},
      {app_dir + CONFIG.text("LogFile"), "The log, rotated weekly by logrotate."},
      {app_dir + CONFIG.text("DB_NAME"), "The state file: the registration, jobs, connections and backup records."},
      {app_dir + CONFIG.text("DYNAMIC_SETTINGS_FILE_NAME"), "The switches is_dev_mode and is_logging_activated."},
      {app_dir + CONFIG.text("DEFAULT_DOWNLOAD_DIR") + "/",
       "The working folder: dumps and archives in its folder backups/, downloaded backups."},
      {CONFIG.text("PATH_TO_APP_SERVICE"), "The systemd unit; its hardening is in the folder korvex.service.d/ beside it."},
  };
  for (const auto& [path, what] : files) page += ".TP\n.I " + roff(path) + "\n" + roff(what) + "\n";
  page += ".SH ENVIRONMENT\n";
  page += ".TP\n.B KORVEX_CONF\n" + roff("Another installation settings file.") + "\n";
  page += ".TP\n.B KORVEX_ROOT\n" + roff("Another application root in place of /opt/korvex/ (tests).") + "\n";
  page += ".SH SEE ALSO\n.BR systemctl (1),\n.BR logrotate (8)\n";
  return page;
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output file> <version>\n", argv[0]);
    return 2;
  }
  // The page describes the installed defaults, whatever the build's environment.
  ::unsetenv("KORVEX_ROOT");
  ::unsetenv("KORVEX_CONF");
  try {
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << korvex::manual_page(argv[2]);
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
