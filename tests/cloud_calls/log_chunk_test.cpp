// The streamed log upload: the body on the wire for log files whose bytes
// matter (line ends, bytes that are not UTF-8, reads cut inside a character
// or a "\r\n"), and the failures that send nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cloud_calls/cloud_calls.h"
#include "support/cloud_env.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

struct LogCase {
  const char* name;
  std::string log;
  std::string file_stream;  // the FileStream array as sent, compact JSON
};

class LogChunkTest : public CloudTest {
 protected:
  static std::string sent_body(const std::string& log) {
    const std::string path = temp_root() + "upload-source.log";
    write_file(path, log);
    RemoteServerRequest client;
    const Map reply = client.upload_log_file("agent key/1", "0123abcd", "korvex.log", path);
    EXPECT_EQ(reply.value("IsSuccess", Map()), true) << reply.dump();
    const auto sent = cloud().requests_to("UploadLogChunk");
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return "";
    EXPECT_EQ(sent[0].query, "agentKey=agent%20key%2F1");
    EXPECT_EQ(sent[0].content_type, "application/json");
    return sent[0].body;
  }
};

TEST_F(LogChunkTest, TheBodyHoldsEachLineWithItsLineEnd) {
  // The block size of the reader: characters and "\r\n" cut by a read.
  const std::string block(65536 - 1, 'a');
  const std::vector<LogCase> cases = {
      {"empty", "", "[]"},
      {"one line", "only\n", R"(["only\n"])"},
      {"last line without end", "one\ntwo", R"(["one\n","two"])"},
      {"empty lines", "\n\nx\n", R"(["\n","\n","x\n"])"},
      {"CR LF and lone CR end a line as LF", "a\r\nb\rc\r\r\nd", R"(["a\n","b\n","c\n","\n","d"])"},
      {"quotes and controls escaped", "say \"hi\"\t\\ \x01\n", R"(["say \"hi\"\t\\ \u0001\n"])"},
      {"UTF-8 kept", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\n", "[\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80\\n\"]"},
      {"invalid bytes as U+FFFD", "bad \xff byte\n\xc3\n",
       "[\"bad \xef\xbf\xbd byte\\n\",\"\xef\xbf\xbd\\n\"]"},
      {"truncated sequence at the end", "end \xe2\x82", "[\"end \xef\xbf\xbd\xef\xbf\xbd\"]"},
      {"a character cut by a read", block + "\xe2\x82\xac\n", ("[\"" + block + "\xe2\x82\xac\\n\"]")},
      {"CR LF cut by a read", std::string(65536 - 2, 'b') + "\r\nz",
       ("[\"" + std::string(65536 - 2, 'b') + "\\n\",\"z\"]")},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    EXPECT_EQ(sent_body(c.log),
              std::string(R"({"SessionId":"0123abcd","FileName":"korvex.log","FileStream":)") + c.file_stream + "}");
  }
}

TEST_F(LogChunkTest, AMissingLogSendsNothing) {
  const std::string path = temp_root() + "no-such.log";
  std::filesystem::remove(path);
  RemoteServerRequest client;
  EXPECT_EQ(error_of([&] { client.upload_log_file("k", "s", "korvex.log", path); }),
            "can't open '" + path + "': No such file or directory");
  EXPECT_TRUE(cloud().requests().empty());
}

}  // namespace
}  // namespace korvex::test
