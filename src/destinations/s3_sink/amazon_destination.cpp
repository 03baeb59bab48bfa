#include "destinations/s3_sink/amazon_destination.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "definitions/definitions.h"
#include "helper/files.h"
#include "helper/paths.h"
#include "helper/received_xml.h"

namespace korvex {

namespace {

constexpr std::int64_t kMaxParts = 10000;

std::string setting_text(const DestinationParams& params, const std::string& key) {
  return handle_exceptions_of_class_method([&] {
    std::string text = text_of(setting_of(params, key), key);
    // Values go into request headers: a line break would add one.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      throw Error(key + " holds a control character");
    }
    return text;
  });
}

// A bucket name that can be the first label of an https host name (no dots:
// the service's certificate covers one label only).
bool virtual_host_bucket(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

bool region_name(const std::string& text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '-';
  });
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<Endpoint> s3_endpoint() {
  const std::optional<std::string> text = installation_setting("S3Endpoint");
  if (!text || text->empty()) return std::nullopt;
  return parse_endpoint("S3Endpoint", *text);
}

std::string s3_region() {
  const std::string region = installation_setting("S3Region").value_or("");
  if (region.empty()) return "us-east-1";
  if (!region_name(region)) throw Error("S3Region is not a region name: '" + region + "'");
  return region;
}

AmazonDestination::AmazonDestination(const DestinationParams& params, const TransferTuning& tuning)
    : access_key(setting_text(params, "AccessKey")),
      secret_key(handle_exceptions_of_class_method([&] { return text_of(setting_of(params, "SecretKey"), "SecretKey"); })),
      destination_path(folder_prefix(params)),
      bucket(setting_text(params, "BucketName")),
      logger(set_logger()),
      tuning_(tuning) {}

void AmazonDestination::info(const char* text) {
  if (logger) logger->info(text);
}

AmazonDestination::Client& AmazonDestination::client() {
  if (!connection_) throw Error("the destination is not connected");
  return *connection_;
}

std::string AmazonDestination::where(const std::string& key) const { return "'" + bucket + "/" + key + "'"; }

void AmazonDestination::connect() {
  handle_exceptions_of_class_method([&] {
    info("try to connect to amazon destination");
    check_object_name(destination_path);
    Client c;
    c.endpoint = s3_endpoint();
    c.region = s3_region();
    c.ca_file = installation_setting("StorageCaFile").value_or("");
    connection_ = std::move(c);
  });
}

TransferRequest AmazonDestination::signed_request(const Call& call) const {
  check_object_name(call.key);
  const Client& c = *connection_;
  std::string scheme = "https";
  std::string host;
  std::string path;  // decoded; the signer and the URL encode it alike
  if (c.endpoint) {
    scheme = c.endpoint->scheme;
    host = c.endpoint->authority;
    path = c.endpoint->path + "/" + bucket;
  } else if (virtual_host_bucket(bucket)) {
    host = bucket + ".s3." + c.region + ".amazonaws.com";
  } else {
    host = "s3." + c.region + ".amazonaws.com";
    path = "/" + bucket;
  }
  if (!call.key.empty() || path.empty()) path += "/" + call.key;

  SigV4Request sig;
  sig.method = call.method;
  sig.path = path;
  sig.query = call.query;
  switch (call.body.kind) {
    case TransferBody::Kind::Descriptor: sig.payload_hash = kUnsignedPayload; break;
    case TransferBody::Kind::Text: sig.payload_hash = sha256_hex(call.body.text); break;
    case TransferBody::Kind::None: sig.payload_hash = sha256_hex(""); break;
  }
  const std::string date = utc_now("%Y%m%dT%H%M%SZ");
  sig.headers = {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", sig.payload_hash}};

  TransferRequest r;
  r.method = call.method;
  std::string query;
  for (const auto& [name, value] : call.query) {
    query += (query.empty() ? "?" : "&") + uri_encode(name, false) + "=" + uri_encode(value, false);
  }
  r.url = scheme + "://" + host + uri_encode(path, true) + query;
  r.protocols = scheme;
  r.ca_file = c.ca_file;
  for (const auto& [name, value] : sig.headers) r.headers.push_back(name + ": " + value);
  r.headers.push_back("Authorization: " +
                      sigv4_authorization(sig, date, SigV4Scope{access_key, secret_key, c.region, "s3"}));
  r.body = call.body;
  r.sink = call.sink;
  r.low_speed_time = tuning_.low_speed_time;
  r.time_limit = call.time_limit;
  return r;
}

TransferResult AmazonDestination::perform(const Call& call, const std::function<void()>& rewind) {
  Client& c = client();
  TransferResult result = perform_transfer(signed_request(call));
  if (result.status != 301 && result.status != 400) return result;
  // A bucket in another region: the reply names it in a header or its body.
  std::string named = reply_header(result, "x-amz-bucket-region").value_or("");
  if (named.empty()) {
    const std::string body =
        call.sink.kind == TransferSink::Kind::Descriptor ? body_in_file(call.sink.fd) : result.body;
    try {
      named = child_text(ReceivedXml(body, "S3 reply").root(), "Region");
    } catch (const Error&) {
    }
  }
  if (!region_name(named) || named == c.region) return result;
  c.region = named;
  if (rewind) rewind();
  return perform_transfer(signed_request(call));
}

TransferResult AmazonDestination::perform_ok(const Call& call, const std::string& operation) {
  TransferResult result = named_failure(operation, [&] { return perform(call); });
  if (result.status < 200 || result.status > 299) throw Error(service_error(operation, result, result.body));
  return result;
}

void AmazonDestination::send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    info("try to upload a file to amazon destination");
    check_bare_name(backup_name);
    client();
    const LocalFile file = open_local_file(path_to_backup + backup_name);
    const std::string key = destination_path + backup_name;
    if (file.size > tuning_.single_request_limit) {
      put_multipart(file, key);
    } else {
      put_single(file, key);
    }
  });
}

