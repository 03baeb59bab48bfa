// Hands helper's poll-interval function its reader of the polling parameters
// when this library is loaded (helper cannot link state_store itself).
#include "helper/app_dir.h"
#include "state_store/local_db.h"

namespace korvex {
namespace {

std::optional<Map> read_request_params() { return LocalDB().get_request_params(); }

const bool installed = (set_request_params_reader(&read_request_params), true);

}  // namespace
}  // namespace korvex
