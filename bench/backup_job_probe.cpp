// backup_job_probe: one backup job of a MariaDB database (zip, Normal, a
// folder destination) in the installation that KORVEX_ROOT and KORVEX_CONF
// name. For bench/backup_job.sh, in two steps so that only the job is timed,
// as the service runs it against a state file that already exists:
//
//   MYSQL_PWD=<password> backup_job_probe prepare <host> <port> <user> <database> <store folder> <working folder>
//       makes the state file: the schema, the agent, the connection, the
//       destination and the job;
//   backup_job_probe run
//       runs the job once and prints the process's peak resident size (VmHWM);
//   backup_job_probe serve <folder>
//       stays running as a worker of the service does, its libraries and the
//       transfer layer loaded (one web call to WebApiPath); each line written
//       to the FIFO <folder>/go starts one job in a child forked as the
//       scheduler starts one, and "0" (no error counted) or "1" is written to
//       the FIFO <folder>/done when the child ends. End of input ends it.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "definitions/definitions.h"
#include "dump_task/dump_task.h"
#include "helper/process.h"
#include "helper/transfer.h"
#include "state_store/local_db.h"

namespace {

using korvex::Map;

void prepare(char** argv, const std::string& password) {
  const std::string host = argv[2], port = argv[3], user = argv[4], database = argv[5], store = argv[6],
                    working = argv[7];
  korvex::LocalDB db;
  db.create_db_tables_and_update_db_version();
  db.add_new_agent("bench-agent", 1, "bench", "Bench", 1, Map::array(), 0, 1, 0, 0, working);
  db.add_connection("mysql", "tcp", host, std::stoll(port), user, password, 0, nullptr, nullptr, nullptr, nullptr,
                    nullptr, "conn", 1);
  db.add_destination(1, "store", 1, "<FolderSettings Path=\"" + store + "\"/>", "<AccessInfo/>");
  db.add_job_destination(1, 1, "<DestinationConfiguration/>", 0);
  db.add_job(Map{{"JobId", 1},
                 {"JobName", "bench"},
                 {"JobCredentialsId", 1},
                 {"JobInfo", "<Job JobType=\"Backup\" OutputFileNameFormat=\"NameOnly\"><DatabaseBackupInfo>"
                             "<Databases><Database>" + database + "</Database></Databases></DatabaseBackupInfo>"
                             "<CompressionInfo IsCompressionEnabled=\"true\" Engine=\"EInternal\" "
                             "CompressionLevel=\"Normal\" Password=\"\" EncryptionMethod=\"None\"/></Job>"}});
  db.save_request_params("2999-01-01 00:00:00", 5000);
}

bool run() {
  korvex::JobStartRequest request;
  request.params = Map{{"JobId", 1}, {"JobBackupType", "FULL"}, {"MessageId", nullptr}, {"IsConsoleMode", false}};
  korvex::BackupJob job;
  job.handle_dump_task(request);
  if (job.run.count_errors != 0) {
    std::cerr << "the job counted errors; see the log\n";
    return false;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) std::cerr << line << "\n";
  }
  return true;
}

// A job process started the way the service starts one: forked from a
// process that has already made web calls, without a new program image.
int serve(const std::string& folder) {
  korvex::TransferRequest warm;
  warm.url = korvex::CONFIG.text("WebApiPath");
  warm.protocols = "http,https";
  try {
    korvex::perform_transfer(warm);
  } catch (const std::exception&) {
    // Any answer, or none, has loaded the transfer layer.
  }
  for (;;) {
    std::string line;
    {
      std::ifstream go(folder + "/go");
      if (!std::getline(go, line)) return 0;
    }
    korvex::ChildProcess job =
        korvex::run_subprocess([] { throw korvex::ExitRequest{run() ? 0 : 1}; },
                               korvex::SubprocessOptions{.new_process_group = true});
    job.join();
    std::ofstream(folder + "/done") << (job.exit_code() == 0 ? "0" : "1") << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const char* secret = std::getenv("MYSQL_PWD");
  if (!((mode == "prepare" && argc == 8 && secret) || (mode == "run" && argc == 2) ||
        (mode == "serve" && argc == 3))) {
    std::cerr << "usage: MYSQL_PWD=password backup_job_probe prepare host port user database store working\n"
                 "       backup_job_probe run\n"
                 "       backup_job_probe serve folder\n";
    return 2;
  }
  try {
    if (mode == "prepare") {
      prepare(argv, secret);
      return 0;
    }
    if (mode == "serve") return serve(argv[2]);
    return run() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "backup_job_probe: " << e.what() << "\n";
    return 1;
  }
}
