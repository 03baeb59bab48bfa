// The common part of the cloud-drive fakes: two listeners on 127.0.0.1 (the
// API, and a second one for content hosts and redirect targets), a request
// log, bearer tokens minted and expired on cue, items (files and folders with
// ids, names, parents and trash) whose content lives in files, upload
// sessions that expire on cue, and faults injected per request: any status
// with Retry-After, a connection dropped after N bytes of a request's body,
// the page size of listings and a size cap of simple uploads.
//
// A provider's fake (FakeGoogleDrive, FakeGraph; Dropbox and Yandex Disk the
// same way) derives from FakeDrive and
//  1. registers its routes in routes() through serve(), which reads the body
//     into a file, records the request, applies the faults and, where asked,
//     checks the bearer token before the route runs;
//  2. gives its error bodies in error_body() (a 401 among them) and its item
//     form in item_json();
//  3. adds a line for itself to make_fake_drive() in fake_drive.cpp, so the
//     program fake_drive (--provider NAME) and FakeDriveProcess serve it too;
//     control calls of its own go in provider_control().
// Tests drive either form through the typed calls of DriveControl.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
struct DriveRequest {
  std::string listener;  // "api" or "content"
  std::string method;
  std::string path;   // raw, without the query
  std::string query;  // raw, after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;        // its first 64 KiB
  long long body_size = 0; // bytes of body read
  bool dropped = false;    // the connection was dropped on purpose
  long long arrived_ms = 0;

  std::optional<std::string> param(const std::string& name) const;   // decoded
  std::optional<std::string> header(const std::string& name) const;  // name without case
  Json to_json() const;
  static DriveRequest from_json(const Json& j);
};

// A fault: the next `times` requests whose method and path match get it
// instead of (or, for a drop, in the middle of) their route.
struct DriveFault {
  std::string method;  // "" any
  std::string path;    // an ECMAScript regex matched against the whole path; "" any
  int status = 0;      // answered with the provider's error body
  std::optional<int> retry_after;  // seconds, as Retry-After
  std::string reason;              // the provider's error reason ("" its usual one for the status)
  std::string message;             // the error's message ("" the usual one)
  std::optional<std::string> body; // sent as it is (text/html) instead of an error body
  long long drop_after_bytes = -1; // drop the connection after this many body bytes (0: before any)
  int times = 1;

  Json to_json() const;
  static DriveFault from_json(const Json& j);
  // A request (method, path pattern) answered with `status` the next `times` times.
  static DriveFault answer(std::string method, std::string path, int status, int times = 1) {
    DriveFault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.times = times;
    return f;
  }
};

// A stored file or folder.
struct DriveItem {
  std::string id;
  std::string name;
  std::string parent;  // the parent folder's id; "" for the root folder itself
  bool folder = false;
  bool trashed = false;
  std::string mime_type;
  std::string original_filename;
  long long size = 0;
  long long created_ms = 0;
  long long modified_ms = 0;
  int version = 1;
};

// The typed control calls; FakeDrive answers them in-process, FakeDriveProcess
// over HTTP, both through control().
class DriveControl {
 public:
  virtual ~DriveControl() = default;
  // One control call: method, path under /_control/, JSON body (null: none).
  virtual Json control(const std::string& method, const std::string& path, const Json& body = nullptr) = 0;
  // The API's root, "http://127.0.0.1:<port>", and the second listener's.
  virtual std::string root() const = 0;
  virtual std::string content_root() const = 0;

  // A token accepted from now for `lifetime_s` seconds: `token`, or a fresh one.
  std::string mint_token(const std::string& token = "", long long lifetime_s = 3600);
  // Makes one token ("" every token) expire now.
  void expire_tokens(const std::string& token = "");
  void inject(const DriveFault& fault);
  void clear_faults();
  // Listing pages hold at most `items` (0: the provider's own rule).
  void set_page_size(int items);
  // Simple (one-request) uploads above `bytes` are refused (-1: no cap).
  void set_size_cap(long long bytes);
  // Upload sessions still open end now.
  void expire_sessions();
  std::vector<DriveRequest> requests();
  void clear_requests();
  // Forgets items, sessions, faults, tokens, limits and the log.
  void reset();
  // Every item, in the provider's item form with the parent's id and its
  // content's SHA-256 ("sha256", hex; files only).
  Json items();
  // Adds an item: {"name", "parent" (an id; the root when absent), "folder",
  // "trashed", "content" (text), "originalFilename" (false: none)}; returns it.
  Json add_item(const Json& item);
  // The content of a stored file.
  std::string content_of(const std::string& id);
};

