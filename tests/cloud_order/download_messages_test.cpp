// DOWNLOAD_FOLDER_BACKUP and DOWNLOAD_BACKUP end to end through the
// dispatcher: files fetched from the real destinations of the test services
// (folder, FTP, FTPS, SFTP, the S3 emulator, Azurite), the download calls the
// Korvex Cloud stand-in receives, and the failures.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "cloud_order/server_message_fixture.h"
#include "destinations/destination/destination.h"
#include "support/fault_proxy.h"
#include "support/random_data.h"
#include "support/services.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string known_hosts() { return temp_root() + "known_hosts"; }

// The installation settings that lead the agent to the test servers.
class ServicesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::copy_file(service_fact("SSH_KNOWN_HOSTS"), known_hosts(), fs::copy_options::overwrite_existing);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "SshKnownHostsFile=" << known_hosts() << "\nS3Endpoint=" << service_fact("S3_ENDPOINT")
        << "\nS3Region=" << service_fact("S3_REGION") << "\nAzureBlobEndpoint=" << service_fact("AZURITE_BLOB_ENDPOINT")
        << "\nStorageCaFile=" << service_fact("FTP_CA_FILE") << "\n";
  }
};
[[maybe_unused]] ::testing::Environment* const g_services =
    ::testing::AddGlobalTestEnvironment(new ServicesEnvironment);

// A text as an XML attribute value.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// A stored destination: its row's texts and the folder its files go to.
struct StoredDestination {
  const char* name;
  int type;
  std::string settings;  // DestinationSettings
  std::string access;    // AccessInfo
  std::string folder;    // the backup object's Folder
};

std::string ftp_settings(const std::string& protocol, const std::string& mode, const std::string& host,
                         const std::string& port) {
  return "<FtpSettings HostName=\"" + host + "\" Port=\"" + port + "\" Protocol=\"" + protocol + "\"" +
         (mode.empty() ? "" : " SslMode=\"" + mode + "\"") + "/>";
}

std::string ftp_access() {
  return "<AccessInfo UserName=\"" + escaped(service_fact("FTP_USER")) + "\" Password=\"" +
         escaped(service_fact("FTP_PASSWORD")) + "\"/>";
}

StoredDestination folder_destination(const std::string& folder) {
  return {"folder", 1, "<FolderSettings Path=\"/elsewhere\"/>", "<AccessInfo/>", folder};
}

StoredDestination ftp_destination(const char* name, const std::string& protocol, const std::string& mode,
                                  const std::string& folder) {
  const std::string port = service_fact(mode == "Implicit" ? "FTP_IMPLICIT_PORT" : "FTP_PORT");
  return {name, 2, ftp_settings(protocol, mode, service_fact("FTP_HOST"), port), ftp_access(),
          service_fact("FTP_ROOT") + "/" + folder};
}

StoredDestination sftp_destination(const std::string& folder) {
  const std::string path = service_fact("SSH_HOME") + "/" + folder;
  return {"sftp", 2, ftp_settings("SFTP", "", service_fact("SSH_HOST"), service_fact("SSH_PORT")),
          "<AccessInfo UserName=\"" + escaped(service_fact("SSH_USER")) + "\" Password=\"" +
              escaped(service_fact("SSH_PASSWORD")) + "\"/>",
          path};
}

StoredDestination s3_destination(const std::string& prefix) {
  return {"s3", 3, "<S3Settings BucketName=\"" + service_fact("S3_BUCKET") + "\" UseSsl=\"false\"/>",
          "<AccessInfo AccessKey=\"" + escaped(service_fact("S3_ACCESS_KEY")) + "\" SecretKey=\"" +
              escaped(service_fact("S3_SECRET_KEY")) + "\"/>",
          prefix};
}

StoredDestination azure_destination(const std::string& prefix) {
  return {"azure", 8, "<AzureSettings ContainerName=\"downloads\"/>",
          "<AccessInfo AccountName=\"" + escaped(service_fact("AZURITE_ACCOUNT")) + "\" AccountKey=\"" +
              escaped(service_fact("AZURITE_KEY")) + "\"/>",
          prefix};
}

// Bytes that differ from run to run, none of them a line of text.
std::string fresh_bytes(size_t size) { return random_bytes(size, std::random_device{}()); }

// Time stamps of the web service as "/Date(T)/".
Json without_times(const Json& body) {
  return Json::parse(std::regex_replace(body.dump(), std::regex(R"(/Date\(\d+\)/)"), "/Date(T)/"));
}

