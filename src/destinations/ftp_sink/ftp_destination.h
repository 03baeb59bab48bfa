// FTPDestination: backup files kept at an FTP, FTPS (explicit or implicit TLS)
// or SFTP server, through the helper's transfer layer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "destinations/destination_driver.h"
#include "helper/logger.h"
#include "helper/transfer.h"

namespace korvex {

// The transport is chosen once from DestinationFtpProtocol and SslMode:
// "FTP" when the protocol is "FTP", else "FTP_IMPLICIT" / "FTP_EXPLICIT" for
// SslMode "Implicit" / "Explicit", else "SFTP". FTPS is verified TLS (the
// installation setting StorageCaFile, else the system's CAs), never plain;
// SFTP accepts only a host key listed in the SSH known-hosts file. Failures
// carry the server's or the library's text, never the password. Beside the
// contract of DestinationDriver: a stored size that cannot be had is also
// logged as "failed to get file size from ftp - <text>".
class FTPDestination : public DestinationDriver {
 public:
  // Fails naming a missing DestinationFtpProtocol, DestinationPath or (unless
  // the protocol is "FTP") SslMode, a DestinationPath that is not text or
  // holds CR, LF or NUL, and a DestinationPort that is not a port number.
  // Opens nothing.
  explicit FTPDestination(const DestinationParams& params, const TransferTuning& tuning = {});
  // Drops the connection held; raises nothing.
  ~FTPDestination() override;

  // The protocol chosen from a settings map (see above).
  static std::string get_ftp_protocol(const DestinationParams& params);

  // Logs in with DestinationUser and DestinationPassword (SFTP: after the host
  // key passed), replacing the connection held; on failure the one held stays.
  void connect() override;
  void ftp_connect();
  void sftp_connect();
  // Nothing: the connection stays usable.
  void close_connection() override {}

  // Creates the destination folder level by level when missing (an existing
  // one is no failure), then stores the file under upload_temporary_name and
  // renames it once every byte went out; a failed upload removes the
  // temporary file where the server still answers.
  void send_backup_to_destination(const std::string& path_to_backup, const std::string& backup_name) override;
  void send_backup_to_ftp(const std::string& path_to_backup, const std::string& backup_name);
  void send_backup_to_sftp(const std::string& path_to_backup, const std::string& backup_name);
  // Whether `directory` (without its outer "/") is a name in the login folder.
  bool is_ftp_directory_exists(const std::string& directory);
  // The stored size; on any failure logs "failed to get file size from ftp -
  // <text>" and fails with that text.
  long long get_uploaded_file_size(const std::string& path_to_file) override;
  long long get_file_size_from_ftp(const std::string& path_to_file);
  long long get_file_size_from_sftp(const std::string& path_to_file);
  // The names in the destination folder as the server lists them, without "."
  // and "..".
  std::vector<std::string> get_file_names_placed_at_destination() override;
  std::vector<std::string> get_backup_files_from_ftp();
  std::vector<std::string> get_backup_files_from_sftp();
  void delete_file(const std::string& file_name) override;
  // Whether the listing holds the name exactly.
  bool is_file_exist(const std::string& file_name) override;
  // Fetches into dst + src through a temporary name; a failure leaves no file.
  void download_file(const std::string& src, const std::string& dst) override;
  // connect, store a fresh test file, delete it there and locally.
  void test_destination(const std::string& working_dir) override;

  const DestinationParams params;
  const std::string protocol;
  const std::string destination_path;
  LoggerPtr logger;

 private:
  // What connect verified: where the server is and how to log in.
  struct Connection {
    std::string root;  // "ftp://host:port" and the like
    std::string protocols;
    FtpTls tls = FtpTls::None;
    std::string user;
    std::string password;
    std::string known_hosts_file;
    // The open connection, kept between operations until replaced or dropped.
    std::unique_ptr<TransferSession> session;
  };

  bool is_sftp() const { return protocol == "SFTP"; }
  void info(const std::string& text);
  const Connection& connection() const;
  Connection endpoint() const;
  TransferRequest request(const Connection& c, const std::string& url) const;
  TransferRequest request(const std::string& url) const { return request(connection(), url); }
  // Opens a connection by logging in; replaces the one held only on success.
  void log_in();
  // The names a folder URL lists, without "." and "..".
  std::vector<std::string> list(const std::string& url) const;
  // URL of the login folder, of the destination folder, or of a file in it.
  std::string home_url(const Connection& c) const;
  std::string folder_url(const Connection& c) const;
  std::string file_url(const std::string& name) const;
  // A file's path as a quote command names it.
  std::string command_path(const std::string& name) const;
  long long stored_size(const std::string& name);
  // Stores path_to_backup + name through its temporary name (see above).
  void upload(const std::string& path_to_backup, const std::string& name, bool make_folder);
  // Removes a broken upload's temporary file; a failure is only logged.
  void remove_temporary(const std::string& temporary);

  int port_ = 0;
  TransferTuning tuning_;
  std::optional<Connection> connection_;
};

}  // namespace korvex
