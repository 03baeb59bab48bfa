#include "destinations/ftp_sink/ftp_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>

#include "definitions/definitions.h"
#include "helper/files.h"
#include "helper/paths.h"
#include "helper/ssh_tunnel.h"
#include "helper/unique_fd.h"

namespace korvex {

namespace {

constexpr long long kImplicitFtpsPort = 990;

const Map& key_of(const DestinationParams& params, const std::string& key) {
  if (!params.is_object() || !params.contains(key)) throw Error("the destination settings have no key '" + key + "'");
  return params[key];
}

bool holds_line_break(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

std::string checked_folder(const DestinationParams& params) {
  std::string folder = get_correct_path(key_of(params, "DestinationPath"));
  // The folder becomes part of FTP commands: a line break would start another.
  if (holds_line_break(folder)) throw Error("the destination folder holds a line break or NUL");
  return folder;
}

// A folder text "/a/b/" as URL path segments "a/b/" (each encoded).
std::string url_folder(const std::string& folder) {
  std::string out;
  size_t start = folder.empty() || folder[0] != '/' ? 0 : 1;
  while (start < folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string::npos) slash = folder.size();
    out += percent_encode(folder.substr(start, slash - start)) + "/";
    start = slash + 1;
  }
  return out;
}

// A path for an SFTP quote command: quoted, so blanks and quotes stay in it.
std::string sftp_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> listed_names(const std::string& body) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string name = body.substr(start, end - start);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty() && name != "." && name != "..") names.push_back(name);
    start = end + 1;
  }
  return names;
}

int port_of(const DestinationParams& params, const std::string& protocol) {
  const Map& value = key_of(params, "DestinationPort");
  long long port = 0;
  try {
    port = whole_number(value);
  } catch (const Error&) {
    throw Error("DestinationPort is not a port number: " + value_text(value));
  }
  if (port < 1 || port > 65535) throw Error("DestinationPort is not a port number: " + value_text(value));
  // Implicit FTPS listens on its own port; the settings' numeric default names plain FTP's.
  if (protocol == "FTP_IMPLICIT" && value.is_number_integer() && port == 21) port = kImplicitFtpsPort;
  return static_cast<int>(port);
}

}  // namespace

std::string FTPDestination::get_ftp_protocol(const DestinationParams& params) {
  return handle_exceptions_of_class_method([&] {
    const Map& name = key_of(params, "DestinationFtpProtocol");
    if (name.is_string() && name.get<std::string>() == FTP_PROTOCOLS.text("FTP")) return FTP_PROTOCOLS.text("FTP");
    const Map& mode = key_of(params, "SslMode");
    if (mode.is_string() && mode.get<std::string>() == "Implicit") return FTP_PROTOCOLS.text("FTP_IMPLICIT");
    if (mode.is_string() && mode.get<std::string>() == "Explicit") return FTP_PROTOCOLS.text("FTP_EXPLICIT");
    return FTP_PROTOCOLS.text("SFTP");
  });
}

FTPDestination::FTPDestination(const DestinationParams& params, const TransferTuning& tuning)
    : params(params),
      protocol(get_ftp_protocol(params)),
      destination_path(handle_exceptions_of_class_method([&] { return checked_folder(params); })),
      logger(set_logger()),
      port_(handle_exceptions_of_class_method([&] { return port_of(params, protocol); })),
      tuning_(tuning) {}

FTPDestination::~FTPDestination() {
  try {
    info("try to close a connection");
    connection_.reset();
  } catch (const std::exception& e) {
    try {
      if (logger) logger->error(e.what());
    } catch (...) {
    }
  }
}

void FTPDestination::info(const std::string& text) {
  if (logger) logger->info(text);
}

FTPDestination::Connection FTPDestination::endpoint() const {
  Connection c;
  const std::string host = text_of(key_of(params, "DestinationHost"), "DestinationHost");
  if (host.empty() || host.find_first_of(" /?#@\\\r\n\t") != std::string::npos ||
      host.find('\0') != std::string::npos) {
    throw Error("DestinationHost is not a host name: '" + host + "'");
  }
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  c.user = text_of(key_of(params, "DestinationUser"), "DestinationUser");
  const Map& password = key_of(params, "DestinationPassword");
  c.password = password.is_null() ? std::string() : text_of(password, "DestinationPassword");
  if (is_sftp()) {
    c.root = "sftp://" + bracketed + ":" + std::to_string(port_);
    c.protocols = "sftp";
    c.known_hosts_file = ssh_known_hosts_file();
  } else if (protocol == "FTP_IMPLICIT") {
    c.root = "ftps://" + bracketed + ":" + std::to_string(port_);
    c.protocols = "ftps";
    c.tls = FtpTls::Implicit;
  } else {
    c.root = "ftp://" + bracketed + ":" + std::to_string(port_);
    c.protocols = "ftp";
    c.tls = protocol == "FTP_EXPLICIT" ? FtpTls::Explicit : FtpTls::None;
  }
  return c;
}

