// REQUEST_ENVIRONMENT end to end: stored connections, the loopback
// PostgreSQL of tests/services, answers read from the Korvex Cloud stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud_order/server_message_fixture.h"
#include "helper/process.h"
#include "support/services.h"

namespace korvex::test {
namespace {

// A loopback port that is bound but not listening: connections to it are
// refused for as long as the object lives, and nobody else can take it.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The server's database names in pg_database's order, as the superuser sees them.
std::vector<std::string> listed_databases() {
  CommandOptions o;
  o.env["PGPASSWORD"] = service_fact("POSTGRESQL_SUPERUSER_PASSWORD");
  const CommandResult r = run_command_result(
      {"psql", "-X", "-t", "-A", "-0", "-h", service_fact("POSTGRESQL_HOST"), "-p", service_fact("POSTGRESQL_PORT"),
       "-U", service_fact("POSTGRESQL_SUPERUSER"), "-d", "postgres", "-c", "SELECT datname FROM pg_database"},
      o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names;
  std::string current;
  for (char c : r.out) {
    if (c == '\0') {
      names.push_back(current);
      current.clear();
    } else if (c != '\n' || !current.empty()) {
      current += c;
    }
  }
  return names;
}

void superuser_sql(const std::string& sql) {
  CommandOptions o;
  o.env["PGPASSWORD"] = service_fact("POSTGRESQL_SUPERUSER_PASSWORD");
  const CommandResult r =
      run_command_result({"psql", "-X", "-q", "-h", service_fact("POSTGRESQL_HOST"), "-p",
                          service_fact("POSTGRESQL_PORT"), "-U", service_fact("POSTGRESQL_SUPERUSER"), "-d",
                          "postgres", "-v", "ON_ERROR_STOP=1", "-c", sql},
                         o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class EnvironmentMessagesTest : public ServerMessageTest {
 protected:
  void add_connection(const std::string& server_type, int port, const std::string& name, long long credentials_id) {
    db.add_connection(server_type, "tcp", service_fact("POSTGRESQL_HOST"), port, service_fact("POSTGRESQL_USER"),
                      service_fact("POSTGRESQL_PASSWORD"), false, nullptr, nullptr, nullptr, nullptr, nullptr, name,
                      credentials_id);
  }
  static Json request_environment(long long message_id, const Json& credentials_id) {
    return {{"MessageId", message_id}, {"MessageType", 1001}, {"Data", {{"JobCredentialsId", credentials_id}}}};
  }
};

TEST_F(EnvironmentMessagesTest, ListsTheServersDatabasesAndRecordsTheCredentials) {
  // A name outside ASCII shows the answer's escapes.
  const std::string own_db = "kx_env_Z\xC3\xBCrich";
  superuser_sql("DROP DATABASE IF EXISTS \"" + own_db + "\"");
  superuser_sql("CREATE DATABASE \"" + own_db + "\"");
  const int port = std::stoi(service_fact("POSTGRESQL_PORT"));
  add_connection("postgresql", port, "Pg Main", 501);

  // Other tests create and drop databases on the same server meanwhile: the
  // answer must list, in the server's order, every database that existed
  // before the poll and after it; another name must be one that came or went
  // meanwhile. A database made and dropped again inside the poll cannot be
  // told from a name made up, so that one case is asked again.
  std::string data;
  std::vector<std::string> names;
  std::vector<std::string> unknown;
  bool in_order = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    cloud().reset();
    const std::vector<std::string> before = listed_databases();
    cloud().enqueue(request_environment(100 + attempt, 501));
    ASSERT_EQ(poll_once(), 0);
    const std::vector<std::string> after = listed_databases();
    data = answers().at(std::to_string(100 + attempt));
    names.clear();
    const Json answer = Json::parse(data);
    for (const Json& entry : answer.at("SqlServersInfo").at("Pg Main")) names.push_back(entry.at("Name"));
    auto has = [](const std::vector<std::string>& list, const std::string& name) {
      return std::find(list.begin(), list.end(), name) != list.end();
    };
    // The stable names as `listing` orders them.
    auto stable_in = [&](const std::vector<std::string>& listing) {
      std::vector<std::string> out;
      for (const std::string& name : listing)
        if (has(before, name) && has(after, name)) out.push_back(name);
      return out;
    };
    // A row that changed moves in pg_database: either order may be the one read.
    in_order = stable_in(names) == stable_in(before) || stable_in(names) == stable_in(after);
    unknown.clear();
    for (const std::string& name : names)
      if (!has(before, name) && !has(after, name)) unknown.push_back(name);
    if (in_order && unknown.empty()) break;
  }
  superuser_sql("DROP DATABASE IF EXISTS \"" + own_db + "\"");

  EXPECT_TRUE(in_order) << data;
  EXPECT_EQ(unknown, std::vector<std::string>{}) << data;
  EXPECT_EQ(std::count(names.begin(), names.end(), own_db), 1) << data;
  // The answer's whole text, each listed name with its state.
  Json entries = Json::array();
  for (const std::string& name : names) entries.push_back({{"Name", name}, {"State", 0}});
  EXPECT_NE(data.find("\"kx_env_Z\\u00fcrich\""), std::string::npos) << data;
  EXPECT_EQ(data, default_json_text(Json{{"SqlServers", nullptr},
                                         {"IsSuccess", true},
                                         {"Message", nullptr},
                                         {"SqlServersInfo", {{"Pg Main", entries}}}}));
  EXPECT_EQ(rows("SELECT JobCredentialsId, Name, ServerType, Version FROM JobCredentials"),
            (std::vector<std::vector<std::string>>{{"501", "Pg Main", "6", "0"}}));
}

TEST_F(EnvironmentMessagesTest, ConnectionsThatCannotBeListed) {
  RefusingPort refusing;
  const int port = std::stoi(service_fact("POSTGRESQL_PORT"));
  add_connection("PostgreSQL", port, "Pg Case", 502);
  add_connection("postgresql", refusing.port(), "Pg Down", 503);
  add_connection("phpmyadmin", port, "Php", 505);
  // The same name and code under another id replaces the earlier row.
  db.save_job_credential(599, "Pg Down", 6);
  cloud().enqueue(Json::array({request_environment(1, 502), request_environment(2, 503),
                               request_environment(3, 504), request_environment(4, 505),
                               request_environment(5, "5x")}));
  ASSERT_EQ(poll_once(), 0);

  const auto got = answers();
  auto failure = [](const std::string& text) {
    return default_json_text(
        Json{{"SqlServers", nullptr}, {"IsSuccess", false}, {"Message", text}, {"SqlServersInfo", nullptr}});
  };
  EXPECT_EQ(got.at("1"), failure("server type is incorrect - PostgreSQL"));
  EXPECT_EQ(got.at("2"), R"({"SqlServers": null, "IsSuccess": true, "Message": null, "SqlServersInfo": {"Pg Down": []}})");
  EXPECT_EQ(got.at("3"), failure("no connection is stored for the job credentials id 504"));
  EXPECT_EQ(got.at("4"), failure("There is no db class for a server type phpmyadmin to run a job"));
  EXPECT_EQ(got.at("5"), failure("JobCredentialsId: invalid literal for a whole number: '5x'"));
  EXPECT_EQ(rows("SELECT JobCredentialsId, Name, ServerType FROM JobCredentials ORDER BY JobCredentialsId"),
            (std::vector<std::vector<std::string>>{{"503", "Pg Down", "6"}, {"505", "Php", "4"}}));

  // The connection's password is stored encrypted only.
  EXPECT_EQ(read_file(app_dir() + "korvex.db").find(service_fact("POSTGRESQL_PASSWORD")), std::string::npos);
}

}  // namespace
}  // namespace korvex::test
