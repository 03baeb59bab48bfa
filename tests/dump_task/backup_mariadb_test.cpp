// Backup jobs from end to end: the real MariaDB, OpenSSH, S3 emulator and
// Azurite of the test services, folder, SFTP, S3 and Azure destinations, zip
// and 7z, and the stand-in Korvex Cloud.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <tuple>

#include "destinations/destination/destination.h"
#include "dump_task/backup_fixture.h"
#include "support/fault_proxy.h"
#include "support/process_facts.h"
#include "support/services.h"
#include "support/stand_ins.h"

namespace korvex::test {
namespace {

std::string known_hosts() { return temp_root() + "known_hosts"; }

// The installation settings that lead the agent to the test servers.
class ServicesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::copy_file(service_fact("SSH_KNOWN_HOSTS"), known_hosts(), fs::copy_options::overwrite_existing);
    std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
        << "SshKnownHostsFile=" << known_hosts() << "\nS3Endpoint=" << service_fact("S3_ENDPOINT")
        << "\nS3Region=" << service_fact("S3_REGION") << "\nAzureBlobEndpoint=" << service_fact("AZURITE_BLOB_ENDPOINT")
        << "\n";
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

void mariadb(const std::string& sql) {
  CommandOptions options;
  options.env["MYSQL_PWD"] = service_fact("MARIADB_PASSWORD");
  run_command({"mysql", "--no-defaults", "-h", service_fact("MARIADB_HOST"), "-P", service_fact("MARIADB_PORT"), "-u",
               service_fact("MARIADB_USER"), "-e", sql},
              options);
}

// Forwards to a real destination but reports every stored file one byte short.
class ShortSizeDestination : public DestinationDriver {
 public:
  explicit ShortSizeDestination(DestinationPtr inner) : inner_(std::move(inner)) {}
  void connect() override { inner_->connect(); }
  void send_backup_to_destination(const std::string& path, const std::string& name) override {
    inner_->send_backup_to_destination(path, name);
  }
  long long get_uploaded_file_size(const std::string& name) override { return inner_->get_uploaded_file_size(name) - 1; }
  void close_connection() override { inner_->close_connection(); }
  std::vector<std::string> get_file_names_placed_at_destination() override {
    return inner_->get_file_names_placed_at_destination();
  }
  void delete_file(const std::string& name) override { inner_->delete_file(name); }
  bool is_file_exist(const std::string& name) override { return inner_->is_file_exist(name); }
  void download_file(const std::string& name, const std::string& to) override { inner_->download_file(name, to); }
  void test_destination(const std::string& dir) override { inner_->test_destination(dir); }

