// What each operation puts on the wire: verb, path, query, body and key order,
// as the fake records it; and arguments that must fail before sending.
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "cloud_calls/cloud_calls.h"
#include "support/cloud_env.h"
#include "definitions/error.h"
#include "helper/oneshot.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

const std::string K = "agent key/1";
const std::string KQ = "agentKey=agent%20key%2F1";

using Call = std::function<Map(RemoteServerRequest&)>;

struct WireCase {
  const char* name;
  Call call;
  const char* method;
  const char* path;   // after "/Client/Service/"
  std::string query;
  const char* body;   // compact JSON; nullptr: no body; "/Date(NOW)/" marks the current time
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

Map job_params() {
  return Map{{"AgentKey", K},       {"JobId", "7"},        {"BackupRemoteId", 900},
             {"CountErrors", 0},    {"Status", 3},         {"Size", 0},
             {"ArchiveSize", 0},    {"EmailInfoEnabled", 1}, {"SuccessMailAddressTo", ""}};
}

Map object_params() {
  return Map{{"AgentKey", K},
             {"BackupRemoteId", 900},
             {"ObjectType", 1},
             {"ObjectName", "db1"},
             {"IsSuccess", true},
             {"BackupAt", 1700000000123LL},
             {"FullObjectName", "db1202401010000.zip"},
             {"BackupObjectKey", "k1"},
             {"BackupObjectResultKey", "r1"},
             {"Status", 1},
             {"Size", "2048"},
             {"ArchiveSize", 1024.9}};
}

const Map kPaths = Map::array({Map{{"Key", "mysqldump-path"}, {"Value", ""}}});

std::vector<WireCase> wire_cases() {
  return {
      {"ConfirmCheck",
       [](auto& r) { return r.confirm_agent_messages(Map::array({K, "12", 1, "/Date(1700000000000)/", "5000", 6e4})); },
       "POST", "Listener.svc/rest/ConfirmCheck", KQ,
       R"({"AgentId":12,"HasMessages":true,"RequestParameters":{"CheckInterval":5000,"CheckDuration":60000},)"
       R"("CreatedDateUtc":"/Date(1700000000000)/","RequestTag":"test"})"},
      {"ConfirmCheckNoMessages",
       [](auto& r) { return r.confirm_agent_messages(Map::array({K, 12, nullptr, "x", 1, 2})); }, "POST",
       "Listener.svc/rest/ConfirmCheck", KQ,
       R"({"AgentId":12,"HasMessages":false,"RequestParameters":{"CheckInterval":1,"CheckDuration":2},)"
       R"("CreatedDateUtc":"x","RequestTag":"test"})"},
      {"Check2", [](auto& r) { return r.quick_listener_check(K); }, "GET", "QuickListener.svc/rest/Check2",
       KQ + "&requestTag=test", nullptr},
      {"GetSimple", [](auto& r) { return r.get_simple_receiver(K); }, "POST", "Receiver.svc/rest/GetSimple",
       "requestTag=test", R"({"AgentKey":"agent key/1","IsToServer":true})"},
      {"SendMessageReply",
       [](auto& r) {
         return r.send_message(K, Map{{"MessageId", 77}, {"MessageType", "2001"},
                                      {"MessageData", R"({"IsSuccess": true})"}, {"CreatedDateUtc", "x"}});
       },
       "POST", "Sender.svc/rest/SendMessage", KQ,
       R"({"MessageId":77,"MessageType":2001,"AgentKey":"agent key/1","ReceiverId":null,"IsToServer":true,)"
       R"("Data":"{\"IsSuccess\": true}","IsResponseExpected":false,"CreatedDateUtc":null})"},
      {"SendMessageToAgent",
       [](auto& r) {
         return r.send_message(K,
                               Map{{"MessageId", nullptr}, {"MessageType", 2001}, {"MessageData", ""},
                                   {"IsToServer", false}, {"IsResponseExpected", true}},
                               9);
       },
       "POST", "Sender.svc/rest/SendMessage", KQ,
       R"({"MessageId":null,"MessageType":2001,"AgentKey":"agent key/1","ReceiverId":9,"IsToServer":false,)"
       R"("Data":"","IsResponseExpected":true,"CreatedDateUtc":null})"},
      {"SendMessages", [](auto& r) { return r.send_messages(K); }, "POST", "Sender.svc/rest/SendMessages", KQ,
       nullptr},
      {"CancelMessage", [](auto& r) { return r.cancel_message(K, 55); }, "POST", "Sender.svc/rest/CancelMessage",
       KQ + "&messageId=55&cancelProcess=True", nullptr},
      {"UploadLogChunk",
       [](auto& r) { return r.upload_log_chunk(K, "0123abcd", "korvex.log", {"line 1\n", "line 2\r\n"}); }, "POST",
       "Logging.svc/rest/UploadLogChunk", KQ,
       R"({"SessionId":"0123abcd","FileName":"korvex.log","FileStream":["line 1\n","line 2\r\n"]})"},
      {"UploadLogChunkEmpty", [](auto& r) { return r.upload_log_chunk(K, "s", "korvex.log", {}); }, "POST",
       "Logging.svc/rest/UploadLogChunk", KQ, R"({"SessionId":"s","FileName":"korvex.log","FileStream":[]})"},
      {"RegisterAgent",
       [](auto& r) {
         return r.register_agent("S3cret+Key", "db host & co #1 =\xc3\xa9",
                                 Map{{"major_version", 1}, {"minor_version", "2"}, {"patch_version", 3},
                                     {"utils_path", kPaths}, {"no_prompt", 1}});
       },
       "POST", "AccountContent.svc/rest/RegisterAgent",
       "secretKey=S3cret%2BKey&agentName=db%20host%20%26%20co%20%231%20%3D%C3%A9",
       R"({"MajorVersion":1,"MinorVersion":"2","PatchVersion":3,"ApplicationType":2,)"
       R"("Settings":{"Paths":[{"Key":"mysqldump-path","Value":""}]},"SystemInfo":"<SystemInfo/>"})"},
      {"UpdateAgentSettings", [](auto& r) { return r.update_agent_settings(K, 15, "new name"); }, "POST",
       "AccountContent.svc/rest/UpdateAgentSettings", KQ, R"({"AgentId":"15","AgentName":"new name"})"},
      {"Get", [](auto& r) { return r.get_agent_status(K); }, "GET", "AccountContent.svc/rest/Get", KQ, nullptr},
      {"GetEx", [](auto& r) { return r.get_ex("S3cret+Key", K); }, "GET", "AccountContent.svc/rest/GetEx",
       "secretKey=S3cret%2BKey&" + KQ, nullptr},
      {"UpdateAgent",
       [](auto& r) {
         return r.update_agent(
             Map{{"AgentKey", K}, {"AgentId", 5}, {"MajorVersion", "1"}, {"MinorVersion", 2}, {"PatchVersion", " 3"}},
             kPaths);
       },
       "POST", "AccountContent.svc/rest/UpdateAgent", KQ,
       R"({"MajorVersion":1,"MinorVersion":2,"PatchVersion":3,)"
       R"("Settings":{"Paths":[{"Key":"mysqldump-path","Value":""}]},"SystemInfo":"<SystemInfo/>"})"},
      {"SetIsActiveFalse", [](auto& r) { return r.set_agent_activity(K); }, "POST",
       "AccountContent.svc/rest/SetIsActive", KQ + "&isActive=False", nullptr},
      {"SetIsActiveTrue", [](auto& r) { return r.set_agent_activity(K, true); }, "POST",
       "AccountContent.svc/rest/SetIsActive", KQ + "&isActive=True", nullptr},
      {"UpdateAgentConnection", [](auto& r) { return r.update_agent_connection(K); }, "POST",
       "AccountContent.svc/rest/UpdateAgentConnection", KQ, R"J({"AccessToken":"(string)"})J"},
      {"CheckUpdateStatus2", [](auto& r) { return r.check_update_status(K, 1); }, "POST",
       "AccountContent.svc/rest/CheckUpdateStatus2", KQ, R"({"Mode":1})"},
      {"SaveJobCredentialsNew", [](auto& r) { return r.save_job_credentials(K, 2, "conn", 1); }, "POST",
       "ClientContent.svc/rest/SaveJobCredentials", KQ,
       R"({"JobCredentialsId":null,"Name":"conn","Version":1,"JobIds":null,"ServerType":2})"},
      {"SaveJobCredentialsKnown", [](auto& r) { return r.save_job_credentials(K, 2, "conn", 1, 44); }, "POST",
       "ClientContent.svc/rest/SaveJobCredentials", KQ,
       R"({"JobCredentialsId":44,"Name":"conn","Version":1,"JobIds":null,"ServerType":2})"},
      {"DeleteJobCredentials", [](auto& r) { return r.delete_job_credentials(K, 44); }, "POST",
       "ClientContent.svc/rest/DeleteJobCredentials", KQ + "&connectionId=44", nullptr},
      {"GetTokenInfo", [](auto& r) { return r.get_token_info(K, 3); }, "GET", "OAuth2.svc/rest/GetTokenInfo",
       KQ + "&destinationId=3", nullptr},
      {"BeginJob", [](auto& r) { return r.trace_begin_job(Map::array({"42", K, 7, "f", "abc123", 11})); }, "POST",
       "JobTrace.svc/rest/BeginJob", KQ,
       R"({"MessageId":42,"JobId":7,"BackupType":"f","BeginAt":"/Date(NOW)/","BackupKey":"abc123","Mode":null,)"
       R"("JobCredentialsId":11})"},
      {"BeginJobWithoutMessage",
       [](auto& r) { return r.trace_begin_job(Map::array({nullptr, K, "7", "d", "abc", nullptr})); }, "POST",
       "JobTrace.svc/rest/BeginJob", KQ,
       R"({"MessageId":null,"JobId":7,"BackupType":"d","BeginAt":"/Date(NOW)/","BackupKey":"abc","Mode":null,)"
       R"("JobCredentialsId":null})"},
      {"EndJobCancelled", [](auto& r) { return r.trace_end_job(job_params()); }, "POST", "JobTrace.svc/rest/EndJob",
       KQ,
       R"({"JobId":7,"BackupId":900,"IsSuccess":true,"Status":3,"Size":0,"ArchiveSize":0,"EndAt":"/Date(NOW)/",)"
       R"("MailLogInfo":{"Enabled":true,"SmtpInfo":{"MailTo":"","MailFrom":""},"ServiceName":"",)"
       R"("FailureMailCondition":{"Enabled":true,"FailureCount":null,"Interval":null}},)"
       R"("NextScheduledBackup2":{"JobId":7,"BackupTime":null,"BackupType":null}})"},
      {"EndJobWithErrorsNoSizes",
       [](auto& r) {
         Map p = job_params();
         p.erase("Size");
         p.erase("ArchiveSize");
         p["CountErrors"] = "2";
         p["Status"] = 1;
         p["EmailInfoEnabled"] = "";
         p["SuccessMailAddressTo"] = "a@b.c";
         return r.trace_end_job(p);
       },
       "POST", "JobTrace.svc/rest/EndJob", KQ,
       R"({"JobId":7,"BackupId":900,"IsSuccess":false,"Status":1,"Size":0,"ArchiveSize":0,"EndAt":"/Date(NOW)/",)"
       R"("MailLogInfo":{"Enabled":false,"SmtpInfo":{"MailTo":"a@b.c","MailFrom":""},"ServiceName":"",)"
       R"("FailureMailCondition":{"Enabled":true,"FailureCount":null,"Interval":null}},)"
       R"("NextScheduledBackup2":{"JobId":7,"BackupTime":null,"BackupType":null}})"},
      {"TraceBackupObject",
       [](auto& r) { return r.trace_backup_object(Map::array({object_params(), "3", "/backups"})); }, "POST",
       "JobTrace.svc/rest/TraceBackupObject", KQ,
       R"({"BackupObjectId":null,"BackupId":900,"DestinationId":3,"ObjectType":1,"ObjectName":"db1",)"
       R"("IsSuccess":true,"Folder":"/backups","BackupAt":"/Date(1700000000123)/","ObjectFileInfos":)"
       R"([{"BackupObjectFileId":0,"FileName":"db1202401010000.zip","OutId":"","Exist":true}],)"
       R"("BackupObjectKey":"k1","Size":2048,"ArchiveSize":1024})"},
      {"TraceBackupObjectResult", [](auto& r) { return r.trace_backup_object_result(object_params()); }, "POST",
       "JobTrace.svc/rest/TraceBackupObjectResult", KQ,
       R"({"BackupObjectResultId":null,"BackupId":900,"ObjectType":1,"ObjectName":"db1",)"
       R"("FullObjectName":"db1202401010000.zip","BackupAt":"/Date(1700000000123)/","IsSuccess":true,)"
       R"("Status":1,"BackupObjectResultKey":"r1"})"},
      {"TraceBackupLog",
       [](auto& r) {
         return r.trace_backup_log(Map{{"AgentKey", K}, {"BackupRemoteId", "900"}, {"ActionType", "Job_RunError1"},
                                       {"LogParams", Map{{"Error", "x"}}}, {"Severity", "4"},
                                       {"BackupLogKey", "lk"}});
       },
       "POST", "JobTrace.svc/rest/TraceBackupLog", KQ,
       R"({"BackupId":900,"ActionType":"Job_RunError1","Parameters":[{"Error":"x"}],"CreatedAt":"/Date(NOW)/",)"
       R"("Severity":4,"BackupLogKey":"lk"})"},
      {"TraceBackupLogs", [](auto& r) { return r.trace_backup_logs(K); }, "POST",
       "JobTrace.svc/rest/TraceBackupLogs", KQ, nullptr},
      {"GetBackupItems", [](auto& r) { return r.get_backup_items(K); }, "POST", "JobTrace.svc/rest/GetBackupItems",
       KQ, nullptr},
      {"GetBackupItem", [](auto& r) { return r.get_backup_item(K); }, "POST", "JobTrace.svc/rest/GetBackupItem", KQ,
       nullptr},
      {"ValidateEmails", [](auto& r) { return r.validate_emails(K); }, "POST", "JobTrace.svc/rest/ValidateEmails",
       KQ, nullptr},
      {"AppendLogRecords",
       [](auto& r) {
         return r.append_log_records(Map::array(
             {K, Map::parse(R"({"BackupId":900,"BackupLogRecords":[{"ActionType":"A","CreatedTime":"/Date(5)/",)"
                            R"("Severity":2,"BackupLogKey":"lk","BackupLogParamRecords":[]}]})")}));
       },
       "POST", "JobTrace.svc/rest/AppendLogRecords", KQ,
       R"({"BackupId":900,"BackupLogRecords":[{"ActionType":"A","CreatedTime":"/Date(5)/","Severity":2,)"
       R"("BackupLogKey":"lk","BackupLogParamRecords":[]}]})"},
      {"UploadJobBackupX",
       [](auto& r) { return r.upload_job_backup_x(Map::array({K, R"(<Backup BackupKey="bk"/>)"})); }, "POST",
       "JobTrace.svc/rest/UploadJobBackupX", KQ, R"({"backupRecord":"<Backup BackupKey=\"bk\"/>"})"},
      {"GetBackupsForRestoreEx", [](auto& r) { return r.get_backups_for_restore(K, 15, 3); }, "GET",
       "BackupLog.svc/rest/GetBackupsForRestoreEx", KQ + "&backupObjectId=15&destinationId=3", nullptr},
      {"GetBackupObjectInfo", [](auto& r) { return r.get_backup_object_info(K, 15); }, "GET",
       "BackupLog.svc/rest/GetBackupObjectInfo", KQ + "&backupObjectId=15", nullptr},
      {"BeginRestore", [](auto& r) { return r.trace_begin_restore(K, 42, 15, "db1", 0, nullptr); }, "POST",
       "RestoreTrace.svc/rest/BeginRestore", KQ,
       R"({"MessageId":42,"BackupObjectId":15,"ConnectionInfo":"","ObjectName":"db1","Status":0,"Message":null,)"
       R"("StartTime":"/Date(NOW)/","Backups":[{"BackupObjectId":15,"DownloadId":null,"Status":0,"Message":null}]})"},
      {"TraceRestoreFailed",
       [](auto& r) { return r.trace_restore(K, 5, 15, "7", 3, "a backup file don't exist", "", nullptr); }, "POST",
       "RestoreTrace.svc/rest/TraceRestore", KQ,
       R"({"RestoreId":5,"BackupObjectId":15,"Status":"7","Message":"a backup file don't exist","EndTime":null,)"
       R"("Backups":[{"BackupObjectId":15,"DownloadId":null,"Status":3,"Message":""}]})"},
      {"TraceRestoreStamped",
       [](auto& r) { return r.trace_restore(K, 5, 15, 1, 1, "", "", "/Date(1700000000000)/"); }, "POST",
       "RestoreTrace.svc/rest/TraceRestore", KQ,
       R"({"RestoreId":5,"BackupObjectId":15,"Status":1,"Message":"","EndTime":"/Date(1700000000000)/",)"
       R"("Backups":[{"BackupObjectId":15,"DownloadId":null,"Status":1,"Message":""}]})"},
      {"EndRestoreCancelled",
       [](auto& r) { return r.trace_end_restore(K, 5, 15, 8, 3, "a restoration was canceled", ""); }, "POST",
       "RestoreTrace.svc/rest/EndRestore", KQ,
       R"({"RestoreId":5,"BackupObjectId":15,"Status":8,"Message":"a restoration was canceled",)"
       R"("EndTime":"/Date(NOW)/","Backups":[{"BackupObjectId":15,"DownloadId":null,"Status":3,"Message":""}]})"},
      {"BeginDownload",
       [](auto& r) { return r.begin_download(K, "42", 15, "db1.zip", 2048.7, "/Date(1700000000000)/"); }, "POST",
       "DownloadTrace.svc/rest/BeginDownload", KQ,
       R"({"MessageId":42,"BackupObjectId":15,"WorkingDir":"db1.zip","TotalSize":2048,)"
       R"("StartTime":"/Date(1700000000000)/"})"},
      {"EndDownload", [](auto& r) { return r.end_download(K, 6, 15, "3", 100, "2048", nullptr); }, "POST",
       "DownloadTrace.svc/rest/EndDownload", KQ,
       R"({"BackupObjectId":15,"DownloadId":6,"Status":3,"EndTime":null,"ProgressSize":100,"TotalSize":"2048"})"},
      {"BeginFileDownload", [](auto& r) { return r.begin_file_download(K, 6, 21, 2048, nullptr); }, "POST",
       "DownloadTrace.svc/rest/BeginFileDownload", KQ,
       R"({"BackupObjectFileId":21,"DownloadId":6,"StartTime":null,"TotalSize":2048})"},
      {"TraceDownload", [](auto& r) { return r.trace_download(K, 6, 15, 21, 2048, "512"); }, "POST",
       "DownloadTrace.svc/rest/TraceDownload", KQ,
       R"({"BackupObjectId":15,"DownloadId":6,"TotalSize":2048,"ProgressSize":"",)"
       R"("Files":[{"BackupObjectFileId":21,"TotalSize":2048,"ProgressSize":512}]})"},
      {"EndFileDownload",
       [](auto& r) { return r.end_file_download(K, 6, 21, 2048, 2048, 2, nullptr, nullptr); }, "POST",
       "DownloadTrace.svc/rest/EndFileDownload", KQ,
       R"({"BackupObjectFileId":21,"DownloadId":6,"Status":2,"EndTime":null,"ProgressSize":2048,)"
       R"("TotalSize":2048,"Message":"None"})"},
      {"GetBackupsForCleanupEmpty", [](auto& r) { return r.get_backups_for_cleanup(K, nullptr); }, "POST",
       "DownloadTrace.svc/rest/GetBackupsForCleanup", KQ, nullptr},
      {"GetBackupsForCleanup",
       [](auto& r) { return r.get_backups_for_cleanup(K, Map{{"JobId", 7}, {"DestinationId", 3}, {"Limit", nullptr}}); },
       "POST", "DownloadTrace.svc/rest/GetBackupsForCleanup", KQ, R"({"JobId":7,"DestinationId":3,"Limit":null})"},
  };
}

