// Loading a stored job into its job-parameter map: the request and the stored
// rows, the job description and trigger fixtures, the backup record and the
// backup file names, the destinations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "definitions/definitions.h"
#include "job/job_fixture.h"

namespace korvex::test {
namespace {

std::string fixture(const std::string& name) { return read_file(std::string(KORVEX_JOB_FIXTURES) + "/" + name); }

std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kGeneralKeys = {"Severity", "IsConsoleMode", "IsSilentMode",     "JobId",     "JobName",
                                               "CountErrors", "MessageId", "JobCredentialsId", "BackupType"};
const std::vector<std::string> kAgentKeys = {"UserFullName", "ClientName", "ClientVersion", "AgentKey"};

class JobLoadTest : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    add_connection("mysql", "db.example", 3306, "backup", "db-secret");
  }

  // Loads the job; the load's error text, or nullopt.
  std::optional<std::string> load(Job& job, const JobStartRequest& request = start_request()) {
    return error_of([&] { job.set_job_settings(request); });
  }
};

// ---- Request, job, agent and connection --------------------------------------

TEST_F(JobLoadTest, LoadWritesGeneralAgentConnectionAndBackupKeys) {
  add_job(description(""));
  Job job;
  job.params = Map{{"BackupType", "DIFFERENTIAL"}, {"Severity", 4}, {"CountErrors", 9}};
  ASSERT_EQ(load(job, start_request("7", 1234)), std::nullopt);
  const Map& p = job.params;
  EXPECT_EQ(p.at("JobId"), 7);
  EXPECT_TRUE(p.at("JobId").is_number_integer());
  EXPECT_EQ(p.at("Severity"), 2);
  EXPECT_EQ(p.at("CountErrors"), 0);
  EXPECT_EQ(p.at("BackupType"), "FULL");
  EXPECT_EQ(p.at("MessageId"), 1234);
  EXPECT_EQ(p.at("JobName"), "Nightly");
  EXPECT_EQ(p.at("JobCredentialsId"), kCredentialsId);
  EXPECT_EQ(p.at("IsConsoleMode"), false);
  EXPECT_EQ(p.at("UserFullName"), "Ann Admin");
  EXPECT_EQ(p.at("ClientName"), "db-host");
  EXPECT_EQ(p.at("ClientVersion"), "2.10.3");
  EXPECT_EQ(p.at("AgentKey"), "agent-key-1");
  EXPECT_FALSE(p.contains("AccountName"));
  EXPECT_EQ(p.at("ServerType"), "mysql");
  EXPECT_EQ(p.at("Host"), "db.example");
  EXPECT_EQ(p.at("Port"), 3306);
  // Passwords stay in their stored form; only the engine decrypts them.
  const Map stored = db.get_connection_by_job_cred_id(kCredentialsId)->at("Password");
  EXPECT_EQ(p.at("Password"), stored);
  EXPECT_EQ(decrypt_password(p.at("Password")), "db-secret");
  EXPECT_TRUE(p.at("SshPassword").is_null());
  for (const char* key : {"ConnectionType", "User", "UseSsh", "SshHost", "SshPort", "SshUser"}) {
    EXPECT_TRUE(p.contains(key)) << key;
  }
  EXPECT_TRUE(job.destinations.empty());
  EXPECT_EQ(p.at("JobTriggers"), Map::array());
  EXPECT_EQ(p.at("Backups"), Map::array());
  EXPECT_EQ(p.at("PathToBackup"), working_dir() + "backups/");
  EXPECT_TRUE(std::regex_match(p.at("BackupKey").get<std::string>(), std::regex("[0-9a-f]{32}")));
  auto row = db.get_backup_by_id(p.at("BackupId"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->at("JobId"), 7);
  EXPECT_EQ(row->at("BackupType"), "FULL");
  EXPECT_EQ(row->at("MessageId"), 1234);
  EXPECT_EQ(row->at("BackupKey"), p.at("BackupKey"));
  EXPECT_TRUE(row->at("EndTime").is_null());
  // The load only reads the description: the backup folder is not made.
  EXPECT_FALSE(std::filesystem::exists(working_dir() + "backups/"));
}

TEST_F(JobLoadTest, SilentExactlyWhileTheIntervalInForceIs45Seconds) {
  add_job(description(""));
  const std::time_t now = std::time(nullptr);
  auto local = [](std::time_t t) {
    char text[32];
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(text);
  };
  struct Case {
    const char* name;
    std::optional<std::pair<std::time_t, int>> stored;  // expiry, interval in ms
    bool silent;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, true},
      {"30 s ahead of its expiry", std::make_pair(now + 3600, 30000), false},
      {"30 s after its expiry", std::make_pair(now - 3600, 30000), true},
      {"45.5 s truncates to 45", std::make_pair(now + 3600, 45500), true},
      {"60 s ahead of its expiry", std::make_pair(now + 3600, 60000), false},
  };
  for (const Case& c : cases) {
    db.remove_request_params();
    if (c.stored) db.save_request_params(local(c.stored->first), c.stored->second);
    Job job;
    ASSERT_EQ(load(job), std::nullopt) << c.name;
    EXPECT_EQ(job.params.at("IsSilentMode"), c.silent) << c.name;
  }
}