 private:
  DestinationPtr inner_;
};

const std::vector<std::string> kDatabaseSteps = {"Job_JobWorkingFolders4", "Job_BackupDatabaseComplete3",
                                                 "Job_CompressDatabaseBackup3", "Job_CompressDatabaseBackupCompleted2"};
// A successful upload is followed by the retention clean-up there.
const std::vector<std::string> kUploadSteps = {"Dst_OpenConnection2", "Dst_SendFilesToDestination3",
                                               "Dst_SendFilesToDestinationProgress", "Dst_CloseConnection2",
                                               "Cln_CleanupJob1"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class BackupRunTest : public BackupFixture {
 protected:
  static void SetUpTestSuite() {
    // Each case runs in its own process, in parallel with the others: the
    // rows are replaced in one transaction so a dump never sees them gone.
    mariadb("CREATE DATABASE IF NOT EXISTS kx_a; CREATE TABLE IF NOT EXISTS kx_a.t (v TEXT) ENGINE=InnoDB;"
            "CREATE DATABASE IF NOT EXISTS kx_b; CREATE TABLE IF NOT EXISTS kx_b.t (v TEXT) ENGINE=InnoDB;"
            "START TRANSACTION; DELETE FROM kx_a.t; INSERT INTO kx_a.t VALUES ('alpha row');"
            "DELETE FROM kx_b.t; INSERT INTO kx_b.t VALUES ('beta row'); COMMIT;");
  }

  void SetUp() override {
    BackupFixture::SetUp();
    add_connection("mysql", service_fact("MARIADB_HOST"), std::stoll(service_fact("MARIADB_PORT")),
                   service_fact("MARIADB_USER"), service_fact("MARIADB_PASSWORD"));
    store = temp_root() + "store/";
    fs::remove_all(store);
    add_folder_destination(3, store);
  }

  // The job's SFTP destination at `folder` in the SSH user's home; `keep` is
  // the configuration's retention element, if any.
  void add_sftp_destination(long long id, const std::string& folder, const std::string& keep = "") {
    sftp_store = service_fact("SSH_HOME") + "/" + folder + "/";
    fs::remove_all(sftp_store);
    fs::create_directories(sftp_store);
    run_command({"chown", service_fact("SSH_USER"), sftp_store});
    db.add_destination(id, "Sftp", 2,
                       "<FtpSettings HostName=\"" + service_fact("SSH_HOST") + "\" Port=\"" +
                           service_fact("SSH_PORT") + "\" Protocol=\"SFTP\"/>",
                       "<AccessInfo UserName=\"" + escaped(service_fact("SSH_USER")) + "\" Password=\"" +
                           escaped(service_fact("SSH_PASSWORD")) + "\"/>");
    db.add_job_destination(kJobId, id,
                           "<DestinationConfiguration Path=\"" + sftp_store + "\">" + keep + "</DestinationConfiguration>",
                           0);
  }

  // The job's S3 destination: the emulator's bucket under `prefix`.
  void add_s3_destination(long long id, const std::string& prefix, const std::string& keep) {
    db.add_destination(id, "S3", 3, "<S3Settings BucketName=\"" + service_fact("S3_BUCKET") + "\" UseSsl=\"false\"/>",
                       "<AccessInfo AccessKey=\"" + escaped(service_fact("S3_ACCESS_KEY")) + "\" SecretKey=\"" +
                           escaped(service_fact("S3_SECRET_KEY")) + "\"/>");
    db.add_job_destination(kJobId, id,
                           "<DestinationConfiguration Path=\"" + prefix + "\">" + keep + "</DestinationConfiguration>", 0);
  }

  // The job's Azure destination: a container of Azurite, under `prefix`.
  void add_azure_destination(long long id, const std::string& container, const std::string& prefix,
                             const std::string& keep) {
    db.add_destination(id, "Azure", 8, "<AzureSettings ContainerName=\"" + container + "\"/>",
                       "<AccessInfo AccountName=\"" + escaped(service_fact("AZURITE_ACCOUNT")) + "\" AccountKey=\"" +
                           escaped(service_fact("AZURITE_KEY")) + "\"/>");
    db.add_job_destination(kJobId, id,
                           "<DestinationConfiguration Path=\"" + prefix + "\">" + keep + "</DestinationConfiguration>", 0);
  }

  // Stores each of `names` (its content the name itself) at a destination.
  void store_at(DestinationDriver& destination, const std::vector<std::string>& names) {
    const std::string local = temp_root() + "seed/";
    fs::remove_all(local);
    fs::create_directories(local);
    destination.connect();
    for (const std::string& name : names) {
      write_file(local + name, name);
      destination.send_backup_to_destination(local, name);
    }
    destination.close_connection();
  }

  // The names a destination lists, sorted.
  static std::vector<std::string> listed(DestinationDriver& destination) {
    std::vector<std::string> names = destination.get_file_names_placed_at_destination();
    std::sort(names.begin(), names.end());
    return names;
  }

  // The text of a stored zip's single entry.
  static std::string unzipped(const std::string& archive, const std::string& password = "") {
    std::vector<std::string> argv = {"/usr/bin/unzip", "-p"};
    if (!password.empty()) argv.insert(argv.end(), {"-P", password});
    argv.push_back(archive);
    CommandResult result = run_command_result(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  std::string store;
  std::string sftp_store;
};

TEST_F(BackupRunTest, TwoDatabasesInBothUploadModes) {
  struct Case {
    const char* root;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {kSendAfterEach, joined({{"Job_Start5"}, kDatabaseSteps, kUploadSteps, kUploadSteps, kDatabaseSteps,
                               kUploadSteps, kUploadSteps})},
      {kSendAfterAll, joined({{"Job_Start5"}, kDatabaseSteps, kDatabaseSteps, kUploadSteps, kUploadSteps,
                              kUploadSteps, kUploadSteps})},
  };
  add_sftp_destination(4, "kx_job");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    cloud().reset();
    fs::remove_all(store);
    fs::create_directories(store);
    add_job(backup_description({"kx_a", "kx_b"}, c.root, compression("EInternal")));
    BackupJob job;
    job.handle_dump_task(start_request());

    EXPECT_EQ(forwarded_actions(), c.actions) << log_text();
    for (const std::string& folder : {store, sftp_store}) {
      EXPECT_EQ(names_in(folder), (std::vector<std::string>{"kx_a.zip", "kx_b.zip"}));
      EXPECT_NE(unzipped(folder + "kx_a.zip").find("alpha row"), std::string::npos);
      EXPECT_NE(unzipped(folder + "kx_b.zip").find("beta row"), std::string::npos);
    }
    // Dumps, archives and the run folder are gone.
    EXPECT_TRUE(names_in(path_to_backup()).empty());
    EXPECT_EQ(mode_of(path_to_backup()), 0700u);
    expect_ended(job, 1);
  }
}

TEST_F(BackupRunTest, AFailedDatabaseIsLeftOutAndTheOthersAreUploaded) {
  struct Case {
    std::vector<std::string> databases;
    const char* root;
    int status;
  };
  const Case cases[] = {{{"kx_missing", "kx_b"}, kSendAfterAll, 1},
                        {{"kx_b", "kx_missing"}, kSendAfterAll, 3},
                        {{"kx_missing", "kx_b"}, kSendAfterEach, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.databases[0] + c.root);
    cloud().reset();
    fs::remove_all(store);
    fs::create_directories(store);
    add_job(backup_description(c.databases, c.root, compression("E7Zip", " Method=\"M7Zip\"")));
    BackupJob job;
    job.handle_dump_task(start_request());

    EXPECT_EQ(names_in(store), (std::vector<std::string>{"kx_b.7z"}));
    const auto actions = forwarded_actions();
    SCOPED_TRACE(log_text());
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "Job_RunError1"), 1);
    EXPECT_TRUE(names_in(path_to_backup()).empty());
    expect_ended(job, c.status);
  }
}

TEST_F(BackupRunTest, AnUploadThatFailsOrComesUpShortKeepsTheFiles) {
  // A destination whose folder is a file fails its transfer.
  struct Case {
    bool short_size;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.short_size);
    cloud().reset();
    db.delete_job_destination(kJobId, 3);
    const std::string blocked = temp_root() + "blocked";
    fs::remove_all(blocked);
    const long long id = c.short_size ? 6 : 5;
    if (c.short_size) {
      add_folder_destination(id, store);
    } else {
      write_file(blocked, "not a folder");
      db.add_destination(id, "Blocked", 1, "<FolderSettings Path=\"" + blocked + "/\"/>", "<AccessInfo/>");
      db.add_job_destination(kJobId, id, "<DestinationConfiguration/>", 0);
    }
    add_job(backup_description({"kx_a"}, kSendAfterEach, compression("EInternal")));
    BackupJob job;
    job.set_job_settings(start_request());
    if (c.short_size) {
      job.destinations[0].driver = std::make_unique<ShortSizeDestination>(std::move(job.destinations[0].driver));
    }
    job.trace_begin_job(start_request());
    job.run_dump_task();

    EXPECT_EQ(job.params.at("CountErrors"), 2);  // the upload, and the kept files
    EXPECT_FALSE(job.upload_succeeded("kx_a", 0));
    ASSERT_TRUE(job.keeps_files());
    EXPECT_EQ(names_in(job.run_folder()), (std::vector<std::string>{"kx_a.zip"}));
    EXPECT_NE(unzipped(job.run_folder() + "kx_a.zip").find("alpha row"), std::string::npos);
    EXPECT_NE(log_text().find("its files are kept in " + job.run_folder()), std::string::npos);
    if (c.short_size) {
      EXPECT_NE(log_text().find("the destination holds "), std::string::npos);
    }
    fs::remove_all(job.run_folder());
    db.delete_job_destination(kJobId, id);
  }
}

// A whole job started under umask 0 whose every destination refuses: what
// stays is owner-only, and an archive never has the clear dump beside it.
TEST_F(BackupRunTest, EveryDestinationRefusingUnderUmaskZeroLeavesOnlyOwnerOnlyArchives) {
  db.delete_job_destination(kJobId, 3);
  for (long long id : {5, 6}) {
    const std::string blocked = temp_root() + "blocked" + std::to_string(id);
    fs::remove_all(blocked);
    write_file(blocked, "not a folder");
    db.add_destination(id, "Blocked", 1, "<FolderSettings Path=\"" + blocked + "/\"/>", "<AccessInfo/>");
    db.add_job_destination(kJobId, id, "<DestinationConfiguration/>", 0);
  }
  struct Case {
    std::string compression;
    std::string kept;
  };
  const Case cases[] = {
      {"<CompressionInfo IsCompressionEnabled=\"true\" Engine=\"EInternal\" IsEncryptionEnabled=\"true\" "
       "Password=\"pw 1\" EncryptionMethod=\"ZipCrypto\"/>",
       "kx_a.zip"},
      {"<CompressionInfo IsCompressionEnabled=\"true\" Engine=\"E7Zip\" Method=\"M7Zip\" IsEncryptionEnabled=\"true\" "
       "Password=\"pw 1\" EncryptionMethod=\"AES256\"/>",
       "kx_a.7z"},
      {"", "kx_a.sql"},  // no archive: the dump is what the job keeps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    cloud().reset();
    add_job(backup_description({"kx_a"}, kSendAfterAll, c.compression));
    BackupJob job;
    const mode_t old_mask = ::umask(0);
    job.handle_dump_task(start_request());
    ::umask(old_mask);
    ASSERT_TRUE(job.keeps_files());
    EXPECT_EQ(names_in(job.run_folder()), std::vector<std::string>{c.kept});
    EXPECT_EQ(fs::status(job.run_folder()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(job.run_folder() + c.kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(path_to_backup()), std::vector<std::string>{fs::path(job.run_folder()).parent_path().filename().string()});
    fs::remove_all(job.run_folder());
  }
}

TEST_F(BackupRunTest, ScriptFailuresAreCountedAndTheDumpStillMade) {
  const std::string marker = temp_root() + "marker";
  fs::remove(marker);
  add_job(backup_description(
      {"kx_a"}, kSendAfterAll,
      "<JobScripts><ScriptsBefore><E><K ScriptType=\"Shell\"><T><S>printf '%s' 'x;y' &gt; " + marker +
          "</S></T></K></E></ScriptsBefore>"
          "<ScriptsAfter><E><K ScriptType=\"Shell\"><T><S>exit 3</S><S>echo never &gt; " + marker +
          "</S></T></K></E></ScriptsAfter></JobScripts>"));
  BackupJob job;
  job.handle_dump_task(start_request());
  EXPECT_EQ(read_file(marker), "x;y");  // one command, whole
  EXPECT_EQ(forwarded_actions(),
            (std::vector<std::string>{"Job_Start5", "Job_RunScriptBeforeBackup1", "Job_ScriptOutput3",
                                      "Job_JobWorkingFolders4", "Job_RunScriptAfterBackup1", "Korvex_ScriptError3",
                                      "Job_RunError1", "Job_BackupDatabaseComplete3",
                                      "Job_CompressDatabaseBackupCompleted2", "Dst_OpenConnection2",
                                      "Dst_SendFilesToDestination3", "Dst_SendFilesToDestinationProgress",
                                      "Dst_CloseConnection2", "Cln_CleanupJob1"}));
  EXPECT_NE(log_text().find("run script or command after a backup failed: "), std::string::npos);
  // The last database counted an error: uploaded all the same.
  EXPECT_EQ(names_in(store), (std::vector<std::string>{"kx_a.sql"}));
  expect_ended(job, 3);
}

TEST_F(BackupRunTest, ARefusedBeginReportDumpsNothing) {
  add_job(backup_description({"kx_a"}, kSendAfterAll));
  cloud().script("BeginJob", Reply::failure("no more jobs today"));
  BackupJob job;
  EXPECT_EQ(error_of([&] { job.handle_dump_task(start_request()); }), "no more jobs today");
  EXPECT_TRUE(cloud().requests_to("EndJob").empty());
  EXPECT_TRUE(names_in(store).empty());
  EXPECT_TRUE(names_in(path_to_backup()).empty());
}

// A job of every non-system database connects to its server only when it
// runs; a listing that fails there fails the run, after the load was
// answered as a success.
TEST_F(BackupRunTest, EveryNonSystemDatabaseIsListedByTheRunNotByTheLoad) {
  const std::string all_databases = std::string("<Job JobType=\"Backup\"") + kSendAfterAll +
                                    "><DatabaseBackupInfo><AllNonSystemDatabases>true</AllNonSystemDatabases>"
                                    "</DatabaseBackupInfo>" + compression("EInternal") + "</Job>";
  add_job(all_databases);
  {
    // The server behind a proxy that counts the connections made to it.
    FaultProxy proxy({std::stoi(service_fact("MARIADB_PORT"))}, false, false);
    db.delete_connections();
    add_connection("mysql", proxy.host(), proxy.port_for(std::stoi(service_fact("MARIADB_PORT"))),
                   service_fact("MARIADB_USER"), service_fact("MARIADB_PASSWORD"));
    BackupJob job;
    job.set_job_settings(start_request());
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(job.params.at("Backups"), Map::array());
    job.expand_all_non_system_databases();
    EXPECT_GT(proxy.connections(), 0);
    std::set<std::string> names;
    for (const Map& backup : job.job_params().at("Backups")) names.insert(backup.at("DatabaseName").get<std::string>());
    EXPECT_TRUE(names.contains("kx_a") && names.contains("kx_b"));
    EXPECT_FALSE(names.contains("mysql"));
  }

  db.delete_connections();
  add_connection("mysql", service_fact("MARIADB_HOST"), std::stoll(service_fact("MARIADB_PORT")),
                 service_fact("MARIADB_USER"), "not-the-password");
  JobStartRequest request = start_request();
  std::vector<Map> replies;
  request.CallBack = [&](const Map&, const Map& reply) { replies.push_back(reply); };
  BackupJob job;
  job.handle_dump_task(request);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("IsSuccess"), true);
  EXPECT_EQ(forwarded_actions(), (std::vector<std::string>{"Job_Start5", "Job_RunError1"}));
  const std::string log = log_text();
  EXPECT_NE(log.find("Access denied"), std::string::npos) << log;  // the facade's warning
  EXPECT_NE(log.find("There are no databases to make a backup"), std::string::npos);
  EXPECT_TRUE(names_in(store).empty());
  EXPECT_TRUE(names_in(path_to_backup()).empty());
  expect_ended(job, 3);
}

TEST_F(BackupRunTest, CompressionOffUploadsTheDumpItselfWithItsSizes) {
  add_job(backup_description({"kx_b"}, kSendAfterAll));
  BackupJob job;
  job.handle_dump_task(start_request());
  EXPECT_EQ(names_in(store), (std::vector<std::string>{"kx_b.sql"}));
  EXPECT_NE(read_file(store + "kx_b.sql").find("beta row"), std::string::npos);
  const long long size = static_cast<long long>(fs::file_size(store + "kx_b.sql"));
  EXPECT_EQ(job.params.at("Size"), size);
  EXPECT_EQ(job.params.at("ArchiveSize"), size);
  Map row = backup_row(job);
  EXPECT_EQ(row.at("Size"), size);
  EXPECT_EQ(row.at("ArchiveSize"), size);
  expect_ended(job, 1);
}

// The processes of the SSH server that serve an upload into `folder`, once
// its temporary file there holds `bytes`: the session holding the file open
// (the server's SFTP runs inside it) and the privileged monitor above it,
// never the listening server. Empty until then.
std::vector<pid_t> sftp_session_uploading_into(const std::string& folder, std::uintmax_t bytes) {
  std::string partial;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    std::error_code error;
    if (name.starts_with(".") && name.ends_with(".part") && entry.file_size(error) >= bytes) partial = entry.path();
  }
  if (partial.empty()) return {};
  std::vector<pid_t> session;
  for (pid_t pid : all_pids()) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      if (link_of(pid, ("fd/" + fd.path().filename().string()).c_str()) != partial) continue;
      session.push_back(pid);
      const std::optional<ProcStat> stat = proc_stat(pid);
      if (stat && command_line(stat->ppid).find("[priv]") != std::string::npos) session.push_back(stat->ppid);
      break;
    }
  }
  return session;
}

