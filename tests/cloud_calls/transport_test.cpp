// The exchange itself: addresses, envelopes for every kind of failure, the
// one-shot deadline, secrets kept out of texts and log, and https.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cloud_calls/cloud_calls.h"
#include "support/cloud_env.h"
#include "helper/oneshot.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

const std::string kTemplate = "request to a remote server occurred with error: ";

Map failure(const std::string& text) {
  Map m = Map::object();
  m["Data"] = nullptr;
  m["IsSuccess"] = false;
  m["ErrorMessage"] = kTemplate + text;
  return m;
}

TEST(Addresses, EachServiceUnderTheRootWithoutAddedSeparators) {
  RemoteServerRequest configured;
  EXPECT_EQ(configured.job_trace_service_url, cloud().root() + "Client/Service/JobTrace.svc/rest/");

  RemoteServerRequest r("http://h:1/api");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {r.listener_service_url, "Listener.svc"},         {r.agent_service_url, "AccountContent.svc"},
      {r.backup_service_url, "BackupLog.svc"},          {r.client_service_url, "ClientContent.svc"},
      {r.download_trace_service_url, "DownloadTrace.svc"}, {r.job_trace_service_url, "JobTrace.svc"},
      {r.oauth2_service_url, "OAuth2.svc"},             {r.quick_listener_service_url, "QuickListener.svc"},
      {r.receiver_service_url, "Receiver.svc"},         {r.restore_trace_service_url, "RestoreTrace.svc"},
      {r.sender_service_url, "Sender.svc"},             {r.logger_url, "Logging.svc"}};
  for (const auto& [url, file] : expected) EXPECT_EQ(url, "http://h:1/apiClient/Service/" + file + "/rest/");
  EXPECT_EQ(std::string(kDefaultWebApiRoot).rfind("https://", 0), 0u);
}

Reply with_status(Reply r, int status) {
  r.status = status;
  return r;
}

struct ReplyCase {
  const char* name;
  Reply reply;
  Map expected;           // the envelope, exactly (key order included)
  const char* prefix;     // or: an ErrorMessage starting with this text
};

TEST_F(CloudTest, RepliesAndFaultsBecomeEnvelopes) {
  RemoteServerRequest client;
  const std::string url = client.sender_service_url + "SendMessages?agentKey=k";
  const std::string masked_url = client.sender_service_url + "SendMessages?agentKey=***";
  auto status_text = [&](int status) {
    return "Wrong request has occurred. Status code - " + std::to_string(status) + ". Url: " + masked_url;
  };
  Reply latin1 = Reply::raw("{\"IsSuccess\":true,\"Data\":\"caf\xe9\"}", "application/json; charset=ISO-8859-1");
  const std::vector<ReplyCase> cases = {
      {"service success", Reply::envelope({{"X", 1}}),
       Map{{"IsSuccess", true}, {"ErrorMessage", nullptr}, {"Data", {{"X", 1}}}}, nullptr},
      {"service failure is handed on", Reply::failure("No agent"),
       Map{{"IsSuccess", false}, {"ErrorMessage", "No agent"}, {"Data", nullptr}}, nullptr},
      {"299 is a success", with_status(Reply::raw("[1,2]", "application/json"), 299), Map::array({1, 2}), nullptr},
      {"a JSON text", Reply::raw("\"text\"", "application/json"), Map("text"), nullptr},
      {"JSON null", Reply::raw("null", "application/json"), Map(nullptr), nullptr},
      {"declared charset", latin1, Map{{"IsSuccess", true}, {"Data", "caf\xc3\xa9"}}, nullptr},
      {"199 is the reply's status, not an interim one", Reply::with_status(199, "{}"), failure(status_text(199)),
       nullptr},
      {"199 without a body is not waited on", Reply::with_status(199), failure(status_text(199)), nullptr},
      {"500 whatever the body", Reply::with_status(500, R"({"IsSuccess":true})"), failure(status_text(500)), nullptr},
      {"404", Reply::with_status(404, "Endpoint not found."), failure(status_text(404)), nullptr},
      {"304", Reply::with_status(304), failure(status_text(304)), nullptr},
      {"300", Reply::with_status(300, "{}"), failure(status_text(300)), nullptr},
      {"redirect not followed", Reply::redirect(cloud().root() + "Client/Service/Moved.svc/rest/Moved"),
       failure(status_text(302)), nullptr},
      // Parse failures name a position, never the content.
      {"204 with an empty body", Reply::with_status(204), failure("the reply is not valid JSON (at byte 1)"), nullptr},
      {"200 with HTML", Reply::not_json(), failure("the reply is not valid JSON (at byte 1)"), nullptr},
      {"unterminated 5 MB reply", Reply::raw("{\"Data\": \"" + std::string(5 << 20, 'x'), "application/json"),
       failure("the reply is not valid JSON (at byte " + std::to_string((5 << 20) + 11) + ")"), nullptr},
      {"64 MiB reply", Reply::raw(std::string(64 << 20, ' '), "application/json"),
       failure("the reply is larger than the 8 MiB allowed in memory"), nullptr},
      {"connection closed without reply", Reply::closed(), Map(), ""},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    cloud().script("SendMessages", c.reply);
    Map got = client.make_request(false, url);
    if (!c.prefix) {
      EXPECT_EQ(got.dump(), c.expected.dump());
    } else {
      ASSERT_TRUE(got.is_object());
      EXPECT_EQ(got.begin().key(), "Data");
      EXPECT_TRUE(got["Data"].is_null());
      EXPECT_EQ(got["IsSuccess"], false);
      EXPECT_EQ(got["ErrorMessage"].get<std::string>().rfind(kTemplate + c.prefix, 0), 0u) << got.dump();
      EXPECT_GT(got["ErrorMessage"].get<std::string>().size(), kTemplate.size());
    }
    EXPECT_EQ(cloud().requests().size(), 1u);  // one attempt; a redirect is not followed
  }
}