class DownloadTest : public ServerMessageTest {
 protected:
  static constexpr long long kJobId = 5;

  void SetUp() override {
    ServerMessageTest::SetUp();
    work = db.get_working_dir();
    fs::remove_all(work);
    seed_dir = temp_root() + "seed/";
    fs::remove_all(seed_dir);
    fs::create_directories(seed_dir);
    db.add_job(Map{{"JobId", kJobId}, {"JobInfo", job_info}});
  }

  // Stores `content` as `name` at the destination, through its own driver.
  void store(const StoredDestination& d, const std::string& name, const std::string& content) {
    write_file(seed_dir + name, content);
    Destination factory;
    Map record = {{"DestinationId", 1}, {"DestinationType", d.type}, {"DestinationSettings", d.settings},
                  {"AccessInfo", d.access}, {"DestinationName", d.name}};
    DestinationParams settings = factory.get_destination_settings(record);
    settings["DestinationPath"] = d.folder;
    DestinationPtr driver = factory.get_destination_class(d.type)(settings);
    driver->connect();
    driver->send_backup_to_destination(seed_dir, name);
    driver->close_connection();
  }

  // Records a backup object stored as `files` at destination `id` in
  // d.folder, its files known at the web service as `out_id`.
  void record_object(long long id, const StoredDestination& d, const std::vector<std::string>& files,
                     long long out_id, long long archive_size) {
    db.add_destination(id, d.name, d.type, d.settings, d.access);
    const Map backup = db.add_backup(Map::array({kJobId, "FULL", nullptr}))["BackupLastRowId"];
    db.update_backup_size(backup, archive_size * 2);
    db.update_backup_archive_size(backup, archive_size);
    const Map object = db.add_backup_object(
        Map{{"BackupId", backup}, {"BackupType", "FULL"}, {"ObjectName", "sales"}, {"CountErrors", 0}, {"Size", 1}},
        id, d.folder);
    for (const std::string& file : files) db.add_backup_object_file(object["BackupObjectId"], file);
    db.update_backup_object_file(std::to_string(out_id), object["BackupObjectKey"]);
  }

  static Json message(long long id, int type, const Json& object_id) {
    return {{"MessageId", id}, {"MessageType", type}, {"Data", {{"BackupObjectId", object_id}}}};
  }
  static void handle(const Json& m) {
    cloud().enqueue(m);
    ASSERT_EQ(poll_once(), 0);
  }
  static std::vector<Json> bodies(const std::string& endpoint) {
    std::vector<Json> out;
    for (const RecordedRequest& r : cloud().requests_to(endpoint)) out.push_back(without_times(r.json_body()));
    return out;
  }
  // The MessageProcess row's MessageParam and BackupObjectId.
  static std::vector<std::string> registry_row(long long message_id) {
    return rows("SELECT MessageParam, BackupObjectId FROM MessageProcess WHERE MessageId = " +
                std::to_string(message_id))
        .at(0);
  }
  static Json end_download(long long download_id, long long object_id, int status, const Json& progress,
                           const Json& total) {
    return {{"BackupObjectId", object_id}, {"DownloadId", download_id}, {"Status", status},
            {"EndTime", "/Date(T)/"},      {"ProgressSize", progress},  {"TotalSize", total}};
  }
  static Json begin_download(long long message_id, long long object_id, const std::string& file, long long size) {
    return {{"MessageId", message_id}, {"BackupObjectId", object_id}, {"WorkingDir", file}, {"TotalSize", size},
            {"StartTime", "/Date(T)/"}};
  }
  // The one DownloadId the stand-in handed out last.
  static long long last_download_id() {
    const auto ends = cloud().requests_to("EndDownload");
    return ends.empty() ? -1 : ends.back().json_body()["DownloadId"].get<long long>();
  }
  static size_t warnings(const std::string& message) {
    size_t n = 0;
    for (const LogRecord& r : log_records(log_text())) n += r.level == "WARNING" && r.message == message;
    return n;
  }

  std::string work;
  std::string seed_dir;
  std::string job_info = "<Job/>";
};

// ---- Every real destination, both handlers -----------------------------------

