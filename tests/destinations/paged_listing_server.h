// A loopback stand-in for the listing call of S3 and Azure Blob: each GET is
// answered with the page the test's page function makes for the request's
// "marker" ("" for the first page); any other request succeeds with an empty
// body. One per test process: the endpoint setting is read once.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvex::test {

class PagedListingServer {
 public:
  PagedListingServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string marker = req.has_param("marker") ? req.get_param_value("marker") : "";
      std::lock_guard<std::mutex> lock(mutex_);
      markers_.push_back(marker);
      res.set_content(page_(marker), "application/xml");
    });
    server_.Put(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that is running: wait until it is.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the listing stand-in did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~PagedListingServer() {
    server_.stop();
    thread_.join();
  }
  PagedListingServer(const PagedListingServer&) = delete;
  PagedListingServer& operator=(const PagedListingServer&) = delete;

  int port() const { return port_; }
  // Serves the pages of `page` from now on, the markers asked for counted anew.
  void serve(std::function<std::string(const std::string& marker)> page) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_ = std::move(page);
    markers_.clear();
  }
  // The markers asked for since serve, in order.
  std::vector<std::string> markers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return markers_;
  }

 private:
  std::function<std::string(const std::string&)> page_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> markers_;
};

}  // namespace korvex::test
