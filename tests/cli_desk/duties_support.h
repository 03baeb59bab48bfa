// Set-up shared by the tests of the self-update and the log collector: the
// stand-in Korvex Cloud (support/cloud_env.h), a fresh state file with a registered agent per test, and direct writes of
// the columns no LocalDB call sets as a test needs them.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cli_desk/console_handler.h"
#include "definitions/error.h"
#include "helper/process.h"
#include "helper/process_identity.h"
#include "state_store/local_db.h"
#include "support/cloud_env.h"
#include "support/fresh_state.h"
#include "support/fake_cloud.h"
#include "support/state_sql.h"
#include "support/test_env.h"

namespace korvex::test {

// The start of a test: the stand-in's requests and scripts cleared, a new
// state file with its tables, an empty log.
inline void start_fresh(LocalDB& db) {
  cloud().reset();
  fresh_state_file(db);
}

inline const char* const kAgentKey = "agent-key-1";

class DutiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_fresh(db);
  }

  // The agent row at version 1.9.5.
  void register_agent() {
    db.add_new_agent(kAgentKey, "agent-id-1", "db-host", "Test Account", 1,
                     Map::array({Map{{"Type", "mysql"}, {"Path", "/usr/bin"}}}), 0, 1, 9, 5, "");
  }

  // A backup opened by this process (its Pid and start time recorded).
  long long open_backup() { return db.add_backup(Map::array({3, "FULL", nullptr})).at("BackupLastRowId").get<long long>(); }

  void set_backup_process(long long backup_id, const std::string& pid, const std::string& start_time) {
    sql("UPDATE Backup SET Pid = " + pid + ", PidStartTime = " + start_time + " WHERE Id = " + std::to_string(backup_id));
  }

  // A backup whose job process has ended: the pid and start time of a child
  // that has been reaped.
  long long dead_backup() {
    const long long id = open_backup();
    const ProcessIdentity gone = ended_process();
    set_backup_process(id, std::to_string(gone.pid), std::to_string(gone.start_time));
    return id;
  }

  static ProcessIdentity ended_process() {
    ChildProcess child = run_subprocess([] { ::pause(); });
    std::optional<ProcessIdentity> identity;
    while (!(identity = read_process_identity(child.pid()))) ::usleep(1000);
    ::kill(child.pid(), SIGKILL);
    child.join();
    return *identity;
  }

  // "<IsSent>|<EndTime>" of a backup.
  static std::string marks(long long id) {
    return sql_text("SELECT IsSent || '|' || IFNULL(EndTime, 'NULL') FROM Backup WHERE Id = " + std::to_string(id));
  }

  LocalDB db;
};

}  // namespace korvex::test