TEST_F(JobLoadTest, FailedStepWritesNothingOfItsOwnAndOpensNoBackup) {
  struct Case {
    const char* name;
    std::function<void(JobLoadTest&, JobStartRequest&)> arrange;
    std::string error;
    std::vector<std::string> keys;  // what the map holds afterwards
  };
  const std::vector<Case> cases = {
      {"no JobId", [](JobLoadTest&, JobStartRequest& r) { r.params.erase("JobId"); }, "missing key: JobId", {}},
      {"no IsConsoleMode", [](JobLoadTest&, JobStartRequest& r) { r.params.erase("IsConsoleMode"); },
       "missing key: IsConsoleMode", {}},
      {"no MessageId", [](JobLoadTest&, JobStartRequest& r) { r.params.erase("MessageId"); },
       "missing key: MessageId", {}},
      {"no JobBackupType", [](JobLoadTest&, JobStartRequest& r) { r.params.erase("JobBackupType"); },
       "missing key: JobBackupType", {}},
      {"JobId that is no whole number", [](JobLoadTest&, JobStartRequest& r) { r.params["JobId"] = "7x"; },
       "invalid literal for a whole number: '7x'", {}},
      {"JobId with a fraction", [](JobLoadTest&, JobStartRequest& r) { r.params["JobId"] = 7.5; },
       "not a whole number: 7.5", {}},
      {"no stored job", [](JobLoadTest&, JobStartRequest& r) { r.params["JobId"] = 8; },
       "There is no a job with such JobId - 8", {}},
      {"unregistered computer",
       [](JobLoadTest& t, JobStartRequest&) { t.execute("DELETE FROM Agent"); },
       "There is no an agent: the computer is not registered", kGeneralKeys},
      {"no connection for the credentials id",
       [](JobLoadTest& t, JobStartRequest&) { t.add_job(description(""), 99); },
       "There is no a connection with such JobCredentialsId - 99", [] {
         auto keys = kGeneralKeys;
         keys.insert(keys.end(), kAgentKeys.begin(), kAgentKeys.end());
         return keys;
       }()},
      {"job without credentials", [](JobLoadTest& t, JobStartRequest&) { t.add_job(description(""), nullptr); },
       "There is no a connection with such JobCredentialsId - None", [] {
         auto keys = kGeneralKeys;
         keys.insert(keys.end(), kAgentKeys.begin(), kAgentKeys.end());
         return keys;
       }()},
  };
  for (const Case& c : cases) {
    SetUp();
    add_job(description(""));
    JobStartRequest request = start_request();
    c.arrange(*this, request);
    Job job;
    EXPECT_EQ(load(job, request), c.error) << c.name;
    EXPECT_EQ(keys_of(job.params), c.keys) << c.name;
    EXPECT_EQ(count("Backup"), 0) << c.name;
  }
}

// ---- Job description fixtures ---------------------------------------------------