TransferRequest FTPDestination::request(const Connection& c, const std::string& url) const {
  TransferRequest r;
  r.url = url;
  r.protocols = c.protocols;
  r.user = c.user;
  r.password = c.password;
  r.ftp_tls = c.tls;
  r.known_hosts_file = c.known_hosts_file;
  r.ca_file = installation_setting("StorageCaFile").value_or("");
  r.sink = TransferSink::discard();
  r.session = c.session.get();
  r.low_speed_time = tuning_.low_speed_time;
  return r;
}

const FTPDestination::Connection& FTPDestination::connection() const {
  if (!connection_) throw Error("the destination is not connected");
  return *connection_;
}

std::string FTPDestination::home_url(const Connection& c) const { return c.root + (is_sftp() ? "/~/" : "/"); }

std::string FTPDestination::folder_url(const Connection& c) const {
  if (is_sftp()) return c.root + (destination_path.empty() ? "/~/" : "/" + url_folder(destination_path));
  // "%2F" starts at the server's root; without a folder the login folder is used.
  return c.root + (destination_path.empty() ? "/" : "/%2F" + url_folder(destination_path));
}

std::string FTPDestination::file_url(const std::string& name) const {
  return folder_url(connection()) + percent_encode(name);
}

std::string FTPDestination::command_path(const std::string& name) const {
  if (!is_sftp()) return destination_path + name;
  return sftp_quoted((destination_path.empty() ? "/~/" : destination_path) + name);
}

void FTPDestination::connect() {
  handle_exceptions_of_class_method([&] {
    info("try to set a connection");
    if (is_sftp()) {
      sftp_connect();
    } else {
      ftp_connect();
    }
  });
}

void FTPDestination::log_in() {
  Connection c = endpoint();
  c.session = std::make_unique<TransferSession>();
  TransferRequest r = request(c, home_url(c));
  r.no_body = true;
  perform_transfer(r);
  connection_ = std::move(c);
}

void FTPDestination::ftp_connect() {
  handle_exceptions_of_class_method([&] {
    info("try to set a connection to ftp");
    log_in();
  });
}

void FTPDestination::sftp_connect() {
  handle_exceptions_of_class_method([&] {
    info("try to set a connection to sftp");
    log_in();
  });
}

void FTPDestination::send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    check_bare_name(backup_name);
    if (is_sftp()) {
      send_backup_to_sftp(path_to_backup, backup_name);
    } else {
      send_backup_to_ftp(path_to_backup, backup_name);
    }
  });
}

void FTPDestination::send_backup_to_ftp(const std::string& path_to_backup, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    info("try to send a backup to ftp destination");
    // A missing folder is made level by level; an existing level is no failure.
    const bool make_folder = !destination_path.empty() && !is_ftp_directory_exists(destination_path);
    upload(path_to_backup, backup_name, make_folder);
  });
}

void FTPDestination::send_backup_to_sftp(const std::string& path_to_backup, const std::string& backup_name) {
  handle_exceptions_of_class_method([&] {
    info("try to send a backup to sftp destination");
    upload(path_to_backup, backup_name, !destination_path.empty());
  });
}

