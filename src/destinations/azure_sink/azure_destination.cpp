#include "destinations/azure_sink/azure_destination.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "definitions/definitions.h"
#include "helper/files.h"
#include "helper/paths.h"
#include "helper/received_xml.h"

namespace korvex {

namespace {

constexpr std::int64_t kMaxBlocks = 50000;
constexpr const char* kContentType = "application/zip";

bool account_name(const std::string& name) {
  return name.size() >= 3 && name.size() <= 24 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c);
  });
}

// A blob name as a URL path: each segment percent-encoded, "/" kept.
std::string encoded_blob(const std::string& blob) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = blob.find('/', start);
    out += percent_encode(blob.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Block ids: eight digits, which are base64 text of one length for every block.
std::string block_id(std::size_t index) {
  char id[32];
  std::snprintf(id, sizeof id, "%08zu", index);
  return id;
}

bool ok_status(long status) { return status >= 200 && status <= 299; }

}  // namespace

Endpoint azure_blob_endpoint(const std::string& account) {
  const std::optional<std::string> text = installation_setting("AzureBlobEndpoint");
  if (text && !text->empty()) return parse_endpoint("AzureBlobEndpoint", *text);
  return Endpoint{"https", account + ".blob.core.windows.net", ""};
}

AzureDestination::AzureDestination(const DestinationParams& params, const TransferTuning& tuning)
    : params(params), destination_path(folder_prefix(params)), logger(set_logger()), tuning_(tuning) {}

void AzureDestination::info(const char* text) {
  if (logger) logger->info(text);
}

const AzureDestination::Client& AzureDestination::client() const {
  if (!blob_service_) throw Error("the destination is not connected");
  return *blob_service_;
}

std::string AzureDestination::container() const { return text_of(setting_of(params, "ContainerName"), "ContainerName"); }

std::string AzureDestination::where(const std::string& blob) const {
  return "'" + container() + (blob.empty() ? "" : "/" + blob) + "'";
}

TransferRequest AzureDestination::signed_request(const Call& call) const {
  check_object_name(call.blob);
  const Client& c = client();
  std::string path = c.endpoint.path + "/" + percent_encode(container());
  if (!call.blob.empty()) path += "/" + encoded_blob(call.blob);

  SharedKeyRequest sig;
  sig.method = call.method;
  sig.path = path;
  sig.query = call.query;
  sig.headers = {{"x-ms-date", http_date_now()}, {"x-ms-version", kAzureApiVersion}};
  for (const auto& header : call.headers) sig.headers.push_back(header);

  TransferRequest r;
  r.method = call.method;
  std::string query;
  for (const auto& [name, value] : call.query) {
    query += (query.empty() ? "?" : "&") + percent_encode(name) + "=" + percent_encode(value);
  }
  r.url = c.endpoint.root() + path + query;
  r.protocols = c.endpoint.scheme;
  r.ca_file = c.ca_file;
  for (const auto& [name, value] : sig.headers) r.headers.push_back(name + ": " + value);
  // Signed as libcurl sends it; it adds the header itself.
  std::int64_t length = 0;
  if (call.body.kind == TransferBody::Kind::Descriptor) length = call.body.size;
  if (call.body.kind == TransferBody::Kind::Text) length = static_cast<std::int64_t>(call.body.text.size());
  sig.headers.emplace_back("Content-Length", std::to_string(length));
  r.headers.push_back("Authorization: " + shared_key_authorization(sig, c.account, c.account_key));
  r.body = call.body;
  r.sink = call.sink;
  r.low_speed_time = tuning_.low_speed_time;
  return r;
}

TransferResult AzureDestination::perform_ok(const Call& call, const std::string& operation) {
  TransferResult result = named_failure(operation, [&] { return perform_transfer(signed_request(call)); });
  if (!ok_status(result.status)) throw Error(service_error(operation, result, result.body));
  return result;
}

void AzureDestination::connect() {
  handle_exceptions_of_class_method([&] {
    info("try to connect to azure destination");
    check_object_name(destination_path);
    Client c;
    c.account = text_of(setting_of(params, "AccountName"), "AccountName");
    c.account_key = text_of(setting_of(params, "AccountKey"), "AccountKey");
    if (!account_name(c.account)) throw Error("'" + c.account + "' is not a storage account name");
    c.endpoint = azure_blob_endpoint(c.account);
    c.ca_file = installation_setting("StorageCaFile").value_or("");
    blob_service_ = std::move(c);

    Call call;
    call.method = "PUT";
    call.query = {{"restype", "container"}};
    const std::string op = "Azure Create Container " + where("");
    const TransferResult result = named_failure(op, [&] { return perform_transfer(signed_request(call)); });
    if (ok_status(result.status)) return;
    // An existing container is kept as it is; one being deleted is a failure.
    if (result.status == 409 && reply_code(result, result.body) == "ContainerAlreadyExists") return;
    throw Error(service_error(op, result, result.body));
  });
}

