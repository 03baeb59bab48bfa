#include "servers/mysql_engine/client.h"

#include "definitions/error.h"
#include "definitions/values.h"

namespace korvex::mysql_client {

namespace {

// A word the shell would read as itself, for the log line only.
std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "-_./=:@%+,") == std::string::npos)
    return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

ClientTarget::ClientTarget(const DbConnection& connection, const std::optional<std::string>& password) {
  const std::optional<std::string> clear = password ? password : connection_password(connection);
  const std::string host = trimmed(connection.host.get());
  target_ = open_client_target(connection, host == "localhost" ? "127.0.0.1" : host);
  options_ = {"--no-defaults", "-h", target_->host(), "-u", connection.user.get(), "-P", target_->port()};
  env_ = password_env("MYSQL_PWD", clear);
}

std::string shown_command(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    if (i > 0 && argv[i - 1] == "-e")
      out += "<SQL, " + std::to_string(argv[i].size()) + " bytes>";
    else
      out += shell_word(argv[i]);
  }
  return out;
}

std::string without_statement_echo(const std::string& error_output) {
  static const std::string kRule = "--------------\n";
  std::string out = error_output;
  for (size_t at = out.find(kRule); at != std::string::npos; at = out.find(kRule, at)) {
    if (at != 0 && out[at - 1] != '\n') {
      at += kRule.size();
      continue;
    }
    const size_t end = out.find("\n" + kRule, at + kRule.size() - 1);
    if (end == std::string::npos) break;
    size_t cut = end + 1 + kRule.size();
    if (cut < out.size() && out[cut] == '\n') ++cut;
    out.erase(at, cut - at);
  }
  return out;
}

std::string shown_output(const std::string& output) {
  constexpr size_t kMax = 1024;
  if (output.size() <= kMax) return output;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xc0) == 0x80) --cut;
  return output.substr(0, cut) + "...";
}

}  // namespace korvex::mysql_client