void FTPDestination::upload(const std::string& path_to_backup, const std::string& name, bool make_folder) {
  const std::string local = path_to_backup + name;
  const UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Error("can't open '" + local + "': " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error("can't read '" + local + "': " + std::strerror(errno));

  // The file travels under a temporary name and takes its own only once the
  // server holds every byte, so a broken upload never passes for a backup.
  const std::string temporary = upload_temporary_name(name);
  try {
    TransferRequest r = request(file_url(temporary));
    r.create_missing_dirs = make_folder;
    r.method = "PUT";
    r.body = TransferBody::from_descriptor(fd.get(), 0, st.st_size);
    const TransferResult result = perform_transfer(r);
    if (result.uploaded != st.st_size) {
      throw Error("the upload of '" + local + "' stopped after " + std::to_string(result.uploaded) + " of " +
                  std::to_string(st.st_size) + " bytes");
    }
    TransferRequest rename = request(home_url(connection()));
    rename.no_body = true;
    if (is_sftp()) {
      // SFTP's rename keeps an existing target: the old file goes first ("*":
      // there may be none).
      rename.quote_before = {"*rm " + command_path(name),
                             "rename " + command_path(temporary) + " " + command_path(name)};
    } else {
      rename.quote_before = {"RNFR " + command_path(temporary), "RNTO " + command_path(name)};
    }
    perform_transfer(rename);
  } catch (const std::exception&) {
    remove_temporary(temporary);
    throw;
  }
}

void FTPDestination::remove_temporary(const std::string& temporary) {
  try {
    TransferRequest r = request(home_url(connection()));
    r.no_body = true;
    r.quote_before = {(is_sftp() ? "rm " : "DELE ") + command_path(temporary)};
    // A server that stalled may stall again: this is a short call.
    r.time_limit = tuning_.cleanup_limit();
    perform_transfer(r);
  } catch (const std::exception& e) {
    if (logger) logger->warning("the partial upload " + command_path(temporary) + " was not removed: " + e.what());
  }
}

bool FTPDestination::is_ftp_directory_exists(const std::string& directory) {
  return handle_exceptions_of_class_method([&] {
    info("check if ftp destination directory exists");
    const std::vector<std::string> names = list(home_url(connection()));
    const size_t b = directory.find_first_not_of('/');
    const size_t e = directory.find_last_not_of('/');
    const std::string bare = b == std::string::npos ? std::string() : directory.substr(b, e - b + 1);
    for (const std::string& name : names) {
      if (name == bare) return true;
    }
    return false;
  });
}

long long FTPDestination::stored_size(const std::string& name) {
  try {
    TransferRequest r = request(file_url(name));
    r.no_body = true;
    const TransferResult result = perform_transfer(r);
    if (!result.content_length) throw Error("the server reported no size for '" + name + "'");
    return *result.content_length;
  } catch (const std::exception& e) {
    // The line the FTP class always wrote; a size that cannot be had is a
    // failure, never a size of 0.
    const std::string text = "the size of '" + name + "' could not be read: " + e.what();
    if (logger) logger->error("failed to get file size from ftp - " + text);
    throw Error(text);
  }
}

long long FTPDestination::get_uploaded_file_size(const std::string& path_to_file) {
  return handle_exceptions_of_class_method([&] {
    check_bare_name(path_to_file);
    return is_sftp() ? get_file_size_from_sftp(path_to_file) : get_file_size_from_ftp(path_to_file);
  });
}

long long FTPDestination::get_file_size_from_ftp(const std::string& path_to_file) {
  return handle_exceptions_of_class_method([&] {
    info("try to get uploaded file size from ftp destination");
    return stored_size(path_to_file);
  });
}

long long FTPDestination::get_file_size_from_sftp(const std::string& path_to_file) {
  return handle_exceptions_of_class_method([&] {
    info("try to get uploaded file size from sftp destination");
    return stored_size(path_to_file);
  });
}

std::vector<std::string> FTPDestination::get_file_names_placed_at_destination() {
  return handle_exceptions_of_class_method(
      [&] { return is_sftp() ? get_backup_files_from_sftp() : get_backup_files_from_ftp(); });
}

std::vector<std::string> FTPDestination::list(const std::string& url) const {
  TransferRequest r = request(url);
  r.names_only = true;
  r.sink = TransferSink::collect();
  return listed_names(perform_transfer(r).body);
}

std::vector<std::string> FTPDestination::get_backup_files_from_ftp() {
  return handle_exceptions_of_class_method([&] {
    info("try to get backup files from ftp destination");
    return list(folder_url(connection()));
  });
}

std::vector<std::string> FTPDestination::get_backup_files_from_sftp() {
  return handle_exceptions_of_class_method([&] {
    info("try to get backup files from sftp destination");
    return list(folder_url(connection()));
  });
}

void FTPDestination::delete_file(const std::string& file_name) {
  handle_exceptions_of_class_method([&] {
    check_bare_name(file_name);
    info(is_sftp() ? "try to delete a file in sftp destination" : "try to delete a file in ftp destination");
    TransferRequest r = request(home_url(connection()));
    r.no_body = true;
    r.quote_before = {(is_sftp() ? "rm " : "DELE ") + command_path(file_name)};
    perform_transfer(r);
  });
}

bool FTPDestination::is_file_exist(const std::string& file_name) {
  return handle_exceptions_of_class_method([&] {
    check_bare_name(file_name);
    info("try to check if a file exists in ftp or sftp destination");
    for (const std::string& name : get_file_names_placed_at_destination()) {
      if (name == file_name) return true;
    }
    return false;
  });
}

void FTPDestination::download_file(const std::string& src, const std::string& dst) {
  handle_exceptions_of_class_method([&] {
    check_bare_name(src);
    info(is_sftp() ? "try to download a file from sftp destination" : "try to download a file from ftp destination");
    TransferRequest r = request(file_url(src));
    ReplacingFile local(dst, src);
    r.sink = TransferSink::to_descriptor(local.fd());
    perform_transfer(r);
    local.commit();
  });
}

void FTPDestination::test_destination(const std::string& working_dir) {
  handle_exceptions_of_class_method([&] {
    info("try to test ftp or sftp destination");
    connect();
    const std::string name = create_test_file(working_dir);
    send_backup_to_destination(working_dir, name);
    delete_file(name);
    remove_file_or_dir({working_dir + name});
  });
}

}  // namespace korvex
