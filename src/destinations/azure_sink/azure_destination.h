// AzureDestination: backup files kept as block blobs in one container of an
// Azure storage account, under a prefix made from the destination folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "destinations/azure_sink/shared_key.h"
#include "destinations/cloud_storage.h"
#include "destinations/destination_driver.h"
#include "helper/logger.h"
#include "helper/transfer.h"

namespace korvex {

// The Blob service version every request names.
inline constexpr const char* kAzureApiVersion = "2021-08-06";

// The account's Blob endpoint: the installation setting AzureBlobEndpoint
// (the whole endpoint, e.g. "http://127.0.0.1:10000/devstoreaccount1"; http
// allowed there), else "https://<account>.blob.core.windows.net". Fails on
// an address that is not http(s).
Endpoint azure_blob_endpoint(const std::string& account);

// Requests are signed with Shared Key over verified https (StorageCaFile,
// else the system's CAs). Failures read "Azure <operation> of
// '<container>/<blob>' failed: <status> <Code>: <Message>" or carry the
// transfer's text; never the account key or a signature.
class AzureDestination : public DestinationDriver {
 public:
  // Keeps params and the prefix from DestinationPath (a missing one fails
  // with 'DestinationPath', one that is not text with get_correct_path's
  // error). Sends nothing. Files above tuning.single_request_limit go in
  // blocks (up to 50,000).
  explicit AzureDestination(const DestinationParams& params, const TransferTuning& tuning = {});

  // Builds the client from AccountName and AccountKey (a missing key fails
  // naming it in single quotes; an account name that is not 3-24 lower-case
  // letters and digits fails), then creates the container ContainerName
  // without public access; an existing one is left as it is.
  void connect() override;
  // Nothing: the client stays.
  void close_connection() override {}

  // Put Blob up to the single-request limit, else Put Block for each block (read from
  // the file by offset) and Put Block List; content type "application/zip"
  // always; a blob of that name is replaced.
  void send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) override;
  // Content length from Get Blob Properties.
  long long get_uploaded_file_size(const std::string& path_to_file) override;
  // Every blob under the prefix, marker after marker, the prefix cut off.
  std::vector<std::string> get_file_names_placed_at_destination() override;
  // Delete Blob with its snapshots; a blob not stored fails (BlobNotFound).
  void delete_file(const std::string& file_name) override;
  bool is_file_exist(const std::string& file_name) override;
  // Streams Get Blob into path_to + file_name through a temporary name.
  void download_file(const std::string& file_name, const std::string& path_to) override;
  void test_destination(const std::string& working_dir) override;

  const DestinationParams params;
  const std::string destination_path;  // the blob prefix: "" or "a/b/"
  LoggerPtr logger;

 private:
  struct Client {
    Endpoint endpoint;
    std::string account;
    std::string account_key;
    std::string ca_file;
  };
  struct Call {
    std::string method = "GET";
    std::string blob;  // "" addresses the container
    NameValues query;
    NameValues headers;
    TransferBody body;
    TransferSink sink = TransferSink::collect();
  };

  void info(const char* text);
  const Client& client() const;
  std::string container() const;
  std::string where(const std::string& blob) const;
  TransferRequest signed_request(const Call& call) const;
  // Sends the call; fails unless the status is 2xx.
  TransferResult perform_ok(const Call& call, const std::string& operation);
  void put_blocks(const LocalFile& file, const std::string& blob);

  TransferTuning tuning_;
  std::optional<Client> blob_service_;
};

}  // namespace korvex
