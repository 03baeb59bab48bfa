// The update check and its hold-back rules.
#include "cli_desk/update_check.h"

#include <ctime>

#include "cli_desk/container_update.h"
#include "cli_desk/running_backup.h"
#include "cli_desk/update_rules.h"
#include "definitions/definitions.h"
#include "helper/app_dir.h"
#include "helper/dynamic_settings.h"
#include "helper/machine_info.h"

namespace korvex {

namespace {

// The update settings as given: none, a JSON text, or an already decoded map.
Map decoded_settings(const Map& server_params) {
  if (server_params.is_null() || server_params.is_object()) return server_params;
  return parse_json(text_of(server_params, "update settings"), "update settings");
}

}  // namespace

UpdateCheck::UpdateCheck() {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void UpdateCheck::info(std::string_view text, std::source_location loc) {
  if (logger) logger->info(text, loc);
}

void UpdateCheck::search_app_updates(const Map& server_params, const Map& mode) {
  handle_exceptions_of_class_method([&] {
    info("try to search app updates. mode - " + value_text(mode));
    const Map settings = decoded_settings(server_params);
    if (is_text_true(get_dynamic_settings("is_dev_mode")) || get_installed_app_mode() != "fr") {
      info("the app run in dev mode, skip a check of app updating");
      return;
    }
    std::optional<Map> agent = state_store.get_current_agent();
    if (!agent) {
      info("agent is not registered yet, skip a check of app updating");
      return;
    }
    const std::string agent_key = text_of(required(*agent, "AgentKey"), "AgentKey");
    const Map status = remote_request.check_update_status(agent_key, mode);
    const Map max_version = status.value("Data", Map()).is_object() ? status["Data"].value("MaxVersion", Map()) : Map();
    if (!truth(status.value("IsSuccess", Map(false)))) {
      if (logger) logger->warning("failed to get an update status");
      return;
    }
    try {
      version_parts(max_version, "MaxVersion");
    } catch (const Error& e) {
      // Ending here, not raising: a raise would have the update worker start over at once.
      if (logger) logger->warning("failed to get an update status");
      if (logger) logger->warning(e.what());
      return;
    }
    if (!check_if_app_can_be_updated(settings)) {
      info("an agent can not be updated now");
      return;
    }
    const std::optional<std::string> version = get_last_version_if_current_version_is_less(*agent, max_version);
    if (!version) {
      info("a current agent version is up to date");
      return;
    }
    if (!agent_container_exists()) {
      info("the app does not run in its container, skip a check of app updating");
      return;
    }
    // Everything that can fail without a change comes first.
    const Map utils_path = parse_json(value_text(agent->value("UtilsPath", Map(""))), "UtilsPath");
    info("try to pull new docker image");
    const std::string image_id = pull_image_of_version(container_image(), *version);
    info("try to create a new docker container");
    create_next_container(image_id);

    const Map old_parts = Map::array({(*agent)["MajorVersion"], (*agent)["MinorVersion"], (*agent)["PatchVersion"]});
    const auto parts = version_parts(max_version, "MaxVersion");
    auto restore_version = [&] {
      state_store.update_agent_version(old_parts[0], old_parts[1], old_parts[2], agent_key);
    };
    try {
      info("try to update a current app version locally");
      state_store.update_agent_version(std::to_string(parts[0]), std::to_string(parts[1]), std::to_string(parts[2]),
                                       agent_key);
      (*agent)["MajorVersion"] = std::to_string(parts[0]);
      (*agent)["MinorVersion"] = std::to_string(parts[1]);
      (*agent)["PatchVersion"] = std::to_string(parts[2]);
      info("try to update a current app version on a remote server");
      const Map reply = remote_request.update_agent(*agent, utils_path);
      if (!truth(reply.value("IsSuccess", Map(false)))) {
        throw Error("agent was not updated " + value_text(reply.value("ErrorMessage", Map())));
      }
    } catch (const std::exception&) {
      remove_next_container();
      restore_version();
      throw;
    }
    try {
      info("try to start the new docker container");
      start_next_container();
    } catch (const std::exception&) {
      // The old container runs on: so does the old version, here and at the web service.
      restore_version();
      Map old_agent = *agent;
      old_agent["MajorVersion"] = old_parts[0];
      old_agent["MinorVersion"] = old_parts[1];
      old_agent["PatchVersion"] = old_parts[2];
      const Map reply = remote_request.update_agent(old_agent, utils_path);
      if (!truth(reply.value("IsSuccess", Map(false))) && logger) {
        logger->warning("the old version was not restored on the remote server");
      }
      throw;
    }
    info("try to stop the previous docker container");
    stop_previous_container();
  });
}

bool UpdateCheck::check_if_app_can_be_updated(const Map& server_params) {
  return handle_exceptions_of_class_method([&] {
    info("try to check if the app can be updated");
    const UpdateSettings settings = update_settings_from(server_params);
    bool due_soon = false;
    for (const Map& row : state_store.get_schedule_jobs()) {
      if (check_if_job_will_be_run_soon(row)) due_soon = true;
    }
    if (settings.wait_for_silent_mode && get_pin_interval() != PIN_INTERVAL) return false;
    if (due_soon) return false;
    return !settings.wait_for_jobs || !are_there_running_jobs();
  });
}

bool UpdateCheck::check_if_job_will_be_run_soon(const Map& job) {
  return handle_exceptions_of_class_method([&] {
    info("try to check if a job will be run in 3 minutes");
    return falls_due_soon(job, std::time(nullptr));
  });
}

bool UpdateCheck::are_there_running_jobs() {
  return handle_exceptions_of_class_method([&] {
    info("try to check if there are running jobs");
    for (const Map& row : state_store.get_lost_backups()) {
      if (backup_counts_as_running(logger, row.value("Pid", Map()), row.value("PidStartTime", Map()))) return true;
    }
    return false;
  });
}

std::optional<std::string> UpdateCheck::get_last_version_if_current_version_is_less(const Map& agent,
                                                                                     const Map& app_version) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a last version if a current version is less");
    return newer_version_text(agent, app_version);
  });
}

}  // namespace korvex