// The recorded body with the current-time stamps (taken between t0 and t1)
// written as "/Date(NOW)/" and a machine document as "<SystemInfo/>".
std::string normalised_body(const std::string& body, long long t0, long long t1) {
  Map json = Map::parse(body);
  if (json.is_object() && json.contains("SystemInfo")) {
    EXPECT_TRUE(json["SystemInfo"].is_string());
    EXPECT_NE(json["SystemInfo"].get<std::string>().find("SystemInfo"), std::string::npos);
    json["SystemInfo"] = "<SystemInfo/>";
  }
  std::string text = json.dump();
  static const std::regex stamp(R"(/Date\((\d+)\)/)");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), stamp);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    long long ms = std::stoll((*it)[1]);
    out += text.substr(last, it->position() - last);
    out += (ms >= t0 && ms <= t1) ? "/Date(NOW)/" : it->str();
    last = it->position() + it->length();
  }
  return out + text.substr(last);
}

class WireTest : public CloudTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireTest, SendsTheExpectedRequest) {
  const WireCase& c = GetParam();
  RemoteServerRequest client;
  long long t0 = now_ms();
  Map reply = c.call(client);
  long long t1 = now_ms() + 1;

  // The fake checks verb, service path, credential parameter and JSON content
  // type, so a transport-level failure here means a malformed request.
  ASSERT_TRUE(reply.is_object());
  EXPECT_NE(value_text(reply.value("ErrorMessage", Map())).rfind("request to a remote server", 0), 0u)
      << reply.dump();
  auto recorded = cloud().requests();
  ASSERT_EQ(recorded.size(), 1u);
  const RecordedRequest& r = recorded[0];
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.path, std::string("/Client/Service/") + c.path);
  EXPECT_EQ(r.query, c.query);
  if (c.body) {
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(normalised_body(r.body, t0, t1), c.body);
  } else {
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.content_type, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, WireTest, ::testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments that cannot be turned into the request fail before anything is
// sent. Operations under the method wrapper log the error once at error level
// and raise its text; the others raise it unlogged.
TEST_F(CloudTest, InvalidArgumentsFailBeforeSending) {
  Map no_status = job_params();
  no_status.erase("Status");
  Map bad_version = Map{{"AgentKey", K}, {"MajorVersion", "1.x"}, {"MinorVersion", 0}, {"PatchVersion", 0}};
  struct Case {
    const char* name;
    Call call;
    bool logged;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"confirm tuple of five", [](auto& r) { return r.confirm_agent_messages(Map::array({K, 1, true, "x", 1})); },
       false, "a tuple of 6 values is needed, got: 5 values"},
      {"confirm tuple of seven",
       [](auto& r) { return r.confirm_agent_messages(Map::array({K, 1, true, "x", 1, 2, 3})); },
       false, "a tuple of 6 values is needed, got: 7 values"},
      {"confirm interval not a number",
       [](auto& r) { return r.confirm_agent_messages(Map::array({K, 1, true, "x", "soon", 2})); },
       false, "invalid literal for a whole number: 'soon'"},
      {"message without MessageData",
       [](auto& r) { return r.send_message(K, Map{{"MessageId", 1}, {"MessageType", 2001}}); },
       false, "missing key: MessageData"},
      {"message type not a number",
       [](auto& r) { return r.send_message(K, Map{{"MessageId", 1}, {"MessageType", "x"}, {"MessageData", ""}}); },
       false, "MessageType: invalid literal for a whole number: 'x'"},
      {"settings without patch_version",
       [](auto& r) {
         return r.register_agent("s", "n", Map{{"major_version", 1}, {"minor_version", 0}, {"utils_path", kPaths}});
       },
       false, "missing key: patch_version"},
      {"version not a whole number", [bad_version](auto& r) { return r.update_agent(bad_version, kPaths); },
        false, "MajorVersion: invalid literal for a whole number: '1.x'"},
      {"end job without Status", [no_status](auto& r) { return r.trace_end_job(no_status); },
        false, "Status: missing key: Status"},
      {"begin job message id not a number",
       [](auto& r) { return r.trace_begin_job(Map::array({"abc", K, 7, "f", "k", 1})); },
       false, "invalid literal for a whole number: 'abc'"},
      {"begin job tuple of five", [](auto& r) { return r.trace_begin_job(Map::array({1, K, 7, "f", "k"})); },
        false, "a tuple of 6 values is needed, got: 5 values"},
      {"backup object tuple of two", [](auto& r) { return r.trace_backup_object(Map::array({object_params(), 3})); },
       false, "a tuple of 3 values is needed, got: 2 values"},
      {"backup log without Severity",
       [](auto& r) { return r.trace_backup_log(
             Map{{"AgentKey", K}, {"BackupRemoteId", 1}, {"ActionType", "A"}, {"LogParams", Map::object()}}); },
       false, "Severity: missing key: Severity"},
      {"append tuple of one", [](auto& r) { return r.append_log_records(Map::array({K})); },
        false, "a tuple of 2 values is needed, got: 1 values"},
      {"download without message id",
       [](auto& r) { return r.begin_download(K, nullptr, 15, "f.zip", 10, nullptr); },
       true, "not a whole number: null"},
      {"download status as words", [](auto& r) { return r.end_download(K, 6, 15, "FAILED", 100, 10, nullptr); },
       true, "invalid literal for a whole number: 'FAILED'"},
      {"file download size not a number",
       [](auto& r) { return r.begin_file_download(K, 6, 21, "big", nullptr); },
       true, "invalid literal for a whole number: 'big'"},
      {"trace download without progress",
       [](auto& r) { return r.trace_download(K, 6, 15, 21, 2048, nullptr); }, true, "not a whole number: null"},
      {"end file download without status",
       [](auto& r) { return r.end_file_download(K, 6, 21, 1, 1, nullptr, "", nullptr); },
       true, "not a whole number: null"},
  };
  RemoteServerRequest client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log_text().size();
    std::string raised;
    try {
      c.call(client);
      ADD_FAILURE() << "no error raised";
    } catch (const Error& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, c.error);
    const std::string added = log_text().substr(before);
    const size_t error_line = added.find("ERROR - ");
    if (c.logged) {
      ASSERT_NE(error_line, std::string::npos) << added;
      EXPECT_NE(added.find(raised, error_line), std::string::npos) << added;
      EXPECT_EQ(added.find("ERROR - ", error_line + 1), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
  EXPECT_TRUE(cloud().requests().empty());
}

// An argument error names the argument's kind and size, never its values: a
// tuple holding the agent key and a job password leaves neither in the error
// nor in the log.
TEST_F(CloudTest, ArgumentErrorsHoldNoValues) {
  const std::string password = "pw-S3cret-77";
  const size_t before = log_text().size();
  std::optional<std::string> error = error_of([&] {
    run_function_with_number_attempts_and_timeout(
        "RemoteServerRequest", &RemoteServerRequest::trace_begin_job, "trace_begin_job",
        Map::array({1, K, 7, Map{{"Password", password}, {"SshPassword", password}}, "k"}));
  });
  EXPECT_EQ(error, "class_instance: RemoteServerRequest, func: trace_begin_job, error: a tuple of 6 values is "
                   "needed, got: 5 values");
  EXPECT_EQ(error_of([&] { RemoteServerRequest().trace_begin_job(Map{{"AgentKey", K}}); }),
            "a tuple of 6 values is needed, got: object");
  const std::string logged = log_text().substr(before);
  EXPECT_NE(logged.find("got: 5 values"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(password), std::string::npos) << logged;
  EXPECT_EQ(logged.find(K), std::string::npos) << logged;
  EXPECT_TRUE(cloud().requests().empty());
}

// The two operations with an info line write it first, whatever follows:
// begin_download before its argument error, check_update_status before a
// request that fails (which still comes back as an envelope).
TEST_F(CloudTest, InfoLinesComeBeforeFailures) {
  RemoteServerRequest client;
  const size_t before = log_text().size();
  EXPECT_THROW(client.begin_download(K, nullptr, 15, "f.zip", 10, nullptr), Error);
  const std::string added = log_text().substr(before);
  const size_t info = added.find("INFO - ");
  const size_t error = added.find("ERROR - ");
  ASSERT_NE(info, std::string::npos) << added;
  ASSERT_NE(error, std::string::npos) << added;
  EXPECT_LT(info, error);
  EXPECT_NE(added.find("try to begin a download request"), std::string::npos);

  cloud().script("CheckUpdateStatus2", Reply::with_status(500));
  const size_t mark = log_text().size();
  Map got = client.check_update_status(K, 0);
  EXPECT_EQ(got["IsSuccess"], false);
  const std::string update = log_text().substr(mark);
  const size_t update_info = update.find("INFO - ");
  ASSERT_NE(update_info, std::string::npos) << update;
  EXPECT_NE(update.find("try to check update status", update_info), std::string::npos) << update;
  EXPECT_NE(update.find("ERROR - ", update_info), std::string::npos) << update;
}

}  // namespace
}  // namespace korvex::test
