// Backups, their log records, objects, object files and object results.
#include <unistd.h>

#include <regex>

#include "helper/process_identity.h"
#include "state_store/store_fixture.h"

namespace korvex::test {
namespace {

using Backups = StoreTest;
using BackupLogs = StoreTest;
using BackupObjects = StoreTest;

const std::regex kTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
const std::regex kKey("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");

TEST_F(Backups, OpeningGivesIdKeyAndTimeAndRecordsTheProcess) {
  Map a = db.add_backup(Map::array({3, "DIFFERENTIAL", 77}));
  Map b = db.add_backup(Map::array({3, "FULL", nullptr}));
  EXPECT_EQ(b["BackupLastRowId"], a["BackupLastRowId"].get<long long>() + 1);
  EXPECT_NE(a["BackupKey"], b["BackupKey"]);
  EXPECT_TRUE(std::regex_match(a["BackupKey"].get<std::string>(), kKey));
  auto row = db.get_backups_by_job_id(3)[0];
  EXPECT_EQ(row["Id"], a["BackupLastRowId"]);
  EXPECT_EQ(row["StartTime"], a["BackupDateTime"]);
  EXPECT_TRUE(std::regex_match(row["StartTime"].get<std::string>(), kTime));
  EXPECT_EQ(row["BackupType"], "DIFFERENTIAL");  // whole, though declared one character wide
  EXPECT_EQ(row["BackupStatus"], 1);
  EXPECT_EQ(row["MessageId"], 77);
  EXPECT_EQ(row["IsSent"], 0);
  EXPECT_EQ(row["Pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ(row["PidStartTime"], *process_start_time(::getpid()));
  EXPECT_EQ(row.size(), 22u);

  const char* const wrong_length = "a backup opens with exactly three values: job id, backup type and message id";
  const std::pair<Map, std::string> refused[] = {{Map::array({3, "FULL"}), wrong_length},
                                                 {Map::array({3, "FULL", 1, 2}), wrong_length},
                                                 {Map::array({nullptr, "FULL", 1}), "NOT NULL constraint failed: Backup.JobId"}};
  for (const auto& [params, text] : refused) EXPECT_EQ(error_of([&] { db.add_backup(params); }), text) << params;
  EXPECT_EQ(db.get_backups_by_job_id(3).size(), 2u);
}

TEST_F(Backups, LifecycleUpdatesAndLostBackups) {
  const Map id = db.add_backup(Map::array({3, "FULL", nullptr}))["BackupLastRowId"];
  EXPECT_EQ(db.get_lost_backups(),
            (std::vector<Map>{
                Map{{"Id", id}, {"Pid", ::getpid()}, {"PidStartTime", *process_start_time(::getpid())}}}));
  db.update_backup_remote_id(std::to_string(id.get<long long>()), "9001");
  db.update_backup_size(id, "1024");
  db.update_backup_archive_size(id, 512.7);
  db.update_backup_as_sent(id);
  db.end_backup(id, "yes");
  auto row = *db.get_backup_by_remote_id("9001");
  EXPECT_EQ(row["RemoteId"], 9001);
  EXPECT_EQ(row["Size"], 1024);
  EXPECT_EQ(row["ArchiveSize"], 512);
  EXPECT_EQ(row["IsSent"], 1);
  EXPECT_EQ(row["IsSuccess"], 1);
  EXPECT_TRUE(std::regex_match(row["EndTime"].get<std::string>(), kTime));
  EXPECT_TRUE(db.get_lost_backups().empty());

  for (const Map& falsy : {Map(false), Map(0), Map(nullptr)}) {
    db.end_backup(id, falsy);
    EXPECT_EQ((*db.get_backup_by_id(id))["IsSuccess"], 0);
  }

  const Map key = db.add_backup(Map::array({3, "FULL", nullptr}))["BackupKey"];
  db.update_backup_remote_id_by_key("42", key);
  db.set_backup_as_sent(key);
  EXPECT_EQ(error_of([&] { db.update_backup_remote_id_by_key("forty", key); }), "invalid literal for a whole number: 'forty'");
  EXPECT_EQ(error_of([&] { db.update_backup_size(nullptr, 1); }), "not a whole number: null");
  row = *db.get_backup_by_remote_id(42);
  EXPECT_EQ(row["IsSent"], 1);
  EXPECT_TRUE(row["EndTime"].is_null());
  db.update_backup_end_time(row["Id"]);
  EXPECT_TRUE(db.get_lost_backups().empty());

  // Operations on ids or keys that no row has change nothing.
  db.end_backup(999, true);
  db.update_backup_remote_id_by_key(1, "nokey");
  db.set_backup_as_sent("nokey");
  EXPECT_FALSE(db.get_backup_by_remote_id(777).has_value());
}

TEST_F(Backups, ByIdCarriesTheJobsCredentialsOrNone) {
  db.add_job(Map{{"JobId", 3}, {"JobCredentialsId", 12}});
  const Map id = db.add_backup(Map::array({3, "FULL", 5}))["BackupLastRowId"];
  auto row = db.get_backup_by_id(id);
  ASSERT_TRUE(row.has_value());
  std::vector<std::string> keys;
  for (auto it = row->begin(); it != row->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "JobId", "BackupType", "IsSuccess", "Size", "ArchiveSize",
                                            "StartTime", "EndTime", "BackupStatus", "BackupKey", "Mode",
                                            "JobCredentialsId", "MessageId"}));
  EXPECT_EQ((*row)["JobCredentialsId"], 12);
  db.delete_job(3);  // the backups stay
  EXPECT_TRUE((*db.get_backup_by_id(id))["JobCredentialsId"].is_null());
  EXPECT_FALSE(db.get_backup_by_id(999).has_value());

  db.delete_backup(id);  // no RemoteId: kept
  EXPECT_TRUE(db.get_backup_by_id(id).has_value());
  db.update_backup_remote_id(id, 5);
  db.delete_backup(id);
  EXPECT_FALSE(db.get_backup_by_id(id).has_value());
  db.delete_backup_local_file(id);
}

// Full and differential backup files for a console restore.
TEST_F(Backups, RestoreLookUps) {
  db.add_job(Map{{"JobId", 1}});
  db.add_job(Map{{"JobId", 2}});
  db.add_destination(9, "d", 1, nullptr, "<a/>");
  auto object = [&](int job, const char* type, const char* name, const char* file) {
    const Map backup = db.add_backup(Map::array({job, type, nullptr}))["BackupLastRowId"];
    Map params{{"BackupId", backup}, {"BackupType", type}, {"ObjectName", name}, {"CountErrors", 1}};
    const Map id = db.add_backup_object(params, 9, "/f")["BackupObjectId"];
    db.add_backup_object_file(id, file);
    return id.get<long long>();
  };
  const long long full1 = object(1, "FULL", "sales", "sales1.zip");
  object(1, "FULL", "sales", "sales2.zip");
  object(1, "FULL", "other", "other.zip");
  object(2, "FULL", "sales", "job2.zip");
  object(1, "DIFFERENTIAL", "sales", "salesdiff.zip");
  object(2, "DIFFERENTIAL", "x", "xdiff.zip");

  auto last = db.get_last_full_backup("1", "sales");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->dump(), Map({{"FileName", "sales2.zip"}, {"Id", full1 + 1}}).dump());
  EXPECT_FALSE(db.get_last_full_backup(1, "missing").has_value());