void AmazonDestination::put_single(const LocalFile& file, const std::string& key) {
  Call call;
  call.method = "PUT";
  call.key = key;
  call.body = TransferBody::from_descriptor(file.fd.get(), 0, file.size);
  const TransferResult result = perform_ok(call, "S3 PutObject of " + where(key));
  if (result.uploaded != file.size) {
    throw Error("S3 PutObject of " + where(key) + " sent " + std::to_string(result.uploaded) + " of " +
                std::to_string(file.size) + " bytes");
  }
}

void AmazonDestination::put_multipart(const LocalFile& file, const std::string& key) {
  Call start;
  start.method = "POST";
  start.key = key;
  start.query = {{"uploads", ""}};
  const std::string start_op = "S3 CreateMultipartUpload of " + where(key);
  const TransferResult started = perform_ok(start, start_op);
  const std::string upload_id = child_text(ReceivedXml(started.body, "S3 CreateMultipartUpload reply").root(), "UploadId");
  if (upload_id.empty()) throw Error(start_op + " failed: the reply has no UploadId");

  try {
    const std::int64_t part = part_size_for(file.size, kMaxParts, tuning_.min_part_size);
    const auto count = static_cast<std::size_t>((file.size + part - 1) / part);
    std::vector<std::string> etags(count);
    auto length_of = [&](std::size_t i) { return std::min<std::int64_t>(part, file.size - part * static_cast<std::int64_t>(i)); };
    send_parts(
        count,
        [&](std::size_t i) {
          Call c;
          c.method = "PUT";
          c.key = key;
          c.query = {{"partNumber", std::to_string(i + 1)}, {"uploadId", upload_id}};
          c.body = TransferBody::from_descriptor(file.fd.get(), part * static_cast<std::int64_t>(i), length_of(i));
          return signed_request(c);
        },
        [&](std::size_t i, const TransferOutcome& outcome) {
          const std::string op = "S3 UploadPart " + std::to_string(i + 1) + " of " + where(key);
          const std::optional<std::string> etag = reply_header(checked_part(op, outcome, length_of(i)), "ETag");
          if (!etag || etag->empty()) throw Error(op + " failed: the reply has no ETag");
          etags[i] = *etag;
        });

    std::string xml = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < count; ++i) {
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xml_escaped(etags[i]) +
             "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    Call complete;
    complete.method = "POST";
    complete.key = key;
    complete.query = {{"uploadId", upload_id}};
    complete.body = TransferBody::from_text(std::move(xml));
    const std::string op = "S3 CompleteMultipartUpload of " + where(key);
    const TransferResult done = perform_ok(complete, op);
    // The service may answer 200 and still report an error in the body.
    if (!done.body.empty() && ReceivedXml(done.body, "S3 CompleteMultipartUpload reply").root().name() == std::string("Error")) {
      throw Error(service_error(op, done, done.body));
    }
  } catch (const std::exception&) {
    abort_multipart(key, upload_id);
    throw;
  }
}