class FakeDrive : public DriveControl {
 public:
  ~FakeDrive() override;
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  // Binds both listeners and serves; called by the provider's constructor
  // once its state is ready.
  void start();
  int port() const { return port_; }
  std::string root() const override;
  std::string content_root() const override;
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) override;

 protected:
  FakeDrive();

  // What a route handler sees: the request, its body in a file, the reply.
  struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    std::string body_file;   // holds the whole body read ("" when none)
    long long body_size = 0;
    bool dropped = false;    // the body stopped at a drop fault: the handler
                             // keeps what it must of it; no reply is sent
    std::string content_type;  // of the body as body_file holds it
    std::string body() const;  // the body as text (small bodies only)
  };
  using Route = std::function<void(Call&)>;
  enum class Listener { Api, Content };
  enum class Auth { Bearer, None };
  // Registers a route: method ("GET", "POST", "PUT", "PATCH", "DELETE"), a
  // path regex, and whether a valid bearer token must come first.
  void serve(Listener listener, const std::string& method, const std::string& pattern, Auth auth, Route route);

  virtual void routes() = 0;
  // The provider's error body for a status and reason ("" its usual one).
  virtual std::string error_body(int status, const std::string& reason, const std::string& message) const = 0;
  virtual std::string error_content_type() const { return "application/json; charset=UTF-8"; }
  // Headers of a 401 besides its body (WWW-Authenticate).
  virtual void unauthorized_headers(httplib::Response&) const {}
  // The scheme word of the Authorization header Auth::Bearer routes take
  // ("Bearer"; Yandex Disk's "OAuth").
  virtual std::string auth_scheme() const { return "Bearer"; }
  // The provider's form of an item, for the control interface.
  virtual Json item_json(const DriveItem& item) const = 0;
  // Runs with mutex_ held.
  virtual std::optional<Json> provider_control(const std::string&, const std::string&, const Json&) {
    return std::nullopt;
  }
  virtual void provider_reset() {}
  // A fresh item id in the provider's form.
  virtual std::string new_id();

  // Sets an error reply.
  void fail(httplib::Response& res, int status, const std::string& reason, const std::string& message = "") const;

  // ---- the item store (callers hold mutex_) ----
  const std::string& root_id() const { return root_id_; }
  DriveItem* find(const std::string& id);
  // Children of a folder in creation order (trashed ones too).
  std::vector<DriveItem*> children(const std::string& parent);
  // Every item but the root folder, in creation order.
  std::vector<DriveItem*> all_items();
  DriveItem& add(DriveItem item);
  void remove(std::string id);  // with everything below it
  std::string content_path(const std::string& id) const;
  // Replaces a file's content by moving `file` in.
  void put_content(DriveItem& item, const std::string& file);
  // A file in the fake's folder for a body or a session's bytes.
  std::string scratch_file();
  long long now_ms() const;
  // Serves a file's content, whole or the byte range a Range header asks (206).
  void send_content(const httplib::Request& req, httplib::Response& res, const DriveItem& item);

  int page_size_ = 0;
  long long size_cap_ = -1;
  std::mutex mutex_;

 private:
  struct Token {
    std::chrono::steady_clock::time_point expires;
  };
  void handle(Listener listener, const std::string& method, const Route& route, Auth auth,
              const httplib::Request& req, httplib::Response& res, const void* reader);
  std::optional<DriveFault> take_fault(const std::string& method, const std::string& path);
  bool token_ok(const httplib::Request& req);
  Json dispatch_control(const std::string& method, const std::string& path, const Json& body);

  std::unique_ptr<httplib::Server> api_;
  std::unique_ptr<httplib::Server> content_;
  std::thread api_thread_;
  std::thread content_thread_;
  int port_ = 0;
  int content_port_ = 0;
  std::string dir_;  // item contents and scratch files
  std::string root_id_;
  long long scratch_count_ = 0;

  std::map<std::string, DriveItem> items_;
  std::vector<std::string> order_;  // item ids in creation order
  std::map<std::string, Token> tokens_;
  std::deque<DriveFault> faults_;
  std::vector<DriveRequest> requests_;

 protected:
  // Upload sessions end when this turns (expire_sessions).
  int session_epoch_ = 0;
};

// A text in ASCII lower case, as the services compare names.
std::string lower_ascii(std::string text);
// A UTC time to the second in ISO 8601, "2024-01-31T12:00:00" followed by
// `zone` ("Z", "+00:00").
std::string iso_time(long long ms, const char* zone = "Z");

// Hex SHA-256 of a file's content, read in pieces.
std::string sha256_of_file(const std::string& path);

// The fake of a provider by name ("google", "onedrive", "dropbox", "yadisk"); nullptr for an
// unknown name.
std::unique_ptr<FakeDrive> make_fake_drive(const std::string& provider);

// A fake drive as the program fake_drive, for tests whose code forks.
class FakeDriveProcess : public DriveControl {
 public:
  // Starts `program` --provider `provider` and waits until it serves; the
  // program gets SIGKILL should the test process end first.
  FakeDriveProcess(const std::string& program, const std::string& provider);
  ~FakeDriveProcess() override;
  FakeDriveProcess(const FakeDriveProcess&) = delete;
  FakeDriveProcess& operator=(const FakeDriveProcess&) = delete;

  std::string root() const override;
  std::string content_root() const override;
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) override;

 private:
  int pid_ = -1;
  int port_ = 0;
  int content_port_ = 0;
};

}  // namespace korvex::test
