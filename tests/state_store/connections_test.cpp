// Connections and job credentials.
#include "helper/cipher.h"
#include "state_store/store_fixture.h"

namespace korvex::test {
namespace {

using Connections = StoreTest;

long long add(LocalDB& db, const Map& server_type, const Map& host, const Map& password, const Map& use_ssh,
              const Map& ssh_host, const Map& ssh_password, long long credential_id) {
  return db.add_connection(server_type, "tcp", host, "3306", "root", password, use_ssh, ssh_host, 22, nullptr, nullptr,
                           ssh_password, host.is_null() ? Map("none") : Map(host.get<std::string>() + ":3306"),
                           credential_id);
}

TEST_F(Connections, AddStoresEncryptedPasswordsAndReadsBackAsConnectionParams) {
  const long long id = add(db, "mysql", "db.example", "s3cret", true, "jump", "sshpw", 12);
  auto row = db.get_connection_by_id(id);
  ASSERT_TRUE(row.has_value());
  std::vector<std::string> keys;
  for (auto it = row->begin(); it != row->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ConnectionId", "ServerType", "ConnectionType", "Host", "Port", "User",
                                            "Password", "UseSsh", "SshHost", "SshPort", "SshLocalMappedPort",
                                            "SshUser", "SshPassword", "ConnectionName", "ConnCredentialId",
                                            "Version"}));
  EXPECT_EQ((*row)["ConnectionId"], id);
  EXPECT_EQ((*row)["Port"], 3306);  // a numeral stored under integer affinity
  EXPECT_EQ((*row)["UseSsh"], 1);
  EXPECT_EQ((*row)["Version"], 1);
  // Secrets never rest in the clear.
  EXPECT_EQ((*row)["Password"].get<std::string>().find("s3cret"), std::string::npos);
  EXPECT_EQ(decrypt_password((*row)["Password"]), "s3cret");
  EXPECT_EQ(decrypt_password((*row)["SshPassword"]), "sshpw");

  // Empty passwords are stored as none; a false use_ssh as 0.
  const long long plain = add(db, "postgresql", "pg", "", false, nullptr, nullptr, 13);
  auto p = db.get_connection_by_id(std::to_string(plain));  // an id typed on the console
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE((*p)["Password"].is_null());
  EXPECT_TRUE((*p)["SshPassword"].is_null());
  EXPECT_EQ((*p)["UseSsh"], 0);
  EXPECT_EQ(plain, id + 1);
}

TEST_F(Connections, ReadersByTypeNameAndCredential) {
  add(db, "mysql", "a", "", false, nullptr, nullptr, 1);
  add(db, "mysql", "b", "", false, nullptr, nullptr, 2);
  add(db, "postgresql", "c", "", false, nullptr, nullptr, 3);
  struct Case {
    Map type;
    size_t rows;
  } cases[] = {{nullptr, 3}, {"", 3}, {"all", 3}, {"mysql", 2}, {"postgresql", 1}, {"All", 0}, {"mssql", 0}};
  for (const auto& c : cases) {
    auto list = db.get_connections_by_server_type(c.type);
    if (c.rows == 0)
      EXPECT_FALSE(list.has_value()) << c.type;  // none, never an empty list
    else
      EXPECT_EQ(list ? list->size() : 0u, c.rows) << c.type;
  }
  EXPECT_EQ(db.get_connections_by_server_type()->size(), 3u);
  EXPECT_EQ((*db.get_connection_by_server_type_and_connection_name("mysql", "b:3306"))["Host"], "b");
  EXPECT_FALSE(db.get_connection_by_server_type_and_connection_name("postgresql", "b:3306").has_value());
  EXPECT_EQ((*db.get_connection_by_job_cred_id(3))["Host"], "c");
  EXPECT_EQ((*db.get_connection_by_job_cred_id("3"))["Host"], "c");
  db.save_job_credential(99, "x", 1);
  EXPECT_FALSE(db.get_connection_by_job_cred_id(99).has_value());
}

