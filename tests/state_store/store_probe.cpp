// Runs one LocalDB operation in a process of its own, under the settings file
// that KORVEX_CONF names and the root that KORVEX_ROOT names: the secret-key
// cases need a process whose settings differ from the test's. Prints "OK" and
// the result, or "ERROR" and the error's text.
#include <iostream>
#include <string>

#include "state_store/local_db.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  try {
    korvex::LocalDB db;
    if (mode == "upgrade") {
      db.create_db_tables_and_update_db_version();
      std::cout << "OK\n";
    } else if (mode == "save") {
      db.add_job(korvex::Map{{"JobId", 7}, {"JobInfo", "<Job Password=\"s3cret\"/>"}});
      std::cout << "OK\n";
    } else if (mode == "save-plain") {
      db.add_job(korvex::Map{{"JobId", 8}, {"JobInfo", ""}});
      db.add_destination(8, "d", 1, nullptr, nullptr);
      std::cout << "OK\n";
    } else if (mode == "read") {
      const auto job = db.get_job_by_id(7);
      std::cout << "OK\n" << (job ? (*job)["JobInfo"].dump() : "none");
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::cout << "ERROR\n" << e.what();
  }
  return 0;
}