// The SSH server's processes serving an upload are killed mid-transfer: the
// job goes on to its end, its log holds the upload's failure, and the partial
// file goes as soon as the server answers again.
TEST_F(BackupRunTest, SftpServerKilledMidUploadLeavesTheFailureRecord) {
  StandIns programs;
  programs.add("mysqldump", "exec head -c 268435456 /dev/zero");  // 256 MiB: an upload of seconds
  db.delete_job_destination(kJobId, 3);
  add_sftp_destination(4, "kx_killed");
  add_job(backup_description({"kx_a"}, kSendAfterAll));  // no compression: the dump itself travels
  ChildProcess job = run_subprocess([] {
    BackupJob job;
    job.handle_dump_task(start_request());
  });
  std::vector<pid_t> session;
  ASSERT_TRUE(wait_until([&] { return !(session = sftp_session_uploading_into(sftp_store, 1 << 20)).empty(); },
                         std::chrono::seconds(120)))
      << log_text();
  for (pid_t pid : session) ASSERT_EQ(::kill(pid, SIGKILL), 0) << pid;
  ASSERT_TRUE(job.join(120.0));
  EXPECT_EQ(job.exit_code(), 0) << log_text();  // ended by itself, not by a signal

  const std::vector<Map> backups = db.get_backups_by_job_id(kJobId);
  ASSERT_EQ(backups.size(), 1u);
  std::vector<std::string> failures;
  for (const Map& record : db.get_backup_logs(backups[0].at("Id"))) {
    if (record.at("ActionType") != "Job_RunError1") continue;
    for (const Map& param : db.get_backup_log_params(record.at("Id"))) failures.push_back(value_text(param.at("ParamValue")));
  }
  ASSERT_FALSE(failures.empty()) << log_text();
  EXPECT_FALSE(failures[0].empty());
  const auto actions = forwarded_actions();
  EXPECT_GE(std::count(actions.begin(), actions.end(), "Job_RunError1"), 1);
  const auto ends = cloud().requests_to("EndJob");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].json_body().at("IsSuccess"), false);
  EXPECT_EQ(backups[0].at("IsSuccess"), 0);
  EXPECT_TRUE(names_in(sftp_store).empty());
}

