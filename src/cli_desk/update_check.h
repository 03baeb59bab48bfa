// The update check: asks the web service for the newest agent version and,
// when nothing holds it back, replaces the agent's container with one of the
// new image (cli_desk/container_update.h).
#pragma once

#include <optional>
#include <string>

#include "cloud_calls/cloud_calls.h"
#include "definitions/values.h"
#include "helper/logger.h"
#include "state_store/local_db.h"

namespace korvex {

class UpdateCheck {
 public:
  // Obtains the logger; opens no database connection and sends nothing.
  UpdateCheck();

  // Updates the agent when its version is below the web service's newest and
  // nothing holds the update back. server_params: null, or the JSON text of
  // {WaitForJobs, WaitForSilentMode}; mode: a value of UPDATE_APP_SOURCES
  // (AUTO 0). Ends without a change, logging why, in dev mode, for a release
  // kind other than "fr", without an agent, when the web service gives no
  // usable version, when held back, when up to date and outside a container.
  // Fails with the settings' or docker's error text, or "agent was not
  // updated <reason>" when the web service refuses the new version; nothing
  // stays changed unless the new container started.
  void search_app_updates(const Map& server_params = nullptr, const Map& mode = 0);
  // True when no hold-back rule applies: every schedule row is tested first;
  // then, as the settings ask (both keys required when given), the poll
  // interval in force must be the normal one, no row may fall due within
  // 3 minutes, and no backup may be running.
  bool check_if_app_can_be_updated(const Map& server_params);
  // True when the schedule row falls due within 3 minutes from now.
  bool check_if_job_will_be_run_soon(const Map& job);
  // True when a backup without an end time still has its job running, or its
  // running test failed with a text (logged "an exception was raised getting a
  // pid <pid> info").
  bool are_there_running_jobs();
  // "major.minor.patch" of app_version when the agent's version is lower, else
  // nullopt. Fails for a part that is not a whole number from 0 to 2^31-1.
  std::optional<std::string> get_last_version_if_current_version_is_less(const Map& agent, const Map& app_version);

  LoggerPtr logger;
  LocalDB state_store;
  RemoteServerRequest remote_request;

 private:
  void info(std::string_view text, std::source_location loc = std::source_location::current());
};

}  // namespace korvex
