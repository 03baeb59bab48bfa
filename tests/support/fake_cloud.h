// A stand-in for Korvex Cloud on 127.0.0.1: serves every endpoint of the web
// API ("/Client/Service/<Service>.svc/rest/<Endpoint>?..."), records each
// request in order, and answers from scripted replies or from a small state
// (accounts and agents, increasing ids, a message queue). Faults are scripted
// per endpoint: any status, a body that is not JSON, IsSuccess false, a delay,
// a closed connection, a redirect.
//
// Usable in-process (FakeCloud) and as the program fake_cloud, driven over
// HTTP under /_control/ (see fake_cloud_main.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace korvex::test {

using Json = nlohmann::ordered_json;

// One request as it arrived.
struct RecordedRequest {
  std::string method;        // "GET", "POST", ...
  std::string path;          // raw, "/Client/Service/JobTrace.svc/rest/BeginJob"
  std::string query;         // raw, after "?" ("" when none)
  std::string body;          // raw (only its first bytes beyond the stand-in's body limit)
  long long body_size = 0;   // the whole body's length
  std::string content_type;  // "" when the request had none
  long long arrived_ms = 0;  // arrival, milliseconds since the epoch

  // The last path segment: "BeginJob".
  std::string endpoint() const;
  // The decoded value of a query parameter (nullopt when absent).
  std::optional<std::string> param(const std::string& name) const;
  // The body decoded as JSON (keys in wire order); fails on a non-JSON body.
  Json json_body() const;
  // {"method","path","query","body","contentType","arrivedMs"}
  Json to_json() const;
};

// A scripted answer. Without a body the endpoint's usual answer is sent
// (after the delay, with the status when one is set).
struct Reply {
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "application/json; charset=utf-8";
  std::chrono::milliseconds delay{0};
  bool close = false;    // drop the connection without any reply
  std::string location;  // Location header (a redirect)

  // {"IsSuccess": true, "ErrorMessage": null, "Data": data}
  static Reply envelope(const Json& data);
  // {"IsSuccess": false, "ErrorMessage": error, "Data": null} with status 200
  static Reply failure(const std::string& error);
  static Reply with_status(int status, std::string body = "");
  static Reply not_json();
  static Reply delayed(std::chrono::milliseconds delay);
  static Reply closed();
  static Reply redirect(const std::string& location);
  static Reply raw(std::string body, std::string content_type);
  // Control form: {"data": x} | {"failure": "text"} | {"notJson": true}, and
  // any of "status", "body", "bodyHex" (the body's bytes as hex digits, for
  // bytes no JSON text carries), "contentType", "delayMs", "close", "location".
  static Reply from_json(const Json& spec);
};

struct FakeCloudOptions {
  std::string cert_file;  // with key_file: serve https
  std::string key_file;
  int port = 0;  // 0: any free port
};

class FakeCloud {
 public:
  // The account that exists from the start.
  static constexpr const char* kSecretKey = "Acc0unt-Secret-Key-0001";
  static constexpr const char* kAccountName = "Test Account";

  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/" ("https://..." with a certificate): WebApiPath.
  std::string root() const;

  // Answers for an endpoint by name ("BeginJob"): queued replies first, one
  // per request, then the lasting one, then the usual answer.
  void script(const std::string& endpoint, Reply reply);
  void script_always(const std::string& endpoint, Reply reply);
  void clear_scripts();

  void add_account(const std::string& secret_key, const std::string& account_name);
  // Agents registered so far, each {AgentId, AgentKey, AgentName, AccountName,
  // IsActive, Profile, MajorVersion, MinorVersion, PatchVersion}.
  Json agents() const;
  // Queues a message for Check2/GetSimple; MessageId and CreatedDateUtc are
  // filled when absent, a non-text Data is encoded as JSON text (with the
  // message's MessageType and CreatedDateUtc added to it when the message
  // carries "DataCarriesHeader": true, which is not queued). Returns it.
  Json enqueue_message(Json message);
  // Redelivery: a fetched message stays queued (and is fetched again) until a
  // SendMessage names its MessageId. Off after reset().
  void set_redeliver(bool on);
  // RequestParameters of the Check2 reply (null: none).
  void set_request_parameters(const Json& parameters);
  // MaxVersion of the CheckUpdateStatus2 reply.
  void set_max_version(int major, int minor, int patch);
  // Bodies longer than `bytes` are recorded by their first `bytes` and their
  // size only (a test of a huge upload); none: whole. None after reset().
  void set_body_limit(std::optional<size_t> bytes);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;
  void clear_requests();
  // Waits until at least count requests were recorded.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  // Clears requests, scripts, queued messages and polling parameters.
  void reset();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void handle_control(const httplib::Request& req, httplib::Response& res);
  std::optional<Reply> next_script(const std::string& endpoint);
  Answer usual_answer(const RecordedRequest& request);
  Answer answer_endpoint(const std::string& endpoint, const RecordedRequest& request, const Json& body);
  void drop_connection(const httplib::Request& req);
  long long next_id(const std::string& kind);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Reply> lasting_;
  std::map<std::string, std::string> accounts_;  // secret key -> account name
  Json agents_ = Json::array();
  std::deque<Json> messages_;
  bool redeliver_ = false;
  Json request_parameters_ = nullptr;
  std::optional<size_t> body_limit_;
  Json max_version_ = {{"MajorVersion", 0}, {"MinorVersion", 0}, {"PatchVersion", 0}};
  std::map<std::string, long long> ids_;
};

}  // namespace korvex::test