// Triggers of two source databases at two destinations, and one whose
// destination row is missing.
std::string trigger_settings(const std::string& agent, const std::string& destination, const std::string& source,
                             const std::string& target) {
  return "<TriggerSettings AgentId=\"" + agent + "\" JobCredentialsId=\"31\" WaitForComplete=\"false\"><DestitnationId>" +
         destination + "</DestitnationId><Databases><Database SourceDatabase=\"" + source +
         "\" DestinationDatabase=\"" + target + "\"/></Databases></TriggerSettings>";
}

class ObjectsAndTriggersTest : public BackupRunTest {
 protected:
  void SetUp() override {
    BackupRunTest::SetUp();
    second = temp_root() + "store2/";
    fs::remove_all(second);
    fs::create_directories(second);
    db.add_destination(4, "Ablage \xc3\xa9", 1, "<FolderSettings Path=\"" + second + "\"/>", "<AccessInfo/>");
    db.add_job_destination(kJobId, 4, "<DestinationConfiguration><KeepInfo KeepDays=\"7\"/></DestinationConfiguration>",
                           0);
    int id = 1;
    for (const auto& [agent, destination, source, target] :
         std::vector<std::array<std::string, 4>>{{"100", "3", "kx_a", "copy_a"}, {"200", "4", "kx_b", "copy_b"},
                                                 {"300", "99", "kx_a", "copy_c"}}) {
      db.add_trigger(Map{{"TriggerId", id++}, {"JobId", kJobId}, {"TriggerTypeId", 1},
                         {"TriggerSettings", trigger_settings(agent, destination, source, target)}});
    }
  }

