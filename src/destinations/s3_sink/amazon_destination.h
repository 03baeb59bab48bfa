// AmazonDestination: backup files kept as objects of one S3 bucket, under a
// key prefix made from the destination folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "destinations/cloud_storage.h"
#include "destinations/destination_driver.h"
#include "destinations/s3_sink/sigv4.h"
#include "helper/logger.h"
#include "helper/transfer.h"

namespace korvex {

// The installation setting S3Endpoint: the root of an S3-compatible service,
// addressed path-style ("<root>/<bucket>/<key>"), http allowed there; nothing
// when unset (AWS, https, virtual-host style). Fails on an address that is
// not http(s).
std::optional<Endpoint> s3_endpoint();
// The installation setting S3Region, else "us-east-1".
std::string s3_region();

// Requests are signed with Signature V4 (bodies read from files go as
// UNSIGNED-PAYLOAD) over verified https (StorageCaFile, else the system's
// CAs). A reply 301 or 400 that names another region for the bucket is
// retried once there, and that region is kept. Failures read
// "S3 <operation> of '<bucket>/<key>' failed: <status> <Code>: <Message>" or
// carry the transfer's text; never a key or signature.
class AmazonDestination : public DestinationDriver {
 public:
  // Reads AccessKey, SecretKey, DestinationPath and BucketName in this order;
  // a missing one fails with its name in single quotes ('BucketName'), a
  // value that is not text with text_of's error, a DestinationPath that is
  // not text with get_correct_path's. Sends nothing. Files above
  // tuning.single_request_limit go in parts (up to 10,000).
  explicit AmazonDestination(const DestinationParams& params, const TransferTuning& tuning = {});

  // Builds the client (endpoint and region from the settings); sends nothing.
  void connect() override;
  // Nothing: the client stays.
  void close_connection() override {}

  // One PUT up to the single-request limit; above it a multipart upload whose
  // parts are read from the file by offset; a failed one is aborted (a
  // refused abort is only logged) and fails. Fails when fewer bytes went out
  // than the file holds.
  void send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) override;
  // The object's size from HEAD.
  long long get_uploaded_file_size(const std::string& path_to_file) override;
  // Every key under the prefix, page after page, the prefix cut off.
  std::vector<std::string> get_file_names_placed_at_destination() override;
  // HeadObject, then DeleteObject: the service accepts deleting a key it does
  // not hold, so the name is checked first and a missing one fails.
  void delete_file(const std::string& file_name) override;
  bool is_file_exist(const std::string& file_name) override;
  // Streams the object into path_to + file_name through a temporary name.
  void download_file(const std::string& file_name, const std::string& path_to) override;
  void test_destination(const std::string& working_dir) override;

  const std::string access_key;
  const std::string secret_key;
  const std::string destination_path;  // the key prefix: "" or "a/b/"
  const std::string bucket;
  LoggerPtr logger;

 private:
  struct Client {
    std::optional<Endpoint> endpoint;
    std::string region;
    std::string ca_file;
  };
  // One request as the service sees it: key "" addresses the bucket.
  struct Call {
    std::string method = "GET";
    std::string key;
    NameValues query;
    TransferBody body;
    TransferSink sink = TransferSink::collect();
    std::optional<std::chrono::milliseconds> time_limit;
  };

  void info(const char* text);
  Client& client();
  std::string where(const std::string& key) const;
  TransferRequest signed_request(const Call& call) const;
  // Sends the call, retrying once in the region a 301/400 names; the final
  // reply, whatever its status. rewind runs before a retry.
  TransferResult perform(const Call& call, const std::function<void()>& rewind = {});
  // perform, failing unless the status is 2xx.
  TransferResult perform_ok(const Call& call, const std::string& operation);
  void put_single(const LocalFile& file, const std::string& key);
  void put_multipart(const LocalFile& file, const std::string& key);
  void abort_multipart(const std::string& key, const std::string& upload_id);
  // HeadObject of a key: its reply, failing unless the status is 2xx.
  TransferResult head(const std::string& key, const std::string& operation);

  TransferTuning tuning_;
  std::optional<Client> connection_;
};

}  // namespace korvex