  auto diffs = db.get_last_incremental_backups(full1);
  ASSERT_TRUE(diffs.has_value());
  ASSERT_EQ(diffs->size(), 2u);  // other jobs' differentials too, ascending
  EXPECT_EQ((*diffs)[0]["FileName"], "salesdiff.zip");
  EXPECT_EQ((*diffs)[1]["FileName"], "xdiff.zip");
  EXPECT_FALSE(db.get_last_incremental_backups(full1 + 100).has_value());
}

// ---- Log records ---------------------------------------------------------------

TEST_F(BackupLogs, RecordsWithParametersInOrder) {
  const Map backup = db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
  const long long id = db.add_backup_log(backup, "DUMP_STARTED", 1, "key-1");
  Map params = Map::object();
  params["zeta"] = "text";
  params["alpha"] = 7;
  params["none"] = nullptr;
  params["flag"] = true;
  auto pairs = db.add_backup_log_params(id, params);
  EXPECT_EQ(Map(pairs).dump(),
            R"([{"ParamName":"zeta","ParamValue":"text"},{"ParamName":"alpha","ParamValue":"7"},)"
            R"({"ParamName":"none","ParamValue":"None"},{"ParamName":"flag","ParamValue":"True"}])");
  auto stored = db.get_backup_log_params(id);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0]["ParamName"], "zeta");
  EXPECT_EQ(stored[1]["ParamValue"], "7");  // the column's text affinity
  EXPECT_TRUE(stored[2]["ParamValue"].is_null());
  EXPECT_TRUE(db.add_backup_log_params(id, Map::object()).empty());

  auto logs = db.get_backup_logs(backup);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["ActionType"], "DUMP_STARTED");
  EXPECT_EQ(logs[0]["IsForced"], 0);
  EXPECT_TRUE(std::regex_match(logs[0]["CreatedDate"].get<std::string>(), kTime));
  EXPECT_EQ(logs[0].size(), 9u);

  // A repeated key or parameter name stores nothing of the failing call.
  EXPECT_EQ(error_of([&] { db.add_backup_log(backup, "OTHER", 1, "key-1"); }), "UNIQUE constraint failed: BackupLog.BackupLogKey");
  Map again = Map::object();
  again["new"] = 1;
  again["zeta"] = "dup";
  EXPECT_EQ(error_of([&] { db.add_backup_log_params(id, again); }), "UNIQUE constraint failed: BackupLogParam.BackupLogId, BackupLogParam.ParamName");
  EXPECT_EQ(db.get_backup_log_params(id).size(), 4u);
  EXPECT_EQ(db.get_backup_logs(backup).size(), 1u);
}