  // The OutId of the file row of a database's object at a destination.
  Map out_id(const BackupJob& job, long long destination, const std::string& database) {
    for (const Map& row : db.get_backup_objects(job.params.at("BackupId"))) {
      if (row.at("DestinationId") == destination && row.at("ObjectName") == database)
        return db.get_backup_object_files(row.at("Id")).at(0).at("OutId");
    }
    ADD_FAILURE() << "no object of " << database << " at " << destination;
    return nullptr;
  }

  std::string expected_payload(const std::string& id, const std::string& target, const std::string& destination,
                               const std::string& folder, const std::string& name) {
    return "{\"BackupObjectId\": " + id + ", \"ObjectName\": \"" + target +
           "\", \"JobCredentialsId\": \"31\", \"ArchivesPassword\": \"\", \"DisconnectApplications\": true, "
           "\"DestinationInfo\": {\"DestinationType\": 1, \"DestinationVersion\": 2, \"DestinationSettings\": "
           "\"<FolderSettings Path=\\\"" + folder + "\\\"/>\", \"AccessInfo\": \"<AccessInfo/>\", \"DestinationId\": \"" +
           destination + "\", \"DestinationName\": \"" + name + "\"}}";
  }

  std::string second;
};

TEST_F(ObjectsAndTriggersTest, EachTriggerSendsItsOwnDatabasesObjectAndAMissingDestinationIsCounted) {
  add_job(backup_description({"kx_a", "kx_b"}, kSendAfterEach, compression("EInternal")));
  // An old backup of kx_a at the second destination goes; this run's stays.
  write_file(second + "kx_a202001011200.zip", "old");
  BackupJob job;
  job.handle_dump_task(start_request());

  EXPECT_EQ(names_in(second), (std::vector<std::string>{"kx_a.zip", "kx_b.zip"}));
  EXPECT_EQ(count("BackupObjectResult"), 4);
  EXPECT_EQ(count("BackupObject"), 4);
  EXPECT_EQ(count("BackupObjectFile"), 4);
  const auto reports = cloud().requests_to("TraceBackupObject");
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_NE(reports[0].json_body().at("BackupObjectKey"), reports[1].json_body().at("BackupObjectKey"));

  const auto sent = cloud().requests_to("SendMessage");
  ASSERT_EQ(sent.size(), 2u);
  const Map first = sent[0].json_body();
  EXPECT_EQ(first.at("ReceiverId"), "100");
  EXPECT_EQ(first.at("MessageType"), 2001);
  EXPECT_EQ(first.at("IsToServer"), false);
  EXPECT_EQ(first.at("IsResponseExpected"), true);
  EXPECT_EQ(first.at("Data"), expected_payload(value_text(out_id(job, 3, "kx_a")), "copy_a", "3", store, "Local 3"));
  const Map second_message = sent[1].json_body();
  EXPECT_EQ(second_message.at("ReceiverId"), "200");
  EXPECT_EQ(second_message.at("Data"),
            expected_payload(value_text(out_id(job, 4, "kx_b")), "copy_b", "4", second, "Ablage \\u00e9"));
  EXPECT_NE(out_id(job, 3, "kx_a"), out_id(job, 4, "kx_b"));
  EXPECT_NE(log_text().find("a restore trigger was skipped: there is no destination with the id 99"),
            std::string::npos);
  expect_ended(job, 3);
}