void AmazonDestination::abort_multipart(const std::string& key, const std::string& upload_id) {
  try {
    Call call;
    call.method = "DELETE";
    call.key = key;
    call.query = {{"uploadId", upload_id}};
    call.time_limit = tuning_.cleanup_limit();
    perform_ok(call, "S3 AbortMultipartUpload of " + where(key));
  } catch (const std::exception& e) {
    // The upload already failed; its parts are left to the bucket's own clean-up.
    if (logger) logger->warning(e.what());
  }
}

TransferResult AmazonDestination::head(const std::string& key, const std::string& operation) {
  Call call;
  call.method = "HEAD";
  call.key = key;
  return perform_ok(call, operation);
}

long long AmazonDestination::get_uploaded_file_size(const std::string& path_to_file) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a file size from amazon destination");
    check_bare_name(path_to_file);
    const std::string key = destination_path + path_to_file;
    const std::string op = "S3 HeadObject of " + where(key);
    const TransferResult result = head(key, op);
    if (!result.content_length) throw Error(op + " failed: the reply has no Content-Length");
    return static_cast<long long>(*result.content_length);
  });
}

std::vector<std::string> AmazonDestination::get_file_names_placed_at_destination() {
  return handle_exceptions_of_class_method([&] {
    info("try to get files name from amazon destination");
    const std::string op = "S3 ListObjects of '" + bucket + "'";
    std::vector<std::string> names;
    std::string marker;
    ListingPages pages(op, tuning_.max_listing_pages);
    while (true) {
      Call call;
      if (!marker.empty()) call.query.emplace_back("marker", marker);
      call.query.emplace_back("max-keys", std::to_string(tuning_.listing_page_size));
      if (!destination_path.empty()) call.query.emplace_back("prefix", destination_path);
      const TransferResult result = perform_ok(call, op);
      const ReceivedXml xml(result.body, "S3 listing");
      std::string last;
      for (pugi::xml_node entry : xml.root().children("Contents")) {
        last = child_text(entry, "Key");
        if (last.size() > destination_path.size() && last.starts_with(destination_path)) {
          names.push_back(last.substr(destination_path.size()));
        }
      }
      if (child_text(xml.root(), "IsTruncated") != "true") break;
      std::string next = child_text(xml.root(), "NextMarker");
      if (next.empty()) next = last;
      if (next.empty()) throw Error(op + " failed: a cut-off page names no next key");
      pages.next(next);
      marker = next;
    }
    return names;
  });
}

void AmazonDestination::delete_file(const std::string& file_name) {
  handle_exceptions_of_class_method([&] {
    info("try to delete a file from amazon destination");
    check_bare_name(file_name);
    Call call;
    call.method = "DELETE";
    call.key = destination_path + file_name;
    const std::string op = "S3 DeleteObject of " + where(call.key);
    head(call.key, op);
    perform_ok(call, op);
  });
}

bool AmazonDestination::is_file_exist(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    info("try to check if a file exists in amazon destination");
    check_bare_name(file_name);
    const std::vector<std::string> names = get_file_names_placed_at_destination();
    return std::find(names.begin(), names.end(), file_name) != names.end();
  });
}

void AmazonDestination::download_file(const std::string& file_name, const std::string& path_to) {
  handle_exceptions_of_class_method([&] {
    info("try to download a file from amazon destination");
    check_bare_name(file_name);
    client();
    const std::string key = destination_path + file_name;
    const std::string op = "S3 GetObject of " + where(key);
    fetch_to_file(path_to, file_name, op, [&](int fd) {
      Call call;
      call.key = key;
      call.sink = TransferSink::to_descriptor(fd);
      return named_failure(op, [&] {
        return perform(call, [fd] {
          if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) throw Error("can't rewind the download");
        });
      });
    });
  });
}

void AmazonDestination::test_destination(const std::string& working_dir) {
  handle_exceptions_of_class_method([&] {
    info("try to test amazon destination");
    store_and_remove_test_file(*this, working_dir);
  });
}

}  // namespace korvex
