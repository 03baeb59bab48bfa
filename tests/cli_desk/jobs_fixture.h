// A fresh state file with a registered agent, and a ConsoleHandler whose job
// classes are recording doubles.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli_desk/console_handler.h"
#include "state_store/store_fixture.h"

namespace korvex::test {

inline const std::string kRedOpen = "\x1b[0;31m";
inline const std::string kGreenOpen = "\x1b[92m";
inline std::string red_line(const std::string& text) { return kRedOpen + text + "\x1b[0m\n"; }
inline std::string green_line(const std::string& text) { return kGreenOpen + text + "\x1b[0m\n"; }

inline std::string job_log() { return read_file(app_dir() + "korvex.log"); }

// One start a job-class double saw.
struct RecordedStart {
  std::string job_class;
  const JobStartRequest* request;  // the object handed over (valid only while the caller's is)
  Map params;                      // its map at the start
  bool has_call_back;              // whether it carried a call-back
  StoredJob stored;                // the job row and description handed over
};

class JobsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::ofstream(app_dir() + "korvex.log", std::ios::trunc).flush();
    db.add_new_agent("agent-key-1", 42, "db-host", "Ann Admin", 1, Map::array(), 0, 1, 0, 0, "");
    handler = std::make_unique<ConsoleHandler>();
    handler->job_starter.job_classes = {{"Backup", recorder("Backup")}, {"Maintenance", recorder("Maintenance")}};
  }

  JobClass recorder(const std::string& job_class) {
    return [this, job_class](const JobStartRequest& request, const StoredJob& stored) {
      starts.push_back({job_class, &request, request.params, static_cast<bool>(request.CallBack), stored});
    };
  }

  void add_job(const Map& job_id, const Map& job_info, const Map& credentials_id = 31, const Map& name = "Nightly") {
    db.add_job(Map{{"JobId", job_id}, {"JobName", name}, {"JobInfo", job_info}, {"JobCredentialsId", credentials_id}});
  }

  void add_connection(const Map& credentials_id, const std::string& server_type, const std::string& name) {
    db.add_connection(server_type, "tcp", "db.example", 3306, "backup", "", 0, nullptr, nullptr, nullptr, nullptr,
                      nullptr, name, credentials_id);
  }

  std::unique_ptr<ConsoleHandler> handler;
  std::vector<RecordedStart> starts;
};

}  // namespace korvex::test