TEST_F(ObjectsAndTriggersTest, AFailedUploadFailsOnlyItsOwnObjectAndARefusedReportIsCounted) {
  execute("DELETE FROM JobTrigger");
  // The first destination's folder is a file: its upload fails.
  fs::remove_all(store);
  write_file(store.substr(0, store.size() - 1), "a file where the folder should be");
  add_job(backup_description({"kx_a"}, kSendAfterAll, compression("EInternal")));
  cloud().script("TraceBackupObject", Reply{});
  cloud().script("TraceBackupObject", Reply::failure("object refused"));
  BackupJob job;
  job.handle_dump_task(start_request());

  std::vector<std::pair<long long, long long>> objects;
  for (const Map& row : db.get_backup_objects(job.params.at("BackupId")))
    objects.emplace_back(row.at("DestinationId").get<long long>(), row.at("IsSuccess").get<long long>());
  EXPECT_EQ(objects, (std::vector<std::pair<long long, long long>>{{3, 0}, {4, 1}}));
  EXPECT_EQ(job.params.at("CountErrors"), 2);
  EXPECT_NE(log_text().find("sending a backup object failed"), std::string::npos);
  fs::remove(store.substr(0, store.size() - 1));
  expect_ended(job, 3);
}

TEST_F(ObjectsAndTriggersTest, ASilentJobsTriggersCarryTheIdsTheRecordUploadGave) {
  // Polling parameters no longer in force: the agent polls at its default
  // interval, and its jobs are silent.
  db.save_request_params("2000-01-01 00:00:00", 5000);
  execute("DELETE FROM JobTrigger WHERE TriggerId = 3");
  add_job(backup_description({"kx_a", "kx_b"}, kSendAfterEach, compression("EInternal")));
  BackupJob job;
  job.handle_dump_task(start_request());

  ASSERT_EQ(job.params.at("IsSilentMode"), true);
  EXPECT_FALSE(job.params.contains("OutId"));
  for (const char* live : {"TraceBackupObject", "TraceBackupObjectResult", "AppendLogRecords"})
    EXPECT_TRUE(cloud().requests_to(live).empty()) << live;
  // The record upload came first, then the triggers, then the end report.
  std::vector<std::string> order;
  for (const auto& request : cloud().requests()) {
    for (const char* endpoint : {"UploadJobBackupX", "SendMessage", "EndJob"})
      if (request.endpoint() == endpoint) order.push_back(endpoint);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"UploadJobBackupX", "SendMessage", "SendMessage", "EndJob"}));

  const auto sent = cloud().requests_to("SendMessage");
  ASSERT_EQ(sent.size(), 2u);
  const Map first_id = out_id(job, 3, "kx_a");
  const Map second_id = out_id(job, 4, "kx_b");
  ASSERT_TRUE(first_id.is_string()) << first_id;
  EXPECT_NE(first_id, second_id);
  // The id goes out as a number, as the live report's reply gives it.
  EXPECT_EQ(sent[0].json_body().at("Data"), expected_payload(value_text(first_id), "copy_a", "3", store, "Local 3"));
  EXPECT_EQ(sent[1].json_body().at("Data"),
            expected_payload(value_text(second_id), "copy_b", "4", second, "Ablage \\u00e9"));
  expect_ended(job, 1);
}