TEST_F(JobLoadTest, JobDescriptionFixtures) {
  struct Case {
    const char* file;
    const char* expected;  // keys the map must hold with these values
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"every_section.xml", R"({
        "BackupOneAndSend": true, "FileNameFormat": "Date",
        "Databases": ["shop", "crm"], "ED": ["tmp"],
        "FolderBackupsIncludeMasks": ["*.log", null, "*.txt"], "FolderBackupsExcludeMasks": ["*.tmp"],
        "FolderBackups": [{"path": "/srv/www", "name": "www"}, {"path": "/etc", "name": "etc"}],
        "IsCompressionEnabled": true, "CompressionLevel": "Highest", "CompressionMethod": "Deflate",
        "CompressionPriority": "Idle", "CompressionEngine": "E7Zip", "CompressionMaxFileSize": 12000000,
        "CompressionCommandLineOptions": "-mmt2", "IsEncryptionEnabled": true,
        "CompressionPassword": "arch-secret", "EncryptionMethod": "AES256",
        "EmailInfoEnabled": true, "SuccessMailAddressTo": "ops@example.org",
        "JobScriptsBeforeBackup": "DELETE FROM cache;OPTIMIZE TABLE orders",
        "JobCommandsBeforeBackup": "touch /tmp/a",
        "JobScriptsAfterBackup": "ANALYZE TABLE orders",
        "JobCommandsAfterBackup": "echo done; date;sync",
        "JobCommandsBeforeBackupList": ["touch /tmp/a"],
        "JobCommandsAfterBackupList": ["echo done; date", "sync"]})",
       {"AllNonSystemDatabases"}},
      {"root_only.xml", R"({
        "BackupOneAndSend": false, "FileNameFormat": "DateAndTime",
        "IsCompressionEnabled": false, "CompressionLevel": "Normal", "CompressionMethod": null,
        "CompressionPriority": "Normal", "CompressionEngine": "EInternal", "CompressionMaxFileSize": 5000000000,
        "CompressionCommandLineOptions": "", "IsEncryptionEnabled": false, "CompressionPassword": "",
        "EncryptionMethod": "", "EmailInfoEnabled": false, "SuccessMailAddressTo": "",
        "JobScriptsBeforeBackup": null, "JobScriptsAfterBackup": null,
        "JobCommandsBeforeBackup": null, "JobCommandsAfterBackup": null,
        "JobCommandsBeforeBackupList": [], "JobCommandsAfterBackupList": [], "Backups": []})",
       {"Databases", "ED", "AllNonSystemDatabases", "FolderBackups", "FolderBackupsIncludeMasks"}},
      {"scripts_empty_section.xml", R"({"JobScriptsBeforeBackup": null, "JobScriptsAfterBackup": null,
        "JobCommandsBeforeBackup": null, "JobCommandsAfterBackup": null})", {}},
      // The declared encoding is not looked at: the text is already Unicode.
      {"declared_utf16.xml", "{\"Databases\": [\"caf\u00e9\", \"\u0431\u0430\u0437\u0430\"]}", {}},
      {"declared_windows1251.xml", "{\"Databases\": [\"\u0431\u0430\u0437\u0430\"]}", {}},
      {"all_non_system_leading_blank.xml", R"({"AllNonSystemDatabases": false, "Databases": ["shop"]})", {}},
      // Every entry counts, in document order; a lower-case "sql" is a command.
      {"scripts_several_entries.xml", R"({
        "JobScriptsBeforeBackup": "UPDATE a SET x=1;UPDATE b SET y=2",
        "JobCommandsBeforeBackup": "mkdir -p /tmp/x;echo \"a;b\";sync",
        "JobCommandsBeforeBackupList": ["mkdir -p /tmp/x", "echo \"a;b\"", "sync"],
        "JobScriptsAfterBackup": null, "JobCommandsAfterBackup": null})", {}},
      {"compression_twice.xml", R"({"IsCompressionEnabled": false, "CompressionLevel": "Normal",
        "CompressionMethod": null, "CompressionMaxFileSize": 5000000000, "IsEncryptionEnabled": false,
        "CompressionPassword": "", "EncryptionMethod": ""})", {}},
      {"email_without_enabled.xml", R"({"EmailInfoEnabled": false, "SuccessMailAddressTo": "b@example.org"})", {}},
  };
  for (const Case& c : cases) {
    SetUp();
    add_job(fixture(std::string("descriptions/") + c.file));
    Job job;
    job.clock = [] { return std::time_t(1709647650); };
    ASSERT_EQ(load(job), std::nullopt) << c.file;
    const Map expected = Map::parse(c.expected);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      ASSERT_TRUE(job.params.contains(it.key())) << c.file << " " << it.key();
      EXPECT_EQ(job.params.at(it.key()), it.value()) << c.file << " " << it.key();
    }
    for (const std::string& key : c.absent) EXPECT_FALSE(job.params.contains(key)) << c.file << " " << key;
    // Neither the archive password nor the connection's reaches the log.
    EXPECT_EQ(log_text().find("arch-secret"), std::string::npos) << c.file;
    EXPECT_EQ(log_text().find("db-secret"), std::string::npos) << c.file;
  }
}

