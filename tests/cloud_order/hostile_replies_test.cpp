// Hostile replies of the web service through a real poll step: a message that
// cannot be read loses only itself, the others are handled and answered once,
// no process dies, the stored job stays, and the next poll works.
#include <string>

#include "cloud_order/server_message_fixture.h"

namespace korvex::test {
namespace {

constexpr const char* kCreated = "\"/Date(1700000000000)/\"";

std::string nested(std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One message as raw JSON text: `members` goes in as written.
std::string message(int id, const std::string& members) {
  return "{\"MessageId\": " + std::to_string(id) + ", " + members + "}";
}

std::string plain(int id) {
  return message(id, std::string("\"MessageType\": 14004, \"CreatedDateUtc\": ") + kCreated + ", \"Data\": \"{}\"");
}

// The fetch reply with the messages' raw texts, sent byte for byte.
Json raw_fetch_reply(const std::vector<std::string>& messages) {
  std::string list;
  for (const std::string& m : messages) list += (list.empty() ? "" : ", ") + m;
  return Json{{"bodyHex", hex(R"({"IsSuccess": true, "ErrorMessage": null, "Data": {"Messages": [)" + list + "]}}")}};
}

std::string failure(const std::string& text) {
  return R"({"IsSuccess": false, "Message": ")" + text + R"(", "Error": ")" + text + R"("})";
}

const std::string kUnreadable =
    "cannot be read: it holds text that is not valid UTF-8 or a value nested deeper than 256 levels";

class HostileRepliesTest : public ServerMessageTest {
 public:
  void SetUp() override {
    ServerMessageTest::SetUp();
    db.add_job(Map{{"JobId", 7}, {"JobName", "nightly"}, {"JobInfo", "<Job/>"}, {"IsScheduled", true}});
  }

  void expect_job_intact(const std::string& what) {
    EXPECT_EQ(rows("SELECT JobId, JobName FROM Job"), (std::vector<std::vector<std::string>>{{"7", "nightly"}}))
        << what;
  }
};

TEST_F(HostileRepliesTest, OneBadMessageLosesOnlyItself) {
  struct Case {
    const char* name;
    std::string bad;     // the raw text of message 2
    std::string answer;  // its answer; "" when it is set aside unanswered
    std::string logged;  // a line the log must hold
  };
  const std::string created = std::string("\"CreatedDateUtc\": ") + kCreated;
  const Case cases[] = {
      {"a member 100,000 levels deep",
       message(2, "\"MessageType\": 14004, " + created + ", \"Data\": \"{}\", \"Extra\": " + nested(100000)),
       failure("message 2 " + kUnreadable), "message 2 " + kUnreadable},
      {"a member 100,000 levels deep inside the Data text",
       message(2, "\"MessageType\": 1, " + created + ", \"Data\": \"" + nested(100000) + "\""),
       failure("the data of message 2 (a message type 1) is nested deeper than 256 levels"),
       "the data of message 2 (a message type 1) is nested deeper than 256 levels"},
      {"an invalid UTF-8 byte", message(2, "\"MessageType\": 14004, " + created + ", \"Data\": \"{\\\"a\\\": \\\"\xFF\\\"}\""),
       failure("message 2 " + kUnreadable), "message 2 " + kUnreadable},
      {"a lone surrogate", message(2, "\"MessageType\": 1, " + created + ", \"Data\": \"{\\\"a\\\": \\\"\\ud800\\\"}\""),
       failure("message 2 " + kUnreadable), "message 2 " + kUnreadable},
      {"an unreadable id", "{\"MessageId\": \"\xC0\xAF\", \"MessageType\": 1, " + created + ", \"Data\": \"{}\"}", "",
       "a message is set aside: its MessageId cannot be read. MessageId an unreadable value"},
      {"a first message with a numeric CreatedDateUtc",
       message(2, "\"MessageType\": 14004, \"CreatedDateUtc\": 5, \"Data\": \"{}\""), "",
       "a message is set aside: its CreatedDateUtc does not compare with the others. MessageId 2"},
      {"a type of 1.5", message(2, "\"MessageType\": 1.5, " + created + ", \"Data\": \"{\\\"JobId\\\": 8}\""),
       Json("{\"JobId\": 8}").dump(), "message does not have a handler. a message type: 1.5"},
  };
  for (const Case& c : cases) {
    SetUp();
    cloud().script("Check2", {{"data", {{"HasMessages", true}, {"CreatedDateUtc", "/Date(1700000000000)/"}}}});
    cloud().script("GetSimple", raw_fetch_reply({c.bad, plain(1), plain(3)}));
    EXPECT_EQ(poll_once(), 0) << c.name;

    std::map<std::string, std::string> expected = {{"1", R"("{}")"}, {"3", R"("{}")"}};
    if (!c.answer.empty()) expected["2"] = c.answer;
    EXPECT_EQ(answers(), expected) << c.name;
    const std::string log = log_text();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log.substr(0, 2000);
    EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << c.name;
    expect_job_intact(c.name);
  }
}

TEST_F(HostileRepliesTest, ADeepQuickCheckIsAClearErrorAndTheNextPollWorks) {
  const std::string deep = R"({"IsSuccess": true, "ErrorMessage": null, "Data": {"HasMessages": true, )"
                           R"("CreatedDateUtc": "/Date(1700000000000)/", "RequestParameters": {"CheckDuration": 60000, )"
                           R"("CheckInterval": )" + nested(100000) + "}}}";
  db.save_request_params("2999-01-01 00:00:00", 5000);
  cloud().script("Check2", {{"body", deep}});
  EXPECT_EQ(poll_once(), 0);
  EXPECT_NE(log_text().find("request to a remote server occurred with error: the reply is nested deeper than 256 "
                            "levels"),
            std::string::npos)
      << log_text().substr(0, 2000);
  EXPECT_FALSE(db.get_request_params());
  EXPECT_TRUE(cloud().requests_to("GetSimple").empty());

  // The next poll takes the waiting message and stores the parameters.
  cloud().set_request_parameters({{"CheckDuration", 60000}, {"CheckInterval", 5000}});
  cloud().enqueue(Json::array({{{"MessageId", 5}, {"MessageType", 14004}, {"Data", "{}"}}}));
  EXPECT_EQ(poll_once(), 0);
  EXPECT_EQ(answers(), (std::map<std::string, std::string>{{"5", R"("{}")"}}));
  EXPECT_TRUE(db.get_request_params());
  expect_job_intact("after the deep quick check");
}

}  // namespace
}  // namespace korvex::test