TEST_F(BackupLogs, AcknowledgementAndUndeliveredBackups) {
  auto open = [&] { return db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"].get<long long>(); };
  const long long with_records = open();
  const long long bare_open = open();
  const long long done = open();
  db.update_backup_as_sent(done);
  db.end_backup(done, true);
  const long long unsent = open();
  db.end_backup(unsent, true);

  EXPECT_FALSE(db.are_there_unsent_logs_for_backup_with_id(with_records));
  const long long l1 = db.add_backup_log(with_records, "A", 1, "k1");
  db.add_backup_log(with_records, "B", 1, "k2");
  db.add_backup_log(with_records, "C", 1, "k3");
  EXPECT_TRUE(db.are_there_unsent_logs_for_backup_with_id(with_records));
  db.update_backup_as_sent(with_records);
  db.end_backup(with_records, true);

  auto ids = [&] {
    std::vector<long long> out;
    for (const Map& r : db.get_unsent_backup_logs()) {
      EXPECT_EQ(r.size(), 4u);  // Id, RemoteId, Pid, PidStartTime
      out.push_back(r["Id"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<long long>{with_records, bare_open, unsent}));

  db.update_backup_log_remote_id(std::to_string(l1), "500");
  db.update_backup_log_remote_id_by_key(501, "k2");
  db.update_backup_log_remote_id_by_key(502, "nokey");
  EXPECT_TRUE(db.are_there_unsent_logs_for_backup_with_id(with_records));
  db.update_backup_log_remote_id_by_key("503", "k3");
  EXPECT_FALSE(db.are_there_unsent_logs_for_backup_with_id(with_records));
  EXPECT_EQ(db.get_backup_logs(with_records)[1]["RemoteId"], 501);
  EXPECT_EQ(ids(), (std::vector<long long>{bare_open, unsent}));

  // Files of old SQLite releases hold "FALSE" where the default applied.
  LocalDBProbe(db).execute("UPDATE Backup SET IsSent = 'FALSE' WHERE Id = ?", Map::array({done}));
  EXPECT_EQ(ids(), (std::vector<long long>{bare_open, done, unsent}));
  EXPECT_EQ(error_of([&] { db.update_backup_log_remote_id(l1, "x"); }), "invalid literal for a whole number: 'x'");
}

TEST_F(BackupLogs, DeletingRemovesOnlyAcknowledgedRecordsAndTheirParameters) {
  const Map backup = db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
  const long long acked = db.add_backup_log(backup, "A", 1, "k1");
  const long long pending = db.add_backup_log(backup, "B", 1, "k2");
  db.add_backup_log_params(acked, Map{{"p", 1}});
  db.add_backup_log_params(pending, Map{{"p", 2}});
  db.clean_backup_logs(backup);
  db.delete_backup_log(backup);  // nothing acknowledged yet
  EXPECT_EQ(count("BackupLog"), 2);
  db.update_backup_log_remote_id(acked, 9);
  db.delete_backup_log(backup);
  EXPECT_EQ(db.get_backup_logs(backup).size(), 1u);
  EXPECT_TRUE(db.get_backup_log_params(acked).empty());
  EXPECT_EQ(db.get_backup_log_params(pending).size(), 1u);
}

// ---- Objects, files and results ---------------------------------------------------

TEST_F(BackupObjects, ObjectRowsFromJobParams) {
  const Map backup = db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
  const Map params{{"BackupId", backup}, {"BackupType", "DIFFERENTIAL"}, {"ObjectName", "caf\xC3\xA9"},
                   {"CountErrors", 0}};
  const Map copy = params;
  Map a = db.add_backup_object(params, "9", "/dest/");
  Map b = db.add_backup_object(params, 9, "/dest/");
  EXPECT_EQ(params, copy);
  EXPECT_NE(a["BackupObjectKey"], b["BackupObjectKey"]);
  EXPECT_TRUE(std::regex_match(a["BackupObjectKey"].get<std::string>(), kKey));
  auto objects = db.get_backup_objects(backup);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["Id"], a["BackupObjectId"]);
  EXPECT_TRUE(objects[0]["RemoteId"].is_null());
  EXPECT_EQ(objects[0]["ObjectType"], 2);
  EXPECT_EQ(objects[0]["ObjectNameHash"], "850f7dc43910ff890f8879c0ed26fe697c93a067ad93a7d50f466a7028a9bf4e");  // of the UTF-8 bytes
  EXPECT_EQ(objects[0]["IsSuccess"], 1);
  EXPECT_EQ(objects[0]["Size"], 0);
  EXPECT_EQ(objects[0]["ArchiveSize"], 0);
  EXPECT_EQ(objects[0]["Folder"], "/dest/");
  EXPECT_EQ(objects[0].size(), 13u);
  EXPECT_EQ(db.get_backup_object_by_backup_id(backup).size(), 2u);

  Map numbered{{"BackupId", backup}, {"BackupType", "FULL"}, {"ObjectName", 123}, {"CountErrors", "2"},
               {"BackupRemoteId", "77"}, {"Size", 10}, {"ArchiveSize", "5"}};
  db.add_backup_object(numbered, 9, "/d/");
  auto third = db.get_backup_objects(backup)[2];
  EXPECT_EQ(third["ObjectName"], "123");
  EXPECT_EQ(third["ObjectNameHash"], "a665a45920422f9d417e4867efdc4fb8a04a1f3fff1fa07e998e86f7f7a27ae3");
  EXPECT_EQ(third["IsSuccess"], 0);
  EXPECT_EQ(third["RemoteId"], 77);
  EXPECT_EQ(third["Size"], 10);
  EXPECT_EQ(third["ArchiveSize"], 5);

  for (const char* drop : {"BackupId", "BackupType", "ObjectName", "CountErrors"}) {
    Map bad = numbered;
    bad.erase(drop);
    EXPECT_EQ(error_of([&] { db.add_backup_object(bad, 9, "/d/"); }), "missing key: " + std::string(drop)) << drop;
  }
  const struct {
    const char* key;
    Map value;
    const char* text;
  } wrong[] = {{"BackupType", "WEEKLY", "BACKUP_TYPES has no key 'WEEKLY'"},
               {"Size", "big", "invalid literal for a whole number: 'big'"},
               {"BackupRemoteId", nullptr, "not a whole number: null"}};
  for (const auto& c : wrong) {
    Map bad = numbered;
    bad[c.key] = c.value;
    EXPECT_EQ(error_of([&] { db.add_backup_object(bad, 9, "/d/"); }), c.text) << c.key;
  }
  EXPECT_EQ(db.get_backup_objects(backup).size(), 3u);
}

TEST_F(BackupObjects, FilesGetTheirOutIdAndAreFoundForDownload) {
  db.add_job(Map{{"JobId", 1}, {"JobInfo", "<Job/>"}});
  db.add_destination(9, "disk", 1, "<s/>", "<a/>");
  const Map backup = db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
  db.update_backup_size(backup, 100);
  db.update_backup_archive_size(backup, 50);
  Map object = db.add_backup_object(
      Map{{"BackupId", backup}, {"BackupType", "FULL"}, {"ObjectName", "sales"}, {"CountErrors", 0}, {"Size", 1}},
      9, "/dest/");
  db.add_backup_object_file(object["BackupObjectId"], "sales.zip");
  db.add_backup_object_file(object["BackupObjectId"], "sales.z01");
  EXPECT_TRUE(db.is_backup_object_file_exist("sales.zip"));
  EXPECT_FALSE(db.is_backup_object_file_exist("nope.zip"));

  db.update_backup_object_file("4711", "no-such-key");
  EXPECT_FALSE(db.get_backup_object_file_by_out_id(4711).has_value());
  db.update_backup_object_remote_id_by_key("4711", object["BackupObjectKey"]);
  db.update_backup_object_file("4711", object["BackupObjectKey"]);
  auto files = db.get_backup_object_files(object["BackupObjectId"]);
  ASSERT_EQ(files.size(), 2u);
  for (const Map& f : files) {
    EXPECT_EQ(f["OutId"], "4711");
    EXPECT_EQ(f["Exist"], 1);
  }
  EXPECT_EQ(db.get_backup_objects(backup)[0]["RemoteId"], 4711);

  auto row = db.get_backup_object_file_by_out_id("4711");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->dump(),
            Map({{"DestinationId", 9}, {"ObjectType", 1}, {"ObjectName", "sales"}, {"IsSuccess", 1},
                 {"Folder", "/dest/"}, {"FileName", "sales.zip"}, {"Exist", 1}, {"JobInfo", "<Job/>"},
                 {"DestinationType", 1}, {"AccessInfo", "<a/>"}, {"DestinationSettings", "<s/>"}, {"Size", 100},
                 {"ArchiveSize", 50}, {"DestinationName", "disk"}, {"AccessTokenInfo", nullptr}})
                .dump());
  // Every file of the object that holds the named one, in name order; another object's files stay out.
  Map other = db.add_backup_object(
      Map{{"BackupId", backup}, {"BackupType", "FULL"}, {"ObjectName", "stock"}, {"CountErrors", 0}, {"Size", 1}},
      9, "/dest/");
  db.add_backup_object_file(other["BackupObjectId"], "stock.zip");
  db.update_backup_object_file("4711", other["BackupObjectKey"]);
  EXPECT_EQ(db.get_backup_object_file_names_by_out_id(4711, "sales.zip"),
            (std::vector<std::string>{"sales.z01", "sales.zip"}));
  EXPECT_EQ(db.get_backup_object_file_names_by_out_id("4711", "stock.zip"), (std::vector<std::string>{"stock.zip"}));
  EXPECT_TRUE(db.get_backup_object_file_names_by_out_id(4711, "none.zip").empty());
  db.delete_destination_by_id(9);
  EXPECT_FALSE(db.get_backup_object_file_by_out_id(4711).has_value());
  EXPECT_EQ(error_of([&] { db.get_backup_object_file_by_out_id("x"); }), "invalid literal for a whole number: 'x'");
}

TEST_F(BackupObjects, ResultsAndDeletions) {
  const Map backup = db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
  const Map result{{"BackupRemoteId", "70"}, {"BackupId", backup}, {"ObjectType", 1}, {"ObjectName", "sales"},
                   {"BackupAt", 1700000000123LL}, {"IsSuccess", true}, {"Status", 1},
                   {"BackupObjectResultKey", "rk1"}, {"FullObjectName", "sales.zip"}};
  db.add_backup_object_result(result);
  EXPECT_EQ(error_of([&] { db.add_backup_object_result(result); }), "UNIQUE constraint failed: BackupObjectResult.BackupObjectResultKey");  // the key is unique
  Map missing = result;
  missing.erase("Status");
  missing["BackupObjectResultKey"] = "rk2";
  EXPECT_EQ(error_of([&] { db.add_backup_object_result(missing); }), "missing key: Status");
  Map second = result;
  second["BackupObjectResultKey"] = "rk2";
  second["BackupRemoteId"] = 71;
  db.add_backup_object_result(second);
  db.update_backup_object_result_remote_id_by_key("900", "rk1");
  auto results = db.get_backup_object_results(backup);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].dump(),
            Map({{"Id", results[0]["Id"]}, {"RemoteId", 900}, {"BackupId", backup}, {"ObjectType", 1},
                 {"ObjectName", "sales"}, {"BackupAt", 1700000000123LL}, {"IsSuccess", 1}, {"ObjectStatus", 1},
                 {"BackupObjectResultKey", "rk1"}, {"FullObjectName", "sales.zip"}})
                .dump());

  const Map base{{"BackupId", backup}, {"BackupType", "FULL"}, {"ObjectName", "o"}, {"CountErrors", 0}};
  Map acked = base;
  acked["BackupRemoteId"] = 5;
  const Map a = db.add_backup_object(acked, 1, "/")["BackupObjectId"];
  const Map p = db.add_backup_object(base, 1, "/")["BackupObjectId"];
  db.add_backup_object_file(a, "a.zip");
  db.add_backup_object_file(p, "p.zip");
  db.delete_backup_object(backup);
  auto objects = db.get_backup_objects(backup);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["Id"], p);
  EXPECT_TRUE(db.get_backup_object_files(a).empty());
  EXPECT_EQ(db.get_backup_object_files(p).size(), 1u);
  EXPECT_EQ(db.get_backup_object_results(backup).size(), 2u);
  db.delete_backup_object_result(backup);
  EXPECT_TRUE(db.get_backup_object_results(backup).empty());
}