TEST_F(CloudTest, GetSendsNoBodyAndPostWithoutPayloadNoContentType) {
  RemoteServerRequest client;
  client.make_request(true, client.quick_listener_service_url + "Check2?agentKey=k&requestTag=test",
                      Map{{"ignored", 1}});
  client.make_request(false, client.sender_service_url + "SendMessages?agentKey=k");
  auto recorded = cloud().requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].body, "");
  EXPECT_EQ(recorded[1].method, "POST");
  EXPECT_EQ(recorded[1].body, "");
  EXPECT_EQ(recorded[1].content_type, "");
}

TEST_F(CloudTest, RefusedConnectionIsAnEnvelopeAndLogged) {
  // A port that was free a moment ago: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  RemoteServerRequest client("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");

  const size_t before = log_text().size();
  Map got = client.quick_listener_check("k");
  EXPECT_EQ(got["IsSuccess"], false);
  EXPECT_TRUE(got["Data"].is_null());
  const std::string text = got["ErrorMessage"].get<std::string>();
  EXPECT_EQ(text.rfind(kTemplate, 0), 0u);
  EXPECT_NE(text.find("onnect"), std::string::npos) << text;
  EXPECT_NE(log_text().substr(before).find("ERROR - "), std::string::npos);
  EXPECT_NE(log_text().substr(before).find(text), std::string::npos);
}

TEST_F(CloudTest, WithoutLogFileFailuresStillComeBack) {
  const std::string log = app_dir() + "korvex.log";
  std::filesystem::rename(log, log + ".away");
  RemoteServerRequest client;
  std::filesystem::rename(log + ".away", log);
  EXPECT_EQ(client.logger, nullptr);
  cloud().script("SendMessages", Reply::with_status(500));
  Map got = client.send_messages("k");
  EXPECT_EQ(got["IsSuccess"], false);
}