TEST_F(JobLoadTest, JobDescriptionFaultsFailTheLoadWithTheirText) {
  struct Case {
    const char* file;
    const char* error;  // the whole text, or its start when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"missing_password.xml", "'Password'"},
      {"missing_address.xml", "'AddressTo'"},
      {"folder_without_name.xml", "'Name'"},
      {"script_without_type.xml", "'ScriptType'"},
      {"script_without_texts.xml", "a script entry holds no script texts"},
      {"script_entry_empty.xml", "a script entry has no script type element"},
      {"max_file_size_not_whole.xml", "invalid literal for a whole number: '12MB'"},
      {"malformed.xml", "job description is not well-formed XML: ..."},
      {"doctype.xml", "job description refused: document type declarations are not accepted"},
      {"all_non_system_capitals.xml", "There is no db class for a server type oracle to run a job"},
  };
  for (const Case& c : cases) {
    SetUp();
    db.delete_connections();
    add_connection("oracle", "db.example", 1521, "backup", "db-secret");
    add_job(fixture(std::string("descriptions/") + c.file));
    Job job;
    std::optional<std::string> failure = load(job);
    ASSERT_TRUE(failure.has_value()) << c.file;
    EXPECT_TRUE(fits(*failure, c.error)) << c.file << ": " << *failure;
    EXPECT_EQ(count("Backup"), 0) << c.file;
    EXPECT_FALSE(job.params.contains("BackupId")) << c.file;
  }
}

// One reader serves the run (the load's rules) and the restore (the database
// names and archive password it reads). The password: the run requires the
// attribute whether or not the job encrypts; the restore takes it only from an
// encrypting last compression section and needs it nowhere else.
TEST_F(JobLoadTest, OneReaderForTheRunAndTheRestore) {
  const std::string shop = "<DatabaseBackupInfo><Databases><Database>shop</Database></Databases></DatabaseBackupInfo>";
  auto compression = [](const std::string& attributes) {
    return "<CompressionInfo IsCompressionEnabled=\"true\" EncryptionMethod=\"AES256\"" + attributes + "/>";
  };
  struct Case {
    const char* name;
    std::string job;
    std::optional<std::string> job_type;
    const char* loaded;  // keys the load writes, as JSON; or the load's failure
    std::vector<std::string> restored_databases;
    std::string restore_password;
  };
  const std::vector<Case> cases = {
      {"backup, encrypting", "<Job JobType=\"Backup\">" + shop + compression(" IsEncryptionEnabled=\"true\" Password=\"pw\"") + "</Job>",
       "Backup", R"({"Databases": ["shop"], "IsEncryptionEnabled": true, "CompressionPassword": "pw"})", {"shop"}, "pw"},
      {"maintenance, not encrypting", "<Job JobType=\"Maintenance\">" + compression(" Password=\"pw\"") + "</Job>",
       "Maintenance", R"({"IsEncryptionEnabled": false, "CompressionPassword": "pw"})", {}, ""},
      {"encrypting without a password", "<Job JobType=\"Backup\">" + shop + compression(" IsEncryptionEnabled=\"True\"") + "</Job>",
       "Backup", "'Password'", {"shop"}, ""},
      {"not encrypting, without a password", "<Job JobType=\"Backup\">" + shop + compression("") + "</Job>",
       "Backup", "'Password'", {"shop"}, ""},
      {"no compression section", "<Job JobType=\"Backup\">" + shop + "</Job>", "Backup",
       R"({"IsEncryptionEnabled": false, "CompressionPassword": ""})", {"shop"}, ""},
      {"the last section encrypts", "<Job JobType=\"Backup\">" + compression(" Password=\"first\"") + shop +
       compression(" IsEncryptionEnabled=\"true\" Password=\"last\"") + "</Job>",
       "Backup", R"({"IsEncryptionEnabled": true, "CompressionPassword": "last"})", {"shop"}, "last"},
      {"the last section does not encrypt", "<Job JobType=\"Backup\">" +
       compression(" IsEncryptionEnabled=\"true\" Password=\"first\"") + compression(" Password=\"last\"") + "</Job>",
       "Backup", R"({"IsEncryptionEnabled": false, "CompressionPassword": "last"})", {}, ""},
      // The run takes the last list; the restore every list in order.
      {"several lists", "<Job JobType=\"Backup\"><DatabaseBackupInfo><Databases><Database>a</Database></Databases>"
       "<Databases><Database>b</Database></Databases></DatabaseBackupInfo>" + shop + "</Job>",
       "Backup", R"({"Databases": ["shop"]})", {"a", "b", "shop"}, ""},
      // A fault in a section the restore does not read fails only the run.
      {"folder without a name", "<Job JobType=\"Backup\">" + shop +
       "<FolderBackupInfo><Folders><F Path=\"/srv\"/></Folders></FolderBackupInfo></Job>",
       "Backup", "'Name'", {"shop"}, ""},
      {"every non-system database", "<Job JobType=\"Backup\"><DatabaseBackupInfo><AllNonSystemDatabases>true"
       "</AllNonSystemDatabases><Databases><Database>shop</Database></Databases></DatabaseBackupInfo></Job>",
       "Backup", R"({"AllNonSystemDatabases": true, "Databases": ["shop"], "Backups": []})", {"shop"}, ""},
      {"job type in lower case", "<Job JobType=\"backup\"/>", "backup", R"({"BackupOneAndSend": false})", {}, ""},
      {"no job type", "<Job/>", std::nullopt, R"({"BackupOneAndSend": false})", {}, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    add_job(c.job);
    EXPECT_EQ(read_job_description(c.job).job_type, c.job_type) << c.name;
    EXPECT_EQ(get_databases(c.job), c.restored_databases) << c.name;
    EXPECT_EQ(get_archive_password(c.job), c.restore_password) << c.name;
    Job job;
    const std::optional<std::string> failure = load(job);
    if (!std::string_view(c.loaded).starts_with("{")) {
      EXPECT_EQ(failure, c.loaded) << c.name;
      EXPECT_EQ(count("Backup"), 0) << c.name;
      continue;
    }
    ASSERT_EQ(failure, std::nullopt) << c.name;
    const Map expected = Map::parse(c.loaded);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      ASSERT_TRUE(job.params.contains(it.key())) << c.name << " " << it.key();
      EXPECT_EQ(job.params.at(it.key()), it.value()) << c.name << " " << it.key();
    }
    // The connection (db.example) was never asked for its databases.
    EXPECT_EQ(log_text().find("non system databases"), std::string::npos) << c.name;
  }
}

