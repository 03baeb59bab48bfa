// MsSqlServer passes the engine suite against the sqlcmd stand-in.
#include "servers/mssql_engine/standin_server.h"

namespace korvex::test {

INSTANTIATE_TEST_SUITE_P(MsSqlServer, EngineSuite, ::testing::Values(&mssql_standin_server), EngineSuite::name_of);

}  // namespace korvex::test
