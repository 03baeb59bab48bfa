// A fresh state file per test with an active agent, and the fake Korvex Cloud
// running as its own process (the code under test forks).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud_order/server_message.h"
#include "helper/oneshot.h"
#include "helper/process.h"
#include "state_store/local_db.h"
#include "support/fake_cloud_process.h"
#include "support/fresh_state.h"
#include "support/log_file.h"
#include "support/process_facts.h"
#include "support/test_env.h"

namespace korvex::test {

inline std::unique_ptr<FakeCloudProcess>& cloud_instance() {
  static std::unique_ptr<FakeCloudProcess> cloud;
  return cloud;
}
inline FakeCloudProcess& cloud() { return *cloud_instance(); }

// One stand-in per test process, named before any code reads the settings.
class CloudProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    cloud_instance() = std::make_unique<FakeCloudProcess>(KORVEX_FAKE_CLOUD_BIN);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app) << "WebApiPath=" << cloud().root() << "\n";
  }
  void TearDown() override { cloud_instance().reset(); }
};

inline ::testing::Environment* const g_cloud_process_environment =
    ::testing::AddGlobalTestEnvironment(new CloudProcessEnvironment);

class ServerMessageTest : public ::testing::Test {
 public:
  static constexpr const char* kAgentKey = "agent-key-1";

  void SetUp() override {
    cloud().reset();
    fresh_state_file(db);
    db.add_new_agent(kAgentKey, 42, "db-host", "Ann Admin", 1, Map::array(), 0, 2, 10, 3, temp_root() + "work/");
  }

  // One poll step in a process of its own, which ends only after its
  // descendants (the batch and its message processes); its exit status.
  static int poll_once(std::chrono::milliseconds one_shot_limit = std::chrono::seconds(30)) {
    ChildProcess step = run_subprocess([one_shot_limit] {
      set_one_shot_limit_for_tests(one_shot_limit);
      ServerMessage().pin_remote_server();
    });
    step.join();
    return step.exit_code().value_or(-1);
  }

  // Rows of one query on the state file, each as a list of column texts.
  static std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open((app_dir() + "korvex.db").c_str(), &handle);
    sqlite3_stmt* st = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const unsigned char* text = sqlite3_column_text(st, i);
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out.push_back(std::move(row));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return out;
  }

  // Runs one statement on the state file directly (what LocalDB offers no call
  // for), waiting out the locks of processes that use the file.
  static void execute(const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open((app_dir() + "korvex.db").c_str(), &handle);
    sqlite3_busy_timeout(handle, 5000);
    ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(handle);
  }

  // The bodies of the SendMessage calls, in arrival order.
  static std::vector<Json> sent() {
    std::vector<Json> out;
    for (const RecordedRequest& r : cloud().requests_to("SendMessage")) out.push_back(r.json_body());
    return out;
  }

  // The MessageData each message id was answered with (ids as text); an id
  // answered twice fails the test.
  static std::map<std::string, std::string> answers() {
    std::map<std::string, std::string> out;
    for (const Json& body : sent()) {
      const std::string id = body.at("MessageId").dump();
      EXPECT_EQ(out.count(id), 0u) << "message " << id << " answered twice";
      out[id] = body.at("Data").get<std::string>();
    }
    return out;
  }

  // Runs f in a child process; the child's peak resident memory in bytes
  // (VmHWM) when f returned, or -1 when the child failed.
  static long long peak_rss_of(const std::function<void()>& f) {
    const std::string report = temp_root() + "peak-rss";
    std::filesystem::remove(report);
    ChildProcess child = run_subprocess([&] {
      f();
      write_file(report, read_file("/proc/self/status"));
    });
    child.join();
    const std::string status = read_file(report);
    const size_t at = status.find("VmHWM:");
    if (child.exit_code() != 0 || at == std::string::npos) return -1;
    return std::stoll(status.substr(at + 6)) * 1024;
  }

  // A message as the batch fetched it: Data is the payload as JSON text.
  static Json fetched(long long id, long long type, const Json& data) {
    return {{"MessageId", id}, {"MessageType", type}, {"CreatedDateUtc", "/Date(1700000000000)/"},
            {"Data", data.dump()}};
  }

  // Handles `message` in a child process that leads its own process group,
  // as a batch takes up a message that is not synchronous.
  static ChildProcess start_message(const Json& message) {
    SubprocessOptions options;
    options.new_process_group = true;
    return run_subprocess([message] { ServerMessage().handle_message(message); }, options);
  }

  // The live members (zombies excluded) of a process group.
  static std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    for (const auto& [pid, stat] : all_processes()) {
      if (stat.pgrp == group && stat.state != 'Z') members.push_back(pid);
    }
    return members;
  }

  LocalDB db;
};

}  // namespace korvex::test
