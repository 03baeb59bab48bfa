// MySql passes the engine suite against the loopback MariaDB.
#include "servers/mysql_engine/mariadb_server.h"

namespace korvex::test {

INSTANTIATE_TEST_SUITE_P(MySql, EngineSuite, ::testing::Values(&mariadb_server), EngineSuite::name_of);

}  // namespace korvex::test
