// The fake Korvex Cloud as a separate process (the fake_cloud program), for
// tests whose code forks: the test process itself then runs no server threads.
// Driven over its /_control/ interface.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.h"

namespace korvex::test {

class FakeCloudProcess {
 public:
  // Starts `program` on a free loopback port and waits until it serves; the
  // program gets SIGKILL should the test process end first.
  explicit FakeCloudProcess(const std::string& program);
  ~FakeCloudProcess();
  FakeCloudProcess(const FakeCloudProcess&) = delete;
  FakeCloudProcess& operator=(const FakeCloudProcess&) = delete;

  // "http://127.0.0.1:<port>/": the installation's WebApiPath.
  std::string root() const;

  // Clears requests, scripts, queued messages, polling parameters, redelivery.
  void reset();
  // Queues replies for an endpoint, in the form of Reply::from_json.
  void script(const std::string& endpoint, const Json& reply, bool always = false);
  // Queues messages (one or a list); returns them as queued.
  Json enqueue(const Json& messages);
  void set_redeliver(bool on);
  // FakeCloud::set_body_limit.
  void set_body_limit(std::optional<size_t> bytes);
  void set_request_parameters(const Json& parameters);
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;

 private:
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) const;

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvex::test