TEST_F(Connections, ConsoleAliasForm) {
  const long long id = add(db, "mysql", "db", "pw", true, "", nullptr, 5);
  auto alias = db.get_connection_by_id_with_alias_params(id);
  ASSERT_TRUE(alias.has_value());
  const std::string stored = (*db.get_connection_by_id(id))["Password"];
  Map expected = Map::object();
  expected["connection_id"] = "ConnectionId:" + std::to_string(id);
  expected["server_type"] = "ServerType:mysql";
  expected["connection_type"] = "ConnectionType:tcp";
  expected["host"] = "Host:db";
  expected["port"] = "Port:3306";
  expected["user"] = "User:root";
  expected["password"] = "Password:" + stored;  // the stored form, colons and quotes included
  expected["use_ssh"] = "UseSsh:1";
  expected["ssh_host"] = "SshHost:";
  expected["ssh_port"] = "SshPort:22";
  expected["ssh_local_mapped_port"] = nullptr;
  expected["ssh_user"] = "SshUser:None";
  expected["ssh_password"] = "SshPassword:None";
  expected["connection_name"] = "ConnectionName:db:3306";
  EXPECT_EQ(alias->dump(), expected.dump());

  const long long bare = add(db, "mysql", nullptr, "", false, nullptr, nullptr, 6);
  alias = db.get_connection_by_id_with_alias_params(bare);
  EXPECT_TRUE((*alias)["host"].is_null());
  EXPECT_TRUE((*alias)["password"].is_null());
  EXPECT_EQ((*alias)["ssh_host"], "SshHost:None");
  EXPECT_FALSE(db.get_connection_by_id_with_alias_params(999).has_value());
}

TEST_F(Connections, ChangingColumnsAcceptsOnlyTheConsoleColumns) {
  const long long id = add(db, "mysql", "db", "", false, nullptr, nullptr, 5);
  const auto before = *db.get_connection_by_id(id);
  for (const char* refused : {"ConnCredentialId", "Version", "host", "Nope", "Host = 'x', Port", "Host\" = 1 --"}) {
    EXPECT_EQ(error_of([&] { db.update_connection_param(id, refused, "x"); }), "connection column \"" + std::string(refused) + "\" cannot be changed") << refused;
  }
  EXPECT_EQ(*db.get_connection_by_id(id), before);

  // Keys apply in order; the first refused one ends the walk, earlier ones stay.
  Map changes = Map::object();
  changes["Host"] = "new-host";
  changes["Port"] = 5432;
  changes["Version"] = 9;
  changes["User"] = "later";
  EXPECT_EQ(error_of([&] { db.update_connection_params(id, changes); }), "connection column \"Version\" cannot be changed");
  auto row = *db.get_connection_by_id(id);
  EXPECT_EQ(row["Host"], "new-host");
  EXPECT_EQ(row["Port"], 5432);
  EXPECT_EQ(row["User"], "root");
  EXPECT_EQ(row["Version"], 1);

  changes = Map::object();
  changes["ConnectionId"] = id;
  changes["SshPassword"] = "{\"nonce\": \"n\", \"ciphertext\": \"c\"}";  // already in stored form
  db.update_connection_params(std::to_string(id), changes);
  EXPECT_EQ((*db.get_connection_by_id(id))["SshPassword"], "{\"nonce\": \"n\", \"ciphertext\": \"c\"}");
  db.update_connection_params(id, Map::object());

  db.delete_connection_by_id(12345);
  db.delete_connection_by_id(std::to_string(id));
  EXPECT_FALSE(db.get_connection_by_id(id).has_value());
}

TEST_F(Connections, JobCredentialsAreReplacedOnIdOrOnNameAndType) {
  db.save_job_credential(1, "a", 1);
  db.save_job_credential("1", "renamed", "1");  // same id: replaced
  auto all = rows("SELECT JobCredentialsId, Name, ServerType FROM JobCredentials");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].dump(), R"({"JobCredentialsId":1,"Name":"renamed","ServerType":1})");

  db.save_job_credential(2, "b", 2);
  db.save_job_credential(3, "b", 2);  // same name and type: the new row replaces it
  db.save_job_credential(1, "c", 3);
  db.save_job_credential(3, "c", 3);  // clashes with id 3 and with (c, 3): only the new row stays
  all = rows("SELECT JobCredentialsId, Name, ServerType FROM JobCredentials ORDER BY JobCredentialsId");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].dump(), R"({"JobCredentialsId":3,"Name":"c","ServerType":3})");

  EXPECT_EQ(error_of([&] { db.save_job_credential("x", "n", 1); }), "invalid literal for a whole number: 'x'");
  EXPECT_EQ(error_of([&] { db.save_job_credential(4, "n", nullptr); }), "not a whole number: null");
  db.delete_job_credential_by_id(999);
  db.delete_job_credential_by_id(3);
  EXPECT_EQ(count("JobCredentials"), 0);
}

}  // namespace
}  // namespace korvex::test