TEST_F(DownloadTest, AFileFromEachRealDestinationArrivesWholeAndIsReported) {
  const std::string tag = std::to_string(::getpid());
  fs::create_directories(temp_root() + "store");
  const std::string sftp_folder = "dl-" + tag;
  fs::create_directories(service_fact("SSH_HOME") + "/" + sftp_folder);
  run_command({"chown", service_fact("SSH_USER"), service_fact("SSH_HOME") + "/" + sftp_folder});
  const std::vector<StoredDestination> destinations = {
      folder_destination(temp_root() + "store"),
      ftp_destination("ftp", "FTP", "", "dl-ftp-" + tag),
      ftp_destination("ftps explicit", "FTPS", "Explicit", "dl-ftpe-" + tag),
      ftp_destination("ftps implicit", "FTPS", "Implicit", "dl-ftpi-" + tag),
      sftp_destination(sftp_folder),
      s3_destination("dl-" + tag),
      azure_destination("dl-" + tag),
  };
  long long message_id = 100;
  long long object_id = 7000;
  for (const StoredDestination& d : destinations) {
    SCOPED_TRACE(d.name);
    for (int type : {1503, 1501}) {
      SCOPED_TRACE(type);
      cloud().reset();
      ++message_id;
      ++object_id;
      const std::string name = "sales" + std::to_string(object_id) + ".zip";
      const std::string content = fresh_bytes(300000 + static_cast<size_t>(object_id % 7));
      store(d, name, content);
      record_object(object_id, d, {name}, object_id, 1234);
      handle(message(message_id, type, object_id));

      EXPECT_EQ(answers().at(std::to_string(message_id)), R"({"IsSuccess": true, "Message": "", "Error": null})");
      EXPECT_EQ(read_file(work + name), content);
      EXPECT_EQ(mode_of(work + name), 0600u);
      EXPECT_EQ(bodies("BeginDownload"), (std::vector<Json>{begin_download(message_id, object_id, name, 1234)}));
      const long long download_id = last_download_id();
      const Json end = type == 1503 ? end_download(download_id, object_id, 2, nullptr, nullptr)
                                    : end_download(download_id, object_id, 2, 100, 1234);
      EXPECT_EQ(bodies("EndDownload"), (std::vector<Json>{end}));
      EXPECT_EQ(registry_row(message_id),
                (std::vector<std::string>{std::to_string(download_id), std::to_string(object_id)}));
    }
  }
  // No private download folder stays behind.
  for (const auto& entry : fs::directory_iterator(work)) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

// ---- Failures ---------------------------------------------------------------------

TEST_F(DownloadTest, FailuresAreReportedOnlyOnceADownloadIdExists) {
  const std::string store_dir = temp_root() + "store/";
  fs::create_directories(store_dir);
  const StoredDestination folder = folder_destination(store_dir);
  store(folder, "present.zip", "stored bytes");
  record_object(1, folder, {"present.zip"}, 501, 12);
  record_object(2, folder, {"absent.zip"}, 502, 12);
  record_object(3, folder, {"../escape.zip"}, 503, 12);
  StoredDestination backblaze = folder;
  backblaze.type = 9;
  record_object(4, backblaze, {"present.zip"}, 504, 12);

  struct Case {
    const char* name;
    Json object_id;
    Json begin_reply;         // null: the usual answer
    bool begins;              // BeginDownload sent
    std::string failure;      // the warning's and EndDownload's text ("" : none)
  };
  const std::vector<Case> cases = {
      {"unknown OutId", 599, nullptr, false, "there is no stored file for the backup object 599"},
      {"BeginDownload refused", 501, {{"failure", "The download is not allowed."}}, true,
       "The download is not allowed."},
      {"a reply without DownloadId", 501, {{"data", Json::object()}}, true,
       "the BeginDownload reply has no DownloadId"},
      {"file missing remotely", 502, nullptr, true, "a backup file don't exist"},
      {"a name that is no bare name", 503, nullptr, true, "'../escape.zip' is not a bare file name"},
      {"a type without a class", 504, nullptr, true, "destination type 9 has no settings this agent can build"},
  };
  long long message_id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int type : {1503, 1501}) {
      SCOPED_TRACE(type);
      cloud().reset();
      clear_log();
      if (!c.begin_reply.is_null()) cloud().script("BeginDownload", c.begin_reply);
      handle(message(++message_id, type, c.object_id));
      EXPECT_EQ(answers().at(std::to_string(message_id)), R"({"IsSuccess": true, "Message": "", "Error": null})");
      EXPECT_EQ(cloud().requests_to("BeginDownload").size(), c.begins ? 1u : 0u);
      EXPECT_EQ(warnings("failed to download a file " + c.failure), 1u) << log_text();
      const bool ends = c.begins && c.begin_reply.is_null();
      const auto end = bodies("EndDownload");
      ASSERT_EQ(end.size(), ends ? 1u : 0u);
      if (ends) {
        const long long id = last_download_id();
        EXPECT_EQ(end[0], type == 1503 ? end_download(id, whole_number(c.object_id), 3, c.failure, nullptr)
                                       : end_download(id, whole_number(c.object_id), 3, 100, 12));
      }
    }
  }
  EXPECT_FALSE(fs::exists(work + "absent.zip"));
  EXPECT_FALSE(fs::exists(temp_root() + "escape.zip"));
}