TEST_F(ObjectsAndTriggersTest, AFailedBeforeScriptFailsTheDatabasesObjectsAtEveryDestination) {
  execute("DELETE FROM JobTrigger");
  add_job(backup_description({"kx_a"}, kSendAfterEach,
                             compression("EInternal") +
                                 "<JobScripts><ScriptsBefore><E><K ScriptType=\"Shell\"><T><S>exit 4</S></T></K></E>"
                                 "</ScriptsBefore></JobScripts>"));
  BackupJob job;
  job.handle_dump_task(start_request());

  // The dump was made and stored all the same.
  EXPECT_EQ(names_in(store), std::vector<std::string>{"kx_a.zip"});
  EXPECT_EQ(names_in(second), std::vector<std::string>{"kx_a.zip"});
  EXPECT_EQ(job.params.at("CountErrors"), 1);
  for (const Map& row : db.get_backup_objects(job.params.at("BackupId"))) EXPECT_EQ(row.at("IsSuccess"), 0) << row;
  EXPECT_EQ(db.get_backup_objects(job.params.at("BackupId")).size(), 2u);
  const auto results = cloud().requests_to("TraceBackupObjectResult");
  const auto objects = cloud().requests_to("TraceBackupObject");
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(objects.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].json_body().at("IsSuccess"), false);
    EXPECT_EQ(results[i].json_body().at("Status"), 3);
    EXPECT_EQ(objects[i].json_body().at("IsSuccess"), false);
  }
  expect_ended(job, 3);
}

TEST_F(ObjectsAndTriggersTest, ASplitArchiveIsOneObjectThatListsEveryPartInOrder) {
  execute("DELETE FROM JobTrigger");
  add_job(backup_description({"kx_a"}, kSendAfterAll, compression("EInternal")));
  BackupJob job;
  job.set_job_settings(start_request());
  job.settings.compression.max_file_size = 1000;  // the dump is a few kilobytes
  job.trace_begin_job(start_request());
  job.run_dump_task();

  const long long dump_size = job.params.at("Size").get<long long>();
  std::vector<std::string> parts;
  for (long long i = 1; (i - 1) * 1000 < dump_size; ++i) {
    char number[24];
    std::snprintf(number, sizeof number, "%03lld", i);
    parts.push_back(std::string("kx_a.") + number + ".zip");
  }
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(job.params.at("CountErrors"), 0) << log_text();

  const auto reports = cloud().requests_to("TraceBackupObject");
  ASSERT_EQ(reports.size(), 2u);
  const std::vector<std::string> stores = {store, second};
  for (size_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(stores[d]);
    EXPECT_EQ(names_in(stores[d]), parts);
    long long stored = 0;
    for (const std::string& part : parts) stored += static_cast<long long>(fs::file_size(stores[d] + part));
    const Map body = reports[d].json_body();
    std::vector<std::string> listed;
    for (const Map& file : body.at("ObjectFileInfos")) {
      listed.push_back(file.at("FileName").get<std::string>());
      EXPECT_EQ(file.at("BackupObjectFileId"), 0);
      EXPECT_EQ(file.at("OutId"), "");
      EXPECT_EQ(file.at("Exist"), true);
    }
    EXPECT_EQ(listed, parts);
    EXPECT_EQ(body.at("Size"), dump_size);
    EXPECT_EQ(body.at("ArchiveSize"), stored);  // all parts together
  }
  // One object per destination, its file rows the parts in order, each with the service's id.
  const auto objects = db.get_backup_objects(job.params.at("BackupId"));
  ASSERT_EQ(objects.size(), 2u);
  for (const Map& object : objects) {
    std::vector<std::string> rows;
    for (const Map& file : db.get_backup_object_files(object.at("Id"))) {
      rows.push_back(file.at("FileName").get<std::string>());
      EXPECT_FALSE(file.at("OutId").is_null());
    }
    EXPECT_EQ(rows, parts);
  }
  job.end_job();
  expect_ended(job, 1);
}

