// The connection map of the loopback MariaDB of tests/services (the mariadb
// fixture), as a stored connection row gives it to the engines.
#pragma once

#include <string>

#include "definitions/values.h"
#include "helper/cipher.h"
#include "support/services.h"

namespace korvex::test {

// TCP to MARIADB_HOST as the test user, its password in the stored form, no
// SSH. `connection_type` is the row's ConnectionType ("tcp", "phpmyadmin").
inline Map mariadb_connection(const std::string& connection_type = "tcp") {
  return Map{{"ServerType", "mysql"},
             {"ConnectionType", connection_type},
             {"Host", service_fact("MARIADB_HOST")},
             {"Port", std::stoi(service_fact("MARIADB_PORT"))},
             {"User", service_fact("MARIADB_USER")},
             {"Password", encrypt_password(service_fact("MARIADB_PASSWORD"))},
             {"UseSsh", false},
             {"SshHost", nullptr},
             {"SshPort", nullptr},
             {"SshUser", nullptr},
             {"SshPassword", nullptr}};
}

}  // namespace korvex::test