TEST_F(DownloadTest, IdsThatAreNoWholeNumbersEndTheHandlerAfterTheAnswer) {
  long long message_id = 300;
  for (const Json& object_id : {Json("x"), Json(7.5), Json(nullptr)}) {
    SCOPED_TRACE(object_id.dump());
    clear_log();
    handle(message(++message_id, 1503, object_id));
    EXPECT_EQ(answers().at(std::to_string(message_id)), R"({"IsSuccess": true, "Message": "", "Error": null})");
    EXPECT_EQ(count_of(log_text(), "ERROR - "), 2u) << log_text();  // the wrapper and the dispatcher
  }
  handle({{"MessageId", ++message_id}, {"MessageType", 1501}, {"Data", Json::object()}});
  EXPECT_EQ(error_records("missing key: BackupObjectId"), 2u);
  EXPECT_TRUE(cloud().requests_to("BeginDownload").empty());
}

TEST_F(DownloadTest, WithoutAnAgentNothingIsSentAndAnInactiveOneStillDownloads) {
  const std::string store_dir = temp_root() + "store/";
  fs::create_directories(store_dir);
  const StoredDestination folder = folder_destination(store_dir);
  store(folder, "kept.zip", "kept bytes");
  record_object(1, folder, {"kept.zip"}, 601, 10);

  // No poll fetches messages for an inactive agent or none: the handler is
  // called as the dispatcher would.
  execute("UPDATE Agent SET IsActive = 0");
  ServerMessage().download_folder_backup(
      {{"MessageId", 401}, {"MessageType", 1503}, {"CreatedDateUtc", "/Date(1)/"}, {"BackupObjectId", 601}});
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(cloud().requests_to("BeginDownload").size(), 1u);
  EXPECT_EQ(bodies("EndDownload").at(0)["Status"], 2);
  EXPECT_EQ(read_file(work + "kept.zip"), "kept bytes");

  cloud().reset();
  execute("DELETE FROM Agent");
  ServerMessage().download_folder_backup(
      {{"MessageId", 402}, {"MessageType", 1503}, {"CreatedDateUtc", "/Date(1)/"}, {"BackupObjectId", 601}});
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_EQ(warnings("downloading a backup has failed. an agent is not exists"), 1u);
}

TEST_F(DownloadTest, AStaleFileOrFolderOfTheNameNeverPassesAsDownloaded) {
  const std::string store_dir = temp_root() + "store/";
  fs::create_directories(store_dir);
  const StoredDestination folder = folder_destination(store_dir);
  store(folder, "fresh.zip", "fresh bytes");
  record_object(1, folder, {"fresh.zip"}, 701, 11);
  record_object(2, folder, {"gone.zip"}, 702, 11);
  record_object(3, folder, {"taken.zip"}, 703, 11);
  store(folder, "taken.zip", "stored bytes");
  fs::create_directories(work + "taken.zip");
  write_file(work + "taken.zip/inside", "the user's file");
  write_file(work + "gone.zip", "an earlier download");
  write_file(work + "fresh.zip", "an older copy");

  handle(message(501, 1503, 702));  // the stale file does not stand in for the missing one
  EXPECT_EQ(bodies("EndDownload").back()["ProgressSize"], "a backup file don't exist");
  EXPECT_EQ(read_file(work + "gone.zip"), "an earlier download");

  handle(message(502, 1503, 703));  // a folder of the name stays and fails the download
  EXPECT_EQ(bodies("EndDownload").back()["ProgressSize"],
            "can't put '" + work + "taken.zip' in place: Is a directory");
  EXPECT_EQ(read_file(work + "taken.zip/inside"), "the user's file");

  handle(message(503, 1503, 701));  // an older copy is replaced
  EXPECT_EQ(bodies("EndDownload").back()["Status"], 2);
  EXPECT_EQ(read_file(work + "fresh.zip"), "fresh bytes");
}