// What a run reads: the typed settings of every job type and description
// shape, each with the values the map form shows.
TEST_F(JobLoadTest, TypedSettingsOfEveryDescriptionShape) {
  using Masks = std::optional<std::vector<std::optional<std::string>>>;
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string job;
    std::function<void(const JobSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"every section (backup)", fixture("descriptions/every_section.xml"),
       [](const JobSettings& s) {
         EXPECT_TRUE(s.backup_one_and_send);
         EXPECT_EQ(s.file_name_format, "Date");
         EXPECT_EQ(s.databases.all_non_system, std::nullopt);
         EXPECT_EQ(s.databases.names, Names({"shop", "crm"}));
         EXPECT_EQ(s.databases.excluded, Names({"tmp"}));
         EXPECT_EQ(s.folders.include_masks, Masks({"*.log", std::nullopt, "*.txt"}));
         EXPECT_EQ(FolderSettings::compared(s.folders.include_masks),
                   (std::vector<std::string>{"*.log", "None", "*.txt"}));
         EXPECT_EQ(s.folders.exclude_masks, Masks({"*.tmp"}));
         ASSERT_TRUE(s.folders.folders.has_value());
         ASSERT_EQ(s.folders.folders->size(), 2u);
         EXPECT_EQ(s.folders.folders->at(1).path, "/etc");
         EXPECT_EQ(s.folders.folders->at(1).name, "etc");
         const CompressionSettings& c = s.compression;
         EXPECT_TRUE(c.enabled && c.encryption_enabled);
         EXPECT_EQ(std::vector<std::string>({c.level, c.method.value_or("-"), c.priority, c.engine,
                                             c.command_line_options, c.password, c.encryption_method}),
                   std::vector<std::string>({"Highest", "Deflate", "Idle", "E7Zip", "-mmt2", "arch-secret", "AES256"}));
         EXPECT_EQ(c.max_file_size, 12000000);
         EXPECT_TRUE(s.email.enabled);
         EXPECT_EQ(s.email.success_mail_address_to, "ops@example.org");
         EXPECT_EQ(s.scripts.sql_before, (std::vector<std::string>{"DELETE FROM cache", "OPTIMIZE TABLE orders"}));
         EXPECT_EQ(s.scripts.commands_before, std::vector<std::string>{"touch /tmp/a"});
         EXPECT_EQ(s.scripts.sql_after, std::vector<std::string>{"ANALYZE TABLE orders"});
         EXPECT_EQ(s.scripts.commands_after, (std::vector<std::string>{"echo done; date", "sync"}));
       }},
      {"root only (maintenance): the defaults", fixture("descriptions/root_only.xml"),
       [](const JobSettings& s) {
         EXPECT_FALSE(s.backup_one_and_send);
         EXPECT_EQ(s.file_name_format, "DateAndTime");
         EXPECT_FALSE(s.databases.names || s.databases.excluded || s.databases.all_non_system);
         EXPECT_FALSE(s.folders.folders || s.folders.include_masks || s.folders.exclude_masks);
         const CompressionSettings& c = s.compression;
         EXPECT_FALSE(c.enabled || c.encryption_enabled || c.method);
         EXPECT_EQ(std::vector<std::string>({c.level, c.priority, c.engine, c.command_line_options, c.password,
                                             c.encryption_method}),
                   std::vector<std::string>({"Normal", "Normal", "EInternal", "", "", ""}));
         EXPECT_EQ(c.max_file_size, 5000000000LL);
         EXPECT_FALSE(s.email.enabled);
         EXPECT_EQ(s.email.success_mail_address_to, "");
         EXPECT_TRUE(s.scripts.sql_before.empty() && s.scripts.sql_after.empty() &&
                     s.scripts.commands_before.empty() && s.scripts.commands_after.empty());
       }},
      {"every non-system database, no type", "<Job><DatabaseBackupInfo><AllNonSystemDatabases>True"
       "</AllNonSystemDatabases><ExcludeDatabases><Database>a</Database></ExcludeDatabases></DatabaseBackupInfo></Job>",
       [](const JobSettings& s) {
         EXPECT_EQ(s.databases.all_non_system, true);
         EXPECT_EQ(s.databases.names, std::nullopt);
         EXPECT_EQ(s.databases.excluded, Names({"a"}));
       }},
      // A later section replaces what an earlier one said; compression and
      // scripts as a whole.
      {"sections twice", "<Job JobType=\"Backup\"><CompressionInfo IsCompressionEnabled=\"true\" Engine=\"E7Zip\""
       " Password=\"one\" EncryptionMethod=\"x\"/><JobScripts><ScriptsBefore><E><K ScriptType=\"Sql\"><T><S>first</S>"
       "</T></K></E></ScriptsBefore></JobScripts><DatabaseBackupInfo><Databases><Database>a</Database></Databases>"
       "</DatabaseBackupInfo><DatabaseBackupInfo><Databases><Database>b</Database></Databases></DatabaseBackupInfo>"
       "<CompressionInfo IsCompressionEnabled=\"false\" Password=\"two\" EncryptionMethod=\"y\"/><JobScripts>"
       "<ScriptsAfter><E><K ScriptType=\"Shell\"><T><S>second</S></T></K></E></ScriptsAfter></JobScripts></Job>",
       [](const JobSettings& s) {
         EXPECT_EQ(s.databases.names, Names({"b"}));
         EXPECT_FALSE(s.compression.enabled);
         EXPECT_EQ(s.compression.engine, "EInternal");
         EXPECT_EQ(s.compression.password, "two");
         EXPECT_TRUE(s.scripts.sql_before.empty());
         EXPECT_EQ(s.scripts.commands_after, std::vector<std::string>{"second"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add_job(c.job);
    db.add_trigger(Map{{"TriggerId", 4}, {"JobId", kJobId}, {"TriggerTypeId", 2},
                       {"TriggerSettings", fixture("triggers/full.xml")}});
    db.add_trigger(Map{{"TriggerId", 5}, {"JobId", kJobId}, {"TriggerTypeId", 1},
                       {"TriggerSettings", fixture("triggers/misspelled_only.xml")}});
    Job job;
    ASSERT_EQ(load(job, start_request(7, 55)), std::nullopt);
    const JobSettings& s = job.settings;
    c.check(s);

    EXPECT_EQ(s.job_id, 7);
    EXPECT_EQ(s.job_name, "Nightly");
    EXPECT_EQ(s.message_id, 55);
    EXPECT_EQ(s.backup_type, "FULL");
    EXPECT_EQ(s.agent_key, "agent-key-1");
    EXPECT_EQ(s.client_version, "2.10.3");
    EXPECT_EQ(s.connection.server_type, "mysql");
    EXPECT_EQ(s.connection.host.get(), "db.example");
    EXPECT_EQ(s.connection.port.get(), "3306");
    EXPECT_EQ(decrypt_password(Map(*s.connection.password.get())), "db-secret");
    EXPECT_FALSE(s.connection.use_ssh.get());
    EXPECT_EQ(s.connection.backup_type.get(), "FULL");

    ASSERT_EQ(s.triggers.size(), 2u);
    const JobTrigger& full = s.triggers[0];
    EXPECT_EQ(full.destination_id, "5");
    ASSERT_TRUE(full.databases.has_value());
    EXPECT_EQ(full.databases->source, "crm");
    EXPECT_EQ(full.databases->destination, "crm_copy");
    EXPECT_EQ(full.backup_types, (std::vector<std::string>{"1", "2", "3", "1"}));
    EXPECT_EQ(full.agent_id, "12");
    EXPECT_EQ(s.triggers[1].destination_id, std::nullopt);
    EXPECT_FALSE(s.triggers[1].databases.has_value());
    // The map form shows the same values.
    Map triggers = Map::array();
    for (const JobTrigger& trigger : s.triggers) triggers.push_back(trigger.map_form());
    EXPECT_EQ(job.params.at("JobTriggers"), triggers);
  }
}

// A job the starter read is loaded from what it was handed, not read again.
TEST_F(JobLoadTest, LoadTakesTheStoredJobItIsHanded) {
  add_job(description("<DatabaseBackupInfo><Databases><Database>stored</Database></Databases></DatabaseBackupInfo>"));
  const std::string handed_info =
      description("<DatabaseBackupInfo><Databases><Database>handed</Database></Databases></DatabaseBackupInfo>");
  Job job;
  job.stored_job = StoredJob{Map{{"JobId", kJobId}, {"JobName", "Handed"}, {"JobInfo", handed_info},
                                 {"JobCredentialsId", kCredentialsId}},
                             read_job_description(handed_info)};
  ASSERT_EQ(load(job), std::nullopt);
  EXPECT_EQ(job.params.at("JobName"), "Handed");
  EXPECT_EQ(job.params.at("Databases"), Map::array({"handed"}));
}

// ---- Triggers ----------------------------------------------------------------------

TEST_F(JobLoadTest, TriggerFixtures) {
  add_job(description(""));
  db.add_trigger(Map{{"TriggerId", 4}, {"JobId", kJobId}, {"TriggerTypeId", 2},
                     {"TriggerSettings", fixture("triggers/full.xml")}});
  db.add_trigger(Map{{"TriggerId", 5}, {"JobId", kJobId}, {"TriggerTypeId", 1},
                     {"TriggerSettings", fixture("triggers/misspelled_only.xml")}});
  db.add_trigger(Map{{"TriggerId", 6}, {"JobId", kJobId}, {"TriggerTypeId", 1},
                     {"TriggerSettings", fixture("triggers/empty_destination.xml")}});
  Job job;
  ASSERT_EQ(load(job), std::nullopt);
  EXPECT_EQ(job.params.at("JobTriggers"), Map::parse(R"([
    {"DestinationId": "5", "Databases": {"SourceDb": "crm", "DestinationDb": "crm_copy"},
     "BackupTypes": [{"BackupType": "1"}, {"BackupType": "2"}, {"BackupType": "3"}, {"BackupType": "1"}],
     "TriggerId": 4, "JobId": 7, "TriggerTypeId": 2,
     "AgentId": "12", "JobCredentialsId": "31", "WaitForComplete": "true"},
    {"DestinationId": null, "Databases": [], "BackupTypes": [],
     "TriggerId": 5, "JobId": 7, "TriggerTypeId": 1,
     "AgentId": "a-7", "JobCredentialsId": "", "WaitForComplete": "False"},
    {"DestinationId": null, "Databases": [], "BackupTypes": [],
     "TriggerId": 6, "JobId": 7, "TriggerTypeId": 1,
     "AgentId": "1", "JobCredentialsId": "2", "WaitForComplete": "0"}])"));
}

TEST_F(JobLoadTest, FaultyTriggerFailsTheLoad) {
  struct Case {
    const char* file;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"missing_wait.xml", "trigger: the element T has no attribute WaitForComplete"},
      {"database_without_source.xml", "trigger: the element Database has no attribute SourceDatabase"},
      {"malformed.xml", "trigger is not well-formed XML: ..."},
  };
  for (const Case& c : cases) {
    SetUp();
    add_job(description(""));
    db.add_trigger(Map{{"TriggerId", 1}, {"JobId", kJobId}, {"TriggerTypeId", 1},
                       {"TriggerSettings", fixture("triggers/full.xml")}});
    db.add_trigger(Map{{"TriggerId", 2}, {"JobId", kJobId}, {"TriggerTypeId", 1},
                       {"TriggerSettings", fixture(std::string("triggers/") + c.file)}});
    Job job;
    std::optional<std::string> failure = load(job);
    ASSERT_TRUE(failure.has_value()) << c.file;
    EXPECT_TRUE(fits(*failure, c.error)) << c.file << ": " << *failure;
    EXPECT_EQ(job.params.at("JobTriggers").size(), 1u) << c.file;  // the sound one before it stays
    EXPECT_EQ(count("Backup"), 0) << c.file;
  }
}

// ---- Backup file names and the backup record -----------------------------------

TEST_F(JobLoadTest, BackupFileNamesUnderAFixedClock) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  Job job;
  job.clock = [] { return std::time_t(1709647650); };  // Tuesday 5 March 2024, 14:07:30
  struct Case {
    const char* format;
    const char* backup_type;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"DateAndTime", "FULL", "shop202403051407"},
      {"DateAndTime", "DIFFERENTIAL", "shop202403051407diff"},
      {"DateAndTime", "TRANSACTION_LOG", "shop202403051407log"},
      {"DateAndTime", "FULL_COPY_ONLY_BACKUP", "shop202403051407"},
      {"Date", "FULL", "shop20240305"},
      {"DayOfMonth", "FULL", "shop05"},
      {"DayOfWeek", "FULL", "shopTuesday"},
      {"NameOnly", "FULL", "shop"},
      {"NameOnly", "DIFFERENTIAL", "shopdiff"},
      {"date", "FULL", "shop202403051407"},
      {"", "differential", "shop202403051407"},
  };
  for (const Case& c : cases) {
    job.settings.file_name_format = c.format;
    EXPECT_EQ(job.get_backup_file_name("shop", c.backup_type), c.name) << c.format << " " << c.backup_type;
  }
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30: 19:37 local
  ::tzset();
  job.settings.file_name_format = "DateAndTime";
  EXPECT_EQ(job.get_backup_file_name("shop", "FULL"), "shop202403051937");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(JobLoadTest, BackupsOnePerDatabaseAndRefusedNamesStayInTheBackupFolder) {
  add_job(description("<DatabaseBackupInfo><Databases><Database>shop</Database><Database>../etc</Database>"
                      "<Database>..</Database><Database>shop</Database></Databases></DatabaseBackupInfo>",
                      " OutputFileNameFormat=\"NameOnly\""));
  Job job;
  ASSERT_EQ(load(job), std::nullopt);
  EXPECT_EQ(job.params.at("Backups"), Map::parse(R"([
    {"BackupName": "shop", "DatabaseName": "shop"},
    {"BackupName": null, "DatabaseName": "../etc", "Error": "'../etc' is not a bare file name"},
    {"BackupName": null, "DatabaseName": "..", "Error": "'..' is not a bare file name"},
    {"BackupName": "shop", "DatabaseName": "shop"}])"));
  EXPECT_EQ(count("Backup"), 1);
  EXPECT_EQ(error_of([&] { job.get_backup_file_name("a/b", "FULL"); }), "'a/b' is not a bare file name");
}

TEST_F(JobLoadTest, BackupStepThatFailsAfterOpeningTheRowLeavesNoRow) {
  Job job;
  job.settings.job_id = kJobId;
  job.settings.backup_type = "FULL";
  job.settings.databases.names = {"shop"};
  execute("DELETE FROM Agent");
  EXPECT_EQ(error_of([&] { job.set_backup_settings(); }), "no agent is registered: the working folder is unknown");
  EXPECT_EQ(count("Backup"), 0);
  EXPECT_FALSE(job.params.contains("BackupId"));
  EXPECT_FALSE(job.params.contains("Backups"));
}

// ---- Destinations -------------------------------------------------------------------

TEST_F(JobLoadTest, DestinationsAllOrNone) {
  add_job(description(""));
  const std::string folder = temp_root() + "store/";
  db.add_destination(3, "Local", 1, "<FolderSettings Path=\"" + folder + "\"/>", "<AccessInfo/>");
  db.add_job_destination(kJobId, 3, "<DestinationConfiguration><KeepInfo KeepMonths=\"1\" KeepDays=\"2\"/></DestinationConfiguration>", 0);
  {
    Job job;
    ASSERT_EQ(load(job), std::nullopt);
    ASSERT_EQ(job.destinations.size(), 1u);
    EXPECT_EQ(job.destinations[0].destination_id, 3);
    EXPECT_EQ(job.destinations[0].settings.at("DestinationType"), 1);
    EXPECT_NE(job.destinations[0].driver, nullptr);
  }
  // One destination of a type without a class keeps the whole job from loading.
  db.add_destination(4, "Box", 11, "<Settings/>", "<AccessInfo/>");
  db.add_job_destination(kJobId, 4, "<DestinationConfiguration/>", 1);
  const long long backups = count("Backup");
  Job job;
  std::optional<std::string> failure = load(job);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(job.destinations.empty());
  EXPECT_EQ(count("Backup"), backups);
}

}  // namespace
}  // namespace korvex::test
