// The file format of korvex.db and the step that creates and upgrades it.
// Declared types are part of the format: SQLite derives each column's
// affinity from them, so they stay exactly as older files hold them.
#include "definitions/definitions.h"
#include "state_store/internal.h"
#include "state_store/local_db.h"

namespace korvex {

namespace state_store_detail {

namespace {

// Version 1: the 18 tables and their 27 named indexes.
const char* const kAgent =
    "CREATE TABLE IF NOT EXISTS Agent (AgentKey TEXT DEFAULT NULL, AgentId TEXT DEFAULT NULL, "
    "AgentName TEXT DEFAULT NULL, AccountName TEXT DEFAULT NULL, IsActive BOOLEAN DEFAULT NULL, "
    "UtilsPath TEXT DEFAULT '', NoPrompt TINYINT (1) DEFAULT 0, MajorVersion INT DEFAULT 1, "
    "MinorVersion INT DEFAULT 0, PatchVersion INT DEFAULT 0, WorkingDir TEXT DEFAULT '');";

const char* const kConnection =
    "CREATE TABLE IF NOT EXISTS Connection (ConnectionId INTEGER PRIMARY KEY UNIQUE, "
    "ServerType VARCHAR (20) DEFAULT NULL, ConnectionType VARCHAR (50) DEFAULT NULL, "
    "Host VARCHAR (20) DEFAULT NULL, Port INT (5) DEFAULT NULL, User TEXT DEFAULT NULL, "
    "Password TEXT DEFAULT NULL, UseSsh BOOLEAN NOT NULL DEFAULT False, SshHost VARCHAR (20) DEFAULT NULL, "
    "SshPort INT (6) DEFAULT NULL, SshLocalMappedPort INT (6) DEFAULT NULL, SshUser TEXT DEFAULT NULL, "
    "SshPassword TEXT DEFAULT NULL, ConnectionName TEXT DEFAULT NULL, ConnCredentialId INT DEFAULT NULL, "
    "Version INTEGER NOT NULL DEFAULT 1);";

const char* const kDbVersion =
    "CREATE TABLE IF NOT EXISTS DbVersion (Id INTEGER NOT NULL PRIMARY KEY, "
    "Version INTEGER NOT NULL DEFAULT 1);"
    "INSERT OR IGNORE INTO DbVersion (Id, Version) VALUES (1, 1);";

const char* const kRequestParameters =
    "CREATE TABLE IF NOT EXISTS RequestParameters (RequestExpiration TEXT, RequestInterval INT);";

const char* const kJobSchedule =
    "CREATE TABLE IF NOT EXISTS JobSchedule (Id INTEGER NOT NULL PRIMARY KEY ASC AUTOINCREMENT, "
    "JobId INTEGER NOT NULL, StartDate VARCHAR NOT NULL, EndDate VARCHAR DEFAULT NULL, "
    "Interval VARCHAR NOT NULL, BackupType TINYINT NOT NULL DEFAULT 1, "
    "BusinessDays VARCHAR NOT NULL DEFAULT '', BeginAt TEXT DEFAULT NULL, EndAt TEXT DEFAULT NULL);";

const char* const kJob =
    "CREATE TABLE IF NOT EXISTS Job (JobId INTEGER NOT NULL PRIMARY KEY, JobName TEXT DEFAULT NULL, "
    "JobInfo TEXT DEFAULT NULL, JobVersion INTEGER DEFAULT NULL, IsScheduled BOOLEAN NOT NULL, "
    "ScheduleInfo TEXT DEFAULT NULL, LastRunAt DATETIME DEFAULT NULL, "
    "JobCredentialsId INT DEFAULT NULL REFERENCES JobCredentials (JobCredentialsId) ON DELETE SET DEFAULT, "
    "JobGlobalId INT NOT NULL DEFAULT 0, LastModifiedAt DATETIME DEFAULT NULL, "
    "CreatedAt DATETIME DEFAULT NULL, Oid VARCHAR(32) DEFAULT NULL, ServiceVersion TEXT DEFAULT NULL, "
    "MessageId BIGINT);"
    "CREATE INDEX IF NOT EXISTS Job_Scheduler ON Job (IsScheduled ASC, JobId ASC);";

const char* const kJobCredentials =
    "CREATE TABLE IF NOT EXISTS JobCredentials (JobCredentialsId INTEGER NOT NULL PRIMARY KEY ASC, "
    "Name TEXT NOT NULL, Version INT NOT NULL DEFAULT 0, JobCredentials TEXT DEFAULT NULL, "
    "SqlConnection TEXT DEFAULT NULL, JobCredentialsGlobalId INT DEFAULT 0, "
    "ServerType INT NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS JobCredentials_Name ON JobCredentials (Name ASC, ServerType ASC);";

const char* const kJobTrigger =
    "CREATE TABLE IF NOT EXISTS JobTrigger (Id INTEGER NOT NULL PRIMARY KEY ASC, TriggerId INT NOT NULL, "
    "JobId INT NOT NULL, TriggerTypeId INT NOT NULL, TriggerSettings TEXT DEFAULT NULL);";

const char* const kJobDestination =
    "CREATE TABLE IF NOT EXISTS JobDestination ("
    "JobId INTEGER NOT NULL REFERENCES Job (JobId) ON DELETE CASCADE, "
    "DestinationId INTEGER NOT NULL REFERENCES Destination (DestinationId) ON DELETE CASCADE, "
    "DestinationConfiguration TEXT DEFAULT NULL, Ord INTEGER DEFAULT 0, LastModifiedAt DATETIME DEFAULT NULL, "
    "PRIMARY KEY (JobId, DestinationId));"
    "CREATE INDEX IF NOT EXISTS JobDestination_DestinationId ON JobDestination (DestinationId ASC);";

const char* const kDestination =
    "CREATE TABLE IF NOT EXISTS Destination (DestinationId INTEGER NOT NULL PRIMARY KEY, "
    "DestinationType INTEGER NOT NULL, DestinationName TEXT DEFAULT NULL, "
    "DestinationSettings TEXT DEFAULT NULL, AccessInfo TEXT DEFAULT NULL, "
    "DestinationVersion INTEGER DEFAULT NULL, DestinationGlobalId INT NOT NULL DEFAULT 0, "
    "LastModifiedAt DATETIME DEFAULT NULL, AccessTokenInfo TEXT DEFAULT NULL, Oid VARCHAR(32) DEFAULT NULL);";

const char* const kBackup =
    "CREATE TABLE IF NOT EXISTS Backup (Id INTEGER NOT NULL PRIMARY KEY ASC AUTOINCREMENT, RemoteId BIGINT, "
    "JobId INTEGER NOT NULL, BackupType CHAR(1) NOT NULL, IsSuccess BOOLEAN NOT NULL DEFAULT FALSE, "
    "Size BIGINT NOT NULL DEFAULT 0, ArchiveSize BIGINT NOT NULL DEFAULT 0, StartTime DATETIME NOT NULL, "
    "EndTime DATETIME DEFAULT NULL, MessageId BIGINT, BackupStatus TINYINT, BackupKey VARCHAR(32), "
    "IsSent BOOLEAN NOT NULL DEFAULT FALSE, Mode INT, Password NVARCHAR(512), WebLogOid VARCHAR(36), "
    "MajorAppVersion int, MinorAppVersion int, PathAppVersion int, OutputFileFormat TINYINT NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS Backup_Remote ON Backup (RemoteId ASC, Id ASC);"
    "CREATE INDEX IF NOT EXISTS Dump_Task ON Backup (JobId ASC, Id ASC);"
    "CREATE INDEX IF NOT EXISTS Dump_Task_EndTime ON Backup (JobId ASC, EndTime ASC, Id ASC);"
    "CREATE INDEX IF NOT EXISTS Backup_IsSent ON Backup (IsSent ASC, EndTime ASC, BackupStatus ASC, Id ASC);"
    "CREATE UNIQUE INDEX IF NOT EXISTS Backup_Key ON Backup (BackupKey ASC);"
    "CREATE INDEX IF NOT EXISTS Dump_task_last_type ON Backup (JobId ASC, BackupType ASC, EndTime DESC);";

const char* const kBackupLocalFile =
    "CREATE TABLE IF NOT EXISTS BackupLocalFile (JobId INT NOT NULL, BackupId BIGINT NOT NULL, "
    "FileType SMALLINT NOT NULL, FilePath TEXT NOT NULL, CreatedAt DATETIME NOT NULL);"
    "CREATE INDEX IF NOT EXISTS BackupLocalFile_BackupId ON BackupLocalFile (BackupId ASC);"
    "CREATE INDEX IF NOT EXISTS BackupLocalFile_JobId ON BackupLocalFile (JobId ASC);"
    "CREATE INDEX IF NOT EXISTS BackupLocalFile_CreatedAt ON BackupLocalFile (CreatedAt ASC);";

const char* const kBackupLog =
    "CREATE TABLE IF NOT EXISTS BackupLog (Id INTEGER NOT NULL PRIMARY KEY ASC AUTOINCREMENT, RemoteId BIGINT, "
    "BackupId INTEGER NOT NULL REFERENCES Backup (Id) ON DELETE CASCADE, ActionType VARCHAR(64) NOT NULL, "
    "CreatedDate DATETIME NOT NULL, Severity TINYINT NOT NULL, BackupLogKey VARCHAR(32), "
    "IsForced BOOLEAN NOT NULL DEFAULT FALSE, Filled BOOLEAN);"
    "CREATE INDEX IF NOT EXISTS BackupLog_Remote ON BackupLog (RemoteId ASC, Id ASC);"
    "CREATE INDEX IF NOT EXISTS BackupLog_Backup ON BackupLog (BackupId ASC, Id ASC);"
    "CREATE UNIQUE INDEX IF NOT EXISTS BackupLog_Key ON BackupLog (BackupLogKey ASC);"
    "CREATE INDEX IF NOT EXISTS BackupLog_BackupId_IsForced ON BackupLog (BackupId ASC, IsForced ASC);";

const char* const kBackupLogParam =
    "CREATE TABLE IF NOT EXISTS BackupLogParam (Id INTEGER NOT NULL PRIMARY KEY ASC AUTOINCREMENT, "
    "BackupLogId INTEGER NOT NULL REFERENCES BackupLog (Id) ON DELETE CASCADE, "
    "ParamName VARCHAR(64) NOT NULL, ParamValue TEXT);"
    "CREATE INDEX IF NOT EXISTS BackupLogParam_BackupLog ON BackupLogParam (BackupLogId ASC, Id ASC);"
    "CREATE UNIQUE INDEX IF NOT EXISTS BackupLogParam_BackupLog_ParamName "
    "ON BackupLogParam (BackupLogId ASC, ParamName ASC);";

const char* const kBackupObject =
    "CREATE TABLE IF NOT EXISTS BackupObject (Id INTEGER NOT NULL PRIMARY KEY ASC AUTOINCREMENT, "
    "RemoteId BIGINT, BackupId INTEGER NOT NULL REFERENCES Backup (Id) ON DELETE CASCADE, "
    "DestinationId INTEGER NOT NULL, ObjectType TINYINT NOT NULL, ObjectName NVARCHAR(512) NOT NULL, "
    "ObjectNameHash VARBINARY(64) NOT NULL, BackupDate DATETIME NOT NULL, IsSuccess BOOLEAN NOT NULL, "
    "Folder NVARCHAR(512), Size BIGINT NOT NULL, ArchiveSize BIGINT NOT NULL, BackupObjectKey VARCHAR(32));"
    "CREATE INDEX IF NOT EXISTS BackupObject_Remote ON BackupObject (RemoteId ASC, Id ASC);"
    "CREATE INDEX IF NOT EXISTS BackupObject_Backup ON BackupObject (BackupId ASC, Id ASC);"
    "CREATE INDEX IF NOT EXISTS BackupObject_Destination ON BackupObject (DestinationId ASC, Id ASC);"
    "CREATE INDEX IF NOT EXISTS BackupObject_Info ON BackupObject "
    "(DestinationId ASC, ObjectType ASC, ObjectNameHash ASC, BackupId ASC, BackupDate ASC);"
    "CREATE UNIQUE INDEX IF NOT EXISTS BackupObject_Key ON BackupObject (BackupObjectKey ASC);";

const char* const kBackupObjectFile =
    "CREATE TABLE IF NOT EXISTS BackupObjectFile (Id INTEGER NOT NULL PRIMARY KEY ASC AUTOINCREMENT, "
    "BackupObjectId INTEGER NOT NULL REFERENCES BackupObject (Id) ON DELETE CASCADE, "
    "FileName NVARCHAR(512) NOT NULL, Exist BOOLEAN NOT NULL, OutId VARCHAR(128) DEFAULT NULL);"
    "CREATE INDEX IF NOT EXISTS BackupObjectFile_BackupObject ON BackupObjectFile (BackupObjectId ASC, Id ASC);";

const char* const kBackupObjectResult =
    "CREATE TABLE IF NOT EXISTS BackupObjectResult (Id INTEGER NOT NULL PRIMARY KEY ASC AUTOINCREMENT, "
    "RemoteId BIGINT, BackupId INTEGER NOT NULL REFERENCES Backup (Id) ON DELETE CASCADE, "
    "ObjectType TINYINT NOT NULL, ObjectName NVARCHAR(512) NOT NULL, BackupAt DATETIME NOT NULL, "
    "IsSuccess BOOLEAN NOT NULL, ObjectStatus TINYINT NOT NULL, BackupObjectResultKey VARCHAR(32), "
    "FullObjectName TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS BackupObjectResult_Remote ON BackupObjectResult (RemoteId ASC, Id ASC);"
    "CREATE INDEX IF NOT EXISTS BackupObjectResult_Backup ON BackupObjectResult (BackupId ASC, Id ASC);"
    "CREATE UNIQUE INDEX IF NOT EXISTS BackupObjectResult_Key ON BackupObjectResult (BackupObjectResultKey ASC);";

const char* const kMessageProcess =
    "CREATE TABLE IF NOT EXISTS MessageProcess (Pid VARCHAR NOT NULL, MessageId INT NOT NULL, "
    "MessageType INT NOT NULL, MessageParam INT DEFAULT NULL, BackupObjectId INT DEFAULT NULL);";

// Version 2: the process of a backup's job, once-only message claims, and
// indexes for the collector's and the cancellations' look-ups. A version-1
// file may hold one message id twice; the oldest row is the one every
// look-up already answered with, so the later copies go.
const char* const kVersion2 =
    "DELETE FROM MessageProcess WHERE rowid NOT IN "
    "(SELECT MIN(rowid) FROM MessageProcess GROUP BY MessageId);"
    "CREATE UNIQUE INDEX IF NOT EXISTS MessageProcess_MessageId ON MessageProcess (MessageId ASC);"
    "CREATE INDEX IF NOT EXISTS Backup_EndTime ON Backup (EndTime ASC);"
    "CREATE INDEX IF NOT EXISTS BackupLog_IsForced ON BackupLog (IsForced ASC, BackupId ASC);"
    "CREATE INDEX IF NOT EXISTS BackupObjectFile_OutId ON BackupObjectFile (OutId ASC);";

// Version 3: the start time of each recorded process, so that a reused process
// id is never taken for the recorded process; one schedule row per job and
// backup type, kept so by a unique index (an older file may hold copies made
// by concurrent saves: the oldest row stays, the copies hold the same values).
// Secret columns are encrypted in place after the scripts (seal_secrets).
const char* const kVersion3 =
    "DELETE FROM JobSchedule WHERE Id NOT IN (SELECT MIN(Id) FROM JobSchedule GROUP BY JobId, BackupType);"
    "CREATE UNIQUE INDEX IF NOT EXISTS JobSchedule_JobId_BackupType ON JobSchedule (JobId ASC, BackupType ASC);";

}  // namespace

const std::vector<SchemaStep>& schema_steps() {
  static const std::vector<SchemaStep> steps = {
      {1,
       {kAgent, kConnection, kDbVersion, kRequestParameters, kJobSchedule, kJob, kJobCredentials, kJobTrigger,
        kJobDestination, kDestination, kBackup, kBackupLocalFile, kBackupLog, kBackupLogParam, kBackupObject,
        kBackupObjectFile, kBackupObjectResult, kMessageProcess},
       {}},
      {2, {kVersion2}, {{"Backup", "Pid", "INT"}}},
      {3, {kVersion3}, {{"MessageProcess", "PidStartTime", "INT"}, {"Backup", "PidStartTime", "INT"}}, true},
  };
  return steps;
}

int last_schema_version() { return schema_steps().back().version; }

}  // namespace state_store_detail

using namespace state_store_detail;

void LocalDB::create_db_tables_and_update_db_version() {
  try {
    run_in_transaction([&] {
      const std::optional<long long> current = get_current_db_version();
      const int last = last_schema_version();
      if (current && *current > last)
        throw Error("the local database has version " + std::to_string(*current) +
                    ", newer than this program's version " + std::to_string(last));
      // Every step is idempotent and runs on every start, so a file that an
      // interrupted or older step left without some of its tables is completed.
      for (const SchemaStep& step : schema_steps()) {
        for (const auto& column : step.added_columns) {
          bool present = false;
          for (const Map& info : _fetchall(std::string("PRAGMA table_info(") + column.table + ")"))
            if (info["name"] == column.name) present = true;
          if (!present)
            _execute(std::string("ALTER TABLE ") + column.table + " ADD COLUMN " + column.name + " " +
                     column.declaration);
        }
        for (const std::string& script : step.scripts) _executescript(script);
        if (step.seal_secrets) seal_clear_secrets();
      }
      update_db_version(last);
    });
  } catch (const std::exception& e) {
    const std::string message = std::string("local database version was not updated successfully - ") + e.what();
    if (logger) logger->critical(message);
    throw Error(message);
  }
}

std::optional<long long> LocalDB::get_current_db_version() {
  return handle_exceptions_of_class_method([&]() -> std::optional<long long> {
    if (_fetchall("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'DbVersion'").empty())
      return std::nullopt;
    auto row = first_row("SELECT Version FROM DbVersion WHERE Id = 1");
    if (!row || (*row)["Version"].is_null()) return std::nullopt;
    return to_integer((*row)["Version"]);
  });
}

// Rows written before secrets were kept encrypted hold their text in the
// clear; rows already in the stored form are left as they are, so running this
// again changes nothing. Without a valid SECRET_KEY it fails (and the step
// with it) rather than leave a secret readable.
void LocalDB::seal_clear_secrets() {
  const struct {
    const char* table;
    const char* key;
    const char* column;
  } columns[] = {{"Job", "JobId", "JobInfo"}, {"Destination", "DestinationId", "AccessInfo"}};
  for (const auto& c : columns) {
    const std::string table = c.table, key = c.key, column = c.column;
    for (const Map& row : _fetchall("SELECT " + key + " AS RowKey, " + column + " AS Secret FROM " + table +
                                    " WHERE typeof(" + column + ") = 'text' AND " + column + " != ''")) {
      const std::string& text = row["Secret"].get_ref<const std::string&>();
      if (is_sealed(text)) continue;
      _execute("UPDATE " + table + " SET " + column + " = ? WHERE " + key + " = ?",
               Map::array({seal_secret(text, c.column), row["RowKey"]}));
    }
  }
}

void LocalDB::update_db_version(const Map& db_version) {
  handle_exceptions_of_class_method(
      [&] { _execute("UPDATE DbVersion SET Version = ? WHERE Id = 1", Map::array({to_integer(db_version)})); });
}

void LocalDB::set_db_version(const Map& version) {
  handle_exceptions_of_class_method(
      [&] { _execute("UPDATE DbVersion SET Version = ? WHERE Id = 1", Map::array({to_integer(version)})); });
}

}  // namespace korvex