TEST_F(BackupRunTest, RetentionAtAnS3Bucket) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  db.delete_job_destination(kJobId, 3);
  const std::string prefix = "retention-" + std::to_string(::getpid()) + "/";
  add_s3_destination(5, prefix, "<KeepInfo KeepMonths=\"0\" KeepDays=\"7\"/>");
  add_job(backup_description({"sales", "crm"}, kSendAfterAll));
  BackupJob job;
  job.set_job_settings(start_request());
  job.clock = [] { return std::time_t{1707319800}; };  // 2024-02-07 15:30
  DestinationParams settings = job.destinations.at(0).settings;
  DestinationDriver& bucket = *job.destinations.at(0).driver;
  store_at(bucket, {"sales202401311530.zip", "sales202401311531.zip", "sales202301011200.7z", "sales202301011200.zip",
                    "crm202301011200.zip", "crm202402011200diff.zip", "sales202401311530.csv", "sales.zip"});
  // A key further down the prefix is listed with its sub-path.
  settings["DestinationPath"] = prefix + "sub/";
  DestinationPtr below = Destination().get_destination_class(3)(settings);
  store_at(*below, {"sales202301011200.zip"});

  // sales202301011200.zip stands for the file this run uploaded.
  job.cleanup_overdue_backups_from_destination(bucket, job.destinations.at(0).settings, "sales",
                                               {"sales202301011200.zip"});
  EXPECT_EQ(listed(bucket),
            (std::vector<std::string>{"crm202301011200.zip", "crm202402011200diff.zip", "sales.zip",
                                      "sales202301011200.zip", "sales202401311530.csv", "sales202401311531.zip",
                                      "sub/sales202301011200.zip"}));
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(BackupRunTest, OneJobStoresItsDatabaseAndFolderAtFourKindsOfDestination) {
  const std::string keep = "<KeepInfo KeepDays=\"7\"/>";
  db.add_job_destination(kJobId, 3, "<DestinationConfiguration>" + keep + "</DestinationConfiguration>", 0);
  add_sftp_destination(4, "kx_e2e", keep);
  const std::string prefix = "e2e-" + std::to_string(::getpid()) + "/";
  add_s3_destination(5, prefix, keep);
  add_azure_destination(6, "kx-e2e", prefix, keep);
  db.add_trigger(Map{{"TriggerId", 1}, {"JobId", kJobId}, {"TriggerTypeId", 1},
                     {"TriggerSettings", trigger_settings("500", "5", "kx_a", "copy_a")}});
  const std::string site = temp_root() + "site/";
  fs::remove_all(site);
  fs::create_directories(site);
  write_file(site + "index.html", "<html/>");
  // Stamped names, so that the retention clean-up finds this database's backups.
  add_job(backup_description({"kx_a"}, " LocalStorageMethod=\"1\"",
                             compression("EInternal") + "<FolderBackupInfo><Folders><Folder Path=\"" + site +
                                 "\" Name=\"site\"/></Folders></FolderBackupInfo>"));
  BackupJob job;
  job.set_job_settings(start_request());
  ASSERT_EQ(job.destinations.size(), 4u);
  // Stored earlier: an overdue backup of the database, and one of another database.
  for (DestinationSlot& destination : job.destinations)
    store_at(*destination.driver, {"kx_a202001011200.zip", "kx_b202001011200.zip"});
  job.trace_begin_job(start_request());
  job.run_then_end([&] { job.run_dump_task(); });

  const std::string backup = job.params.at("Backups").at(0).at("BackupName").get<std::string>() + ".zip";
  const std::string fetched = temp_root() + "fetched/";
  for (size_t i = 0; i < 4; ++i) {
    DestinationDriver& destination = *job.destinations[i].driver;
    SCOPED_TRACE(job.destinations.at(i).settings.at("DestinationType").dump());
    EXPECT_EQ(listed(destination), (std::vector<std::string>{backup, "kx_b202001011200.zip", "site.zip"}));
    fs::remove_all(fetched);
    fs::create_directories(fetched);
    destination.download_file(backup, fetched);
    destination.download_file("site.zip", fetched);
    EXPECT_NE(unzipped(fetched + backup).find("alpha row"), std::string::npos);
    EXPECT_EQ(unzipped(fetched + "site.zip"), "<html/>");
  }

  // A database object and a folder object per destination, each reported with its own id.
  std::set<std::tuple<long long, std::string, long long>> reported;
  for (const auto& request : cloud().requests_to("TraceBackupObject")) {
    const Map body = request.json_body();
    EXPECT_EQ(body.at("IsSuccess"), true);
    reported.emplace(body.at("DestinationId").get<long long>(), body.at("ObjectName").get<std::string>(),
                     body.at("ObjectType").get<long long>());
  }
  std::set<std::tuple<long long, std::string, long long>> expected;
  for (long long id : {3, 4, 5, 6}) {
    expected.emplace(id, "kx_a", 1);
    expected.emplace(id, "site", 4);
  }
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(cloud().requests_to("TraceBackupObjectResult").size(), 8u);
  Map s3_object_id;
  for (const Map& row : db.get_backup_objects(job.params.at("BackupId"))) {
    EXPECT_EQ(row.at("IsSuccess"), 1);
    const Map out = db.get_backup_object_files(row.at("Id")).at(0).at("OutId");
    EXPECT_FALSE(out.is_null());
    if (row.at("DestinationId") == 5 && row.at("ObjectName") == "kx_a") s3_object_id = out;
  }
  const auto sent = cloud().requests_to("SendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body().at("ReceiverId"), "500");
  const Map payload = parse_json(sent[0].json_body().at("Data").get<std::string>(), "the trigger");
  EXPECT_EQ(payload.at("BackupObjectId"), whole_number(s3_object_id));
  EXPECT_EQ(payload.at("DestinationInfo").at("DestinationType"), 3);
  EXPECT_EQ(payload.at("DestinationInfo").at("DestinationId"), "5");
  const auto actions = forwarded_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "Cln_CleanupJob1"), 4);
  EXPECT_TRUE(names_in(path_to_backup()).empty());
  expect_ended(job, 1);
}

}  // namespace
}  // namespace korvex::test