// The pipeline's three rows for one stored object land together or not at all.
TEST_F(BackupObjects, ObjectWithFileAndResultInOneTransaction) {
  const Map backup = db.add_backup(Map::array({1, "FULL", nullptr}))["BackupLastRowId"];
  const Map result{{"BackupRemoteId", 1}, {"BackupId", backup}, {"ObjectType", 1}, {"ObjectName", "s"},
                   {"BackupAt", 1}, {"IsSuccess", true}, {"Status", 1}, {"BackupObjectResultKey", "rk"},
                   {"FullObjectName", "s.zip"}};
  db.add_backup_object_result(result);
  EXPECT_EQ(error_of([&] {
              db.run_in_transaction([&] {
                Map o = db.add_backup_object(
                    Map{{"BackupId", backup}, {"BackupType", "FULL"}, {"ObjectName", "s"}, {"CountErrors", 0}}, 1,
                    "/");
                db.add_backup_object_file(o["BackupObjectId"], "s.zip");
                db.add_backup_object_result(result);  // refused: the key exists
              });
            }),
            "UNIQUE constraint failed: BackupObjectResult.BackupObjectResultKey");
  EXPECT_TRUE(db.get_backup_objects(backup).empty());
  EXPECT_EQ(count("BackupObjectFile"), 0);
}

}  // namespace
}  // namespace korvex::test
