#include "support/fake_cloud_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace korvex::test {

FakeCloudProcess::FakeCloudProcess(const std::string& program) {
  char dir_template[] = "/tmp/korvex-fake-cloud-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) throw std::runtime_error("fake cloud: no temporary folder");
  const std::string port_file = std::string(dir) + "/port";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fake cloud: cannot fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::execl(program.c_str(), "fake_cloud", "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::ifstream(port_file) >> port_;
  std::filesystem::remove_all(dir);
  if (port_ <= 0) throw std::runtime_error("fake cloud: the program did not start");
}

FakeCloudProcess::~FakeCloudProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string FakeCloudProcess::root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

Json FakeCloudProcess::control(const std::string& method, const std::string& path, const Json& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  const std::string text = body.is_null() ? "" : body.dump();
  httplib::Result result = method == "GET"      ? client.Get(path)
                           : method == "DELETE" ? client.Delete(path)
                                                : client.Post(path, text, "application/json");
  if (!result || result->status != 200) throw std::runtime_error("fake cloud: control call " + path + " failed");
  return Json::parse(result->body);
}

void FakeCloudProcess::reset() { control("POST", "/_control/reset"); }

void FakeCloudProcess::script(const std::string& endpoint, const Json& reply, bool always) {
  control("POST", "/_control/script", Json{{"endpoint", endpoint}, {"reply", reply}, {"always", always}});
}

Json FakeCloudProcess::enqueue(const Json& messages) { return control("POST", "/_control/messages", messages); }

void FakeCloudProcess::set_body_limit(std::optional<size_t> bytes) {
  control("POST", "/_control/body-limit", Json{{"bytes", bytes ? Json(*bytes) : Json(nullptr)}});
}

void FakeCloudProcess::set_redeliver(bool on) { control("POST", "/_control/redeliver", Json{{"on", on}}); }

void FakeCloudProcess::set_request_parameters(const Json& parameters) {
  control("POST", "/_control/request-parameters", parameters);
}

std::vector<RecordedRequest> FakeCloudProcess::requests() const {
  std::vector<RecordedRequest> out;
  for (const Json& r : control("GET", "/_control/requests")) {
    RecordedRequest request;
    request.method = r.at("method");
    request.path = r.at("path");
    request.query = r.at("query");
    request.body = r.at("body");
    request.body_size = r.value("bodySize", 0LL);
    request.content_type = r.at("contentType");
    request.arrived_ms = r.at("arrivedMs");
    out.push_back(std::move(request));
  }
  return out;
}

std::vector<RecordedRequest> FakeCloudProcess::requests_to(const std::string& endpoint) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : requests()) {
    if (r.endpoint() == endpoint) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvex::test
