// The registration, status and rename commands run as the console program
// against the stand-in Korvex Cloud of the test process (support/cloud_env.h):
// a fresh state file per test, the agent row they start from, and what each
// run sent and left behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_store/local_db.h"
#include "support/cloud_env.h"
#include "support/console_run.h"
#include "support/fresh_state.h"
#include "support/state_sql.h"

namespace korvex::test {

inline const char* const kStoredKey = "agent-key-1";
// The seeded agent's tool paths as UtilsPath holds them: no pgbasebackup entry.
inline const char* const kStoredPaths =
    R"([{"Key": "mysqldump-path", "Value": "/usr/bin/mysqldump"}, {"Key": "pgdump-path", "Value": ""}])";

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud().reset();
    fresh_state_file(db);
  }

  // The stored agent: key agent-key-1, id 7, account "Old Account", version
  // 3.1.4, NoPrompt 1, the tool paths of kStoredPaths.
  void seed_agent(const std::string& name = "office-pc", int active = 1) {
    db.add_new_agent(kStoredKey, 7, name, "Old Account", active, Map::parse(kStoredPaths), true, 3, 1, 4,
                     app_dir() + "downloads/");
  }
  // A job with its credentials, connection, destination link and schedule.
  static void seed_client_records() {
    sql("INSERT INTO JobCredentials (JobCredentialsId, Name) VALUES (31, 'main');"
        "INSERT INTO Job (JobId, JobName, IsScheduled, JobCredentialsId) VALUES (5, 'Nightly', 1, 31);"
        "INSERT INTO Destination (DestinationId, DestinationType) VALUES (9, 1);"
        "INSERT INTO JobDestination (JobId, DestinationId) VALUES (5, 9);"
        "INSERT INTO Connection (ServerType, Host, ConnCredentialId) VALUES ('mysql', 'db1', 31);"
        "INSERT INTO JobSchedule (JobId, StartDate, Interval) VALUES (5, '2026-01-01', '60');");
  }
  // Row counts of the client tables and of JobSchedule, as one line.
  static std::string record_counts() {
    std::string line;
    for (const char* table : {"Job", "Destination", "Connection", "JobCredentials", "JobDestination", "JobSchedule"}) {
      line += std::string(table) + "=" + sql_text(std::string("SELECT COUNT(*) FROM ") + table) + " ";
    }
    return line;
  }

  // A column of the agent row as text ("None" for null; "" without a row).
  std::string column(const std::string& name) {
    const std::optional<Map> row = db.get_current_agent();
    return row ? value_text(row->value(name, Map())) : std::string();
  }
  // The endpoints called so far, in order.
  static std::vector<std::string> called() {
    std::vector<std::string> names;
    for (const RecordedRequest& request : cloud().requests()) names.push_back(request.endpoint());
    return names;
  }

  LocalDB db;
};

// The failure envelope's text for a reply with `status` to `endpoint_query`
// (the service path's last part with its masked query).
inline std::string status_failure(int status, const std::string& endpoint_query) {
  return "request to a remote server occurred with error: Wrong request has occurred. Status code - " +
         std::to_string(status) + ". Url: " + cloud().root() + "Client/Service/AccountContent.svc/rest/" +
         endpoint_query;
}

}  // namespace korvex::test