TEST_F(DownloadTest, ATransferCutMidwayFailsAndLeavesTheOlderFile) {
  std::vector<int> ports = {std::stoi(service_fact("FTP_PORT"))};
  for (int p = std::stoi(service_fact("FTP_PASV_MIN")); p <= std::stoi(service_fact("FTP_PASV_MAX")); ++p) {
    ports.push_back(p);
  }
  FaultProxy proxy(ports, true, false);
  const std::string folder = "dl-cut-" + std::to_string(::getpid());
  StoredDestination ftp = ftp_destination("ftp", "FTP", "", folder);
  store(ftp, "big.zip", fresh_bytes(4 << 20));
  ftp.settings = ftp_settings("FTP", "", proxy.host(), service_fact("FTP_PORT"));
  record_object(1, ftp, {"big.zip"}, 801, 4 << 20);
  fs::create_directories(work);
  write_file(work + "big.zip", "an older copy");

  proxy.cut_after(1 << 20, FaultProxy::Flow::Down);
  handle(message(601, 1501, 801));
  EXPECT_TRUE(proxy.fired());
  const auto end = bodies("EndDownload");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["Status"], 3);
  EXPECT_EQ(end[0]["ProgressSize"], 100);
  EXPECT_EQ(read_file(work + "big.zip"), "an older copy");
  EXPECT_EQ(count_of(log_text(), "WARNING - "), 1u) << log_text();
}

// ---- Memory ---------------------------------------------------------------------------

TEST_F(DownloadTest, AFileOfHundredsOfMegabytesKeepsTheHandlersMemoryFlat) {
  constexpr long long kSize = 200LL << 20;
  const std::string tag = std::to_string(::getpid());
  const std::string sftp_folder = "dl-big-" + tag;
  fs::create_directories(service_fact("SSH_HOME") + "/" + sftp_folder);
  run_command({"chown", service_fact("SSH_USER"), service_fact("SSH_HOME") + "/" + sftp_folder});
  write_random_file(seed_dir + "big.zip", kSize, std::random_device{}());
  long long object_id = 950;
  for (const StoredDestination& d : {sftp_destination(sftp_folder), s3_destination("dl-big-" + tag)}) {
    SCOPED_TRACE(d.name);
    ++object_id;
    {
      Destination factory;
      Map record = {{"DestinationId", 1}, {"DestinationType", d.type}, {"DestinationSettings", d.settings},
                    {"AccessInfo", d.access}, {"DestinationName", d.name}};
      DestinationParams settings = factory.get_destination_settings(record);
      settings["DestinationPath"] = d.folder;
      DestinationPtr driver = factory.get_destination_class(d.type)(settings);
      driver->connect();
      driver->send_backup_to_destination(seed_dir, "big.zip");
    }
    record_object(object_id, d, {"big.zip"}, object_id, kSize);
    fs::remove(work + "big.zip");
    const Map request = {{"MessageId", 960 + object_id},
                         {"MessageType", 1501},
                         {"CreatedDateUtc", "/Date(1)/"},
                         {"BackupObjectId", object_id}};
    const long long peak = peak_rss_of([&] { ServerMessage().download_backup(request); });
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 64LL << 20) << "peak resident memory " << peak << " bytes";
    EXPECT_EQ(bodies("EndDownload").back()["Status"], 2);
    EXPECT_EQ(run_command_result({"cmp", "--", seed_dir + "big.zip", work + "big.zip"}).exit_code, 0);
  }
}

// ---- A split object ------------------------------------------------------------------