void AzureDestination::send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    info("try to send a file to azure destination");
    check_bare_name(backup_name);
    client();
    const LocalFile file = open_local_file(path_to_backup + backup_name);
    const std::string blob = destination_path + backup_name;
    if (file.size > tuning_.single_request_limit) {
      put_blocks(file, blob);
      return;
    }
    Call call;
    call.method = "PUT";
    call.blob = blob;
    call.headers = {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", kContentType}};
    call.body = TransferBody::from_descriptor(file.fd.get(), 0, file.size);
    const std::string op = "Azure Put Blob of " + where(blob);
    const TransferResult result = perform_ok(call, op);
    if (result.uploaded != file.size) {
      throw Error(op + " sent " + std::to_string(result.uploaded) + " of " + std::to_string(file.size) + " bytes");
    }
  });
}

void AzureDestination::put_blocks(const LocalFile& file, const std::string& blob) {
  const std::int64_t block = part_size_for(file.size, kMaxBlocks, tuning_.min_part_size);
  const auto count = static_cast<std::size_t>((file.size + block - 1) / block);
  auto length_of = [&](std::size_t i) {
    return std::min<std::int64_t>(block, file.size - block * static_cast<std::int64_t>(i));
  };
  send_parts(
      count,
      [&](std::size_t i) {
        Call c;
        c.method = "PUT";
        c.blob = blob;
        c.query = {{"comp", "block"}, {"blockid", block_id(i)}};
        c.body = TransferBody::from_descriptor(file.fd.get(), block * static_cast<std::int64_t>(i), length_of(i));
        return signed_request(c);
      },
      [&](std::size_t i, const TransferOutcome& outcome) {
        checked_part("Azure Put Block " + std::to_string(i + 1) + " of " + where(blob), outcome, length_of(i));
      });
  // Uncommitted blocks of a failed upload are dropped by the service itself.
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (std::size_t i = 0; i < count; ++i) xml += "<Latest>" + block_id(i) + "</Latest>";
  xml += "</BlockList>";
  Call call;
  call.method = "PUT";
  call.blob = blob;
  call.query = {{"comp", "blocklist"}};
  call.headers = {{"x-ms-blob-content-type", kContentType}};
  call.body = TransferBody::from_text(std::move(xml));
  perform_ok(call, "Azure Put Block List of " + where(blob));
}

long long AzureDestination::get_uploaded_file_size(const std::string& path_to_file) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a file size from azure destination");
    check_bare_name(path_to_file);
    Call call;
    call.method = "HEAD";
    call.blob = destination_path + path_to_file;
    const std::string op = "Azure Get Blob Properties of " + where(call.blob);
    const TransferResult result = perform_ok(call, op);
    if (!result.content_length) throw Error(op + " failed: the reply has no Content-Length");
    return static_cast<long long>(*result.content_length);
  });
}

std::vector<std::string> AzureDestination::get_file_names_placed_at_destination() {
  return handle_exceptions_of_class_method([&] {
    info("try to get files from azure destination");
    const std::string op = "Azure List Blobs of " + where("");
    std::vector<std::string> names;
    std::string marker;
    ListingPages pages(op, tuning_.max_listing_pages);
    do {
      Call call;
      call.query = {{"restype", "container"},
                    {"comp", "list"},
                    {"maxresults", std::to_string(tuning_.listing_page_size)}};
      if (!destination_path.empty()) call.query.emplace_back("prefix", destination_path);
      if (!marker.empty()) call.query.emplace_back("marker", marker);
      const TransferResult result = perform_ok(call, op);
      const ReceivedXml xml(result.body, "Azure listing");
      for (pugi::xml_node entry : xml.root().child("Blobs").children("Blob")) {
        const std::string name = child_text(entry, "Name");
        if (name.size() > destination_path.size() && name.starts_with(destination_path)) {
          names.push_back(name.substr(destination_path.size()));
        }
      }
      const std::string next = child_text(xml.root(), "NextMarker");
      if (!next.empty()) pages.next(next);
      marker = next;
    } while (!marker.empty());
    return names;
  });
}

void AzureDestination::delete_file(const std::string& file_name) {
  handle_exceptions_of_class_method([&] {
    info("try to delete a file from azure destination");
    check_bare_name(file_name);
    Call call;
    call.method = "DELETE";
    call.blob = destination_path + file_name;
    // A blob with snapshots can only be deleted together with them.
    call.headers = {{"x-ms-delete-snapshots", "include"}};
    perform_ok(call, "Azure Delete Blob of " + where(call.blob));
  });
}

bool AzureDestination::is_file_exist(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    info("try to check if a file exists in azure destination");
    check_bare_name(file_name);
    const std::vector<std::string> names = get_file_names_placed_at_destination();
    return std::find(names.begin(), names.end(), file_name) != names.end();
  });
}

void AzureDestination::download_file(const std::string& file_name, const std::string& path_to) {
  handle_exceptions_of_class_method([&] {
    info("try to download a file from azure destination");
    check_bare_name(file_name);
    client();
    const std::string blob = destination_path + file_name;
    const std::string op = "Azure Get Blob of " + where(blob);
    fetch_to_file(path_to, file_name, op, [&](int fd) {
      Call call;
      call.blob = blob;
      call.sink = TransferSink::to_descriptor(fd);
      return named_failure(op, [&] { return perform_transfer(signed_request(call)); });
    });
  });
}

void AzureDestination::test_destination(const std::string& working_dir) {
  handle_exceptions_of_class_method([&] {
    info("try to test azure destination");
    store_and_remove_test_file(*this, working_dir);
  });
}

}  // namespace korvex
