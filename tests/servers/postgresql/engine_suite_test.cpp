// PostgreSql passes the engine suite against the loopback PostgreSQL.
#include "servers/postgresql/postgres_server.h"

namespace korvex::test {

INSTANTIATE_TEST_SUITE_P(PostgreSql, EngineSuite, ::testing::Values(&postgres_server), EngineSuite::name_of);

}  // namespace korvex::test