TEST_F(CloudTest, SecretsStayOutOfErrorMessagesAndLog) {
  const std::string secret = "Acc-S3cret-Key-42";
  const std::string agent_key = "f00dfeed0123456789abcdef00000042";
  cloud().script_always("RegisterAgent", Reply::with_status(500));
  cloud().script_always("GetEx", Reply::closed());
  cloud().script_always("Check2", Reply::with_status(404));
  RemoteServerRequest client;
  const size_t before = log_text().size();
  const std::vector<Map> replies = {
      client.register_agent(secret, "host one",
                            Map{{"major_version", 1}, {"minor_version", 0}, {"patch_version", 0},
                                {"utils_path", Map::array()}}),
      client.get_ex(secret, agent_key),
      client.quick_listener_check(agent_key),
  };
  for (const Map& reply : replies) {
    const std::string text = reply["ErrorMessage"].get<std::string>();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(agent_key), std::string::npos) << text;
  }
  EXPECT_NE(replies[0]["ErrorMessage"].get<std::string>().find("secretKey=***&agentName=host%20one"),
            std::string::npos);
  EXPECT_NE(replies[2]["ErrorMessage"].get<std::string>().find("agentKey=***&requestTag=test"), std::string::npos);
  const std::string logged = log_text().substr(before);
  EXPECT_EQ(logged.find(secret), std::string::npos);
  EXPECT_EQ(logged.find(agent_key), std::string::npos);
  EXPECT_NE(logged.find("secretKey=***"), std::string::npos);
}

// Through the one-shot call, a reply that misses the deadline is a failure
// envelope, not an error.
TEST_F(CloudTest, DeadlineOfTheOneShotCallEndsTheExchange) {
  cloud().script("Check2", Reply::delayed(std::chrono::milliseconds(3000)));
  const auto limit = one_shot_limit();
  set_one_shot_limit_for_tests(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Map got = run_function_with_number_attempts_and_timeout(
      "RemoteServerRequest", &RemoteServerRequest::quick_listener_check, "quick_listener_check", std::string("k"));
  const auto took = std::chrono::steady_clock::now() - start;
  set_one_shot_limit_for_tests(limit);
  EXPECT_EQ(got.dump(), failure("Timeout exception!").dump());
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(CloudTest, OneShotCallReachesOperationsByName) {
  Map got = run_function_with_number_attempts_and_timeout("RemoteServerRequest", &RemoteServerRequest::trace_begin_job,
                                                          "trace_begin_job", Map::array({nullptr, "k", 1, "f", "b", 2}));
  EXPECT_EQ(got["IsSuccess"], true);
  EXPECT_EQ(got["Data"]["BackupId"], 1);
}

// ---- https -------------------------------------------------------------------

// Makes a CA and a server certificate with the openssl tool (EC keys: fast).
class TlsTest : public CloudTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = temp_root() + "tls/";
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "ip.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    std::ofstream(dir_ + "dns.ext") << "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n";
    const std::string script =
        "set -e; cd '" + dir_ + "'\n"
        "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj /CN=KorvexTestCA\n"
        "openssl req -x509 $ec -keyout rogue.key -out rogue.pem -days 2 -subj /CN=RogueCA\n"
        "cert() { openssl req $ec -keyout $1.key -out $1.csr -subj /CN=127.0.0.1\n"
        "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 2 -extfile $3.ext "
        "-out $1.pem; }\n"
        "cert good ca ip; cert wrongname ca dns; cert untrusted rogue ip\n";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(dir_ + "ca.pem", trusted_ca_path());
  }
  static std::string dir_;
};
std::string TlsTest::dir_;

TEST_F(TlsTest, CertificatesAreVerifiedAgainstTheConfiguredCa) {
  struct Case {
    const char* cert;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : {Case{"good", nullptr}, Case{"untrusted", "SSL certificate problem"},
                        Case{"wrongname", "SSL: no alternative certificate subject name matches"}}) {
    SCOPED_TRACE(c.cert);
    FakeCloud https({dir_ + c.cert + ".pem", dir_ + c.cert + ".key"});
    RemoteServerRequest client(https.root());
    Map got = client.trace_begin_job(Map::array({nullptr, "k", 1, "f", "b", 2}));
    if (!c.error) {
      EXPECT_EQ(got["IsSuccess"], true) << got.dump();
      EXPECT_EQ(https.requests().size(), 1u);
    } else {
      EXPECT_EQ(got["IsSuccess"], false);
      EXPECT_NE(got["ErrorMessage"].get<std::string>().find(c.error), std::string::npos) << got.dump();
      EXPECT_TRUE(https.requests().empty());
    }
  }
}

}  // namespace
}  // namespace korvex::test