TEST_F(DownloadTest, TheArchivedPartsOfASplitDumpAreJoinedIntoTheDump) {
  const std::string password = "Pa ss\"'$\\word";
  job_info = "<Job><CompressionInfo IsEncryptionEnabled=\"True\" Password=\"" + escaped(password) + "\"/></Job>";
  db.add_job(Map{{"JobId", kJobId}, {"JobInfo", job_info}});
  // The backup pipeline's form: split, then each part archived alone.
  const std::string dump = fresh_bytes(3 * (1 << 20) + 4321);
  const std::string parts_dir = temp_root() + "parts/";
  fs::remove_all(parts_dir);
  fs::create_directories(parts_dir);
  write_file(parts_dir + "sales202401010000.sql", dump);
  run_command({"split", "-b", "1M", "-a", "3", "--numeric-suffixes=1", "--additional-suffix=.sql", "--",
               parts_dir + "sales202401010000.sql", parts_dir + "sales202401010000."});
  const std::string store_dir = temp_root() + "store/";
  fs::create_directories(store_dir);
  const StoredDestination folder = folder_destination(store_dir);
  std::vector<std::string> archives;
  for (int k = 1; k <= 4; ++k) {
    const std::string stem = "sales202401010000.00" + std::to_string(k);
    CommandOptions options;
    options.stdin_text = password + "\n";
    run_command({"7z", "a", "-tzip", "-p", "-bso0", "--", parts_dir + stem + ".zip", parts_dir + stem + ".sql"},
                options);
    store(folder, stem + ".zip", read_file(parts_dir + stem + ".zip"));
    archives.push_back(stem + ".zip");
  }
  record_object(1, folder, archives, 901, 999);

  handle(message(701, 1501, 901));
  EXPECT_EQ(bodies("EndDownload").at(0), end_download(last_download_id(), 901, 2, 100, 999));
  EXPECT_THAT(archives, ::testing::Contains(bodies("BeginDownload").at(0)["WorkingDir"].get<std::string>()));
  EXPECT_EQ(read_file(work + "sales202401010000.sql"), dump);
  EXPECT_EQ(mode_of(work + "sales202401010000.sql"), 0600u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"sales202401010000.sql"}));

  // The folder-backup download fetches the one stored file it names, unextracted.
  handle(message(702, 1503, 901));
  EXPECT_EQ(bodies("EndDownload").at(1)["Status"], 2);
  EXPECT_TRUE(fs::exists(work + bodies("BeginDownload").at(1)["WorkingDir"].get<std::string>()));
}

// ---- Cancellation --------------------------------------------------------------

// CANCEL_DOWNLOAD of a large SFTP download held mid-transfer (a proxy in
// front of the SSH server lets its first MiB through, then nothing): the
// download's whole group is killed, its partial file goes with its private
// folder, a download that had completed earlier stays, and the service gets
// exactly one EndDownload, FAILED.
TEST_F(DownloadTest, ACancelledDownloadEndsWithItsGroupAndLeavesNoPartialFile) {
  const std::string sftp_folder = "dl-cancel-" + std::to_string(::getpid());
  fs::create_directories(service_fact("SSH_HOME") + "/" + sftp_folder);
  run_command({"chown", service_fact("SSH_USER"), service_fact("SSH_HOME") + "/" + sftp_folder});
  StoredDestination sftp = sftp_destination(sftp_folder);
  store(sftp, "big.zip", fresh_bytes(16 << 20));
  const int ssh_port = std::stoi(service_fact("SSH_PORT"));
  FaultProxy proxy({ssh_port}, true, false);
  // The proxy's address is the SSH server's too: the same host key.
  const std::string key_line = read_file(known_hosts());
  std::ofstream(known_hosts(), std::ios::app)
      << "[" << proxy.host() << "]" << key_line.substr(key_line.find(':'), key_line.find('\n') - key_line.find(':') + 1);
  sftp.settings = ftp_settings("SFTP", "", proxy.host(), service_fact("SSH_PORT"));
  record_object(990, sftp, {"big.zip"}, 990, 16 << 20);
  fs::create_directories(work);
  write_file(work + "done.zip", "a download that completed earlier");

  proxy.stall_after(1 << 20, FaultProxy::Flow::Down);
  ChildProcess download = start_message(fetched(991, 1501, {{"BackupObjectId", 990}}));
  ASSERT_TRUE(wait_until(
      [&] {
        if (!proxy.fired()) return false;
        for (const auto& entry : fs::recursive_directory_iterator(work)) {
          if (entry.is_regular_file() && entry.path().filename() != "done.zip" && entry.file_size() > 0) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  const long long download_id = std::stoll(registry_row(991).at(0));

  ServerMessage().handle_message(fetched(992, 1502, {{"DownloadId", download_id}}));
  ASSERT_TRUE(download.join(30.0));
  EXPECT_EQ(download.exit_code(), 128 + SIGKILL);
  EXPECT_TRUE(group_members(download.pid()).empty());
  EXPECT_EQ(answers().at("992"), R"({"IsSuccess": true, "Message": "", "Error": null})");
  EXPECT_EQ(bodies("EndDownload"),
            (std::vector<Json>{end_download(download_id, 990, 3, "a downloading was cancelled", nullptr)}));
  EXPECT_EQ(cloud().requests_to("EndDownload").at(0).param("agentKey"), kAgentKey);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"done.zip"}));
  EXPECT_EQ(read_file(work + "done.zip"), "a download that completed earlier");
}

}  // namespace
}  // namespace korvex::test
