#include "cli_desk/container_update.h"

#include <set>
#include <vector>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "definitions/values.h"
#include "helper/logger.h"
#include "helper/process.h"

namespace korvex {

namespace {

std::string docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  return run_command(args);
}

// The one object `docker inspect` prints for a container or an image.
Map inspect(const std::string& kind, const std::string& name) {
  const Map list = parse_json(docker({kind, "inspect", name}), "docker " + kind + " inspect output");
  if (!list.is_array() || list.size() != 1 || !list[0].is_object()) {
    throw Error("docker " + kind + " inspect " + name + " gave no single object");
  }
  return list[0];
}

// A member path of an inspect object, null when any step is missing.
Map member(const Map& object, std::initializer_list<const char*> path) {
  const Map* at = &object;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return Map();
    at = &(*at)[key];
  }
  return *at;
}

// One field of a --mount value: quoted (CSV) when it holds a comma or quote.
std::string mount_field(const std::string& key, const std::string& value) {
  std::string field = key + "=" + value;
  if (field.find_first_of(",\"") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The `docker create` options that give a new container the run settings of
// `container`: what the image `image` supplies by itself (its environment and
// labels) is left to the new image.
std::vector<std::string> run_settings(const Map& container, const Map& image) {
  std::vector<std::string> args;
  std::set<std::string> image_env;
  for (const Map& e : member(image, {"Config", "Env"})) image_env.insert(e.get<std::string>());
  for (const Map& e : member(container, {"Config", "Env"})) {
    if (!image_env.count(e.get<std::string>())) args.insert(args.end(), {"--env", e.get<std::string>()});
  }
  const Map image_labels = member(image, {"Config", "Labels"});
  const Map labels = member(container, {"Config", "Labels"});
  if (labels.is_object()) {
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      if (image_labels.is_object() && image_labels.contains(it.key()) && image_labels[it.key()] == it.value()) continue;
      args.insert(args.end(), {"--label", it.key() + "=" + value_text(it.value())});
    }
  }
  for (const Map& m : member(container, {"Mounts"})) {
    const std::string type = value_text(m.value("Type", Map("bind")));
    const std::string source = type == "volume" ? value_text(m.value("Name", Map(""))) : value_text(m.value("Source", Map("")));
    std::string spec = "type=" + type;
    if (!source.empty()) spec += "," + mount_field("source", source);
    spec += "," + mount_field("target", value_text(m.value("Destination", Map(""))));
    if (m.contains("RW") && m["RW"] == false) spec += ",readonly";
    args.insert(args.end(), {"--mount", spec});
  }
  const Map network = member(container, {"HostConfig", "NetworkMode"});
  if (network.is_string() && !network.get<std::string>().empty()) args.insert(args.end(), {"--network", network.get<std::string>()});
  const Map restart = member(container, {"HostConfig", "RestartPolicy", "Name"});
  if (restart.is_string() && !restart.get<std::string>().empty()) {
    std::string policy = restart.get<std::string>();
    const Map retries = member(container, {"HostConfig", "RestartPolicy", "MaximumRetryCount"});
    if (policy == "on-failure" && retries.is_number_integer() && retries.get<long long>() > 0) {
      policy += ":" + std::to_string(retries.get<long long>());
    }
    args.insert(args.end(), {"--restart", policy});
  }
  return args;
}

std::string restart_policy_of(const Map& container) {
  std::string policy = value_text(member(container, {"HostConfig", "RestartPolicy", "Name"}));
  if (policy.empty() || policy == "None") return "no";
  const Map retries = member(container, {"HostConfig", "RestartPolicy", "MaximumRetryCount"});
  if (policy == "on-failure" && retries.is_number_integer() && retries.get<long long>() > 0) {
    policy += ":" + std::to_string(retries.get<long long>());
  }
  return policy;
}

void log_warning(const std::string& text) {
  if (LoggerPtr logger = set_logger()) logger->warning(text);
}

}  // namespace

std::string container_image() { return installation_setting("ContainerImage").value_or("korvex/korvex"); }

bool agent_container_exists() {
  try {
    return run_command_result({"docker", "container", "inspect", kAgentContainer}).exit_code == 0;
  } catch (const Error&) {
    return false;  // no docker program at all
  }
}

std::string pull_image_of_version(const std::string& image, const std::string& version) {
  docker({"pull", image});
  const Map pulled = inspect("image", image);
  const Map label = member(pulled, {"Config", "Labels", kVersionLabel});
  if (label != Map(version)) {
    throw Error("the image " + image + " carries version " + (label.is_string() ? label.get<std::string>() : "none") +
                ", not " + version);
  }
  return text_of(member(pulled, {"Id"}), "image id");
}

void create_next_container(const std::string& image_id) {
  const CommandResult previous = run_command_result({"docker", "container", "inspect", kPreviousContainer});
  if (previous.exit_code == 0) {
    const Map state = inspect("container", kPreviousContainer);
    if (member(state, {"State", "Running"}) == true) {
      throw Error(std::string("the container ") + kPreviousContainer + " is still running");
    }
    docker({"rm", kPreviousContainer});
  }
  const Map current = inspect("container", kAgentContainer);
  const Map old_image = inspect("image", text_of(member(current, {"Image"}), "image of " + std::string(kAgentContainer)));
  std::vector<std::string> args = {"create", "--name", kNextContainer};
  for (std::string& a : run_settings(current, old_image)) args.push_back(std::move(a));
  args.push_back(image_id);
  docker(args);
}

void remove_next_container() {
  try {
    docker({"rm", "--force", kNextContainer});
  } catch (const std::exception& e) {
    log_warning(std::string("the container ") + kNextContainer + " was not removed: " + e.what());
  }
}

void start_next_container() {
  const std::string policy = restart_policy_of(inspect("container", kAgentContainer));
  bool current_renamed = false, next_renamed = false, policy_changed = false;
  try {
    docker({"rename", kAgentContainer, kPreviousContainer});
    current_renamed = true;
    docker({"rename", kNextContainer, kAgentContainer});
    next_renamed = true;
    docker({"update", "--restart", "no", kPreviousContainer});
    policy_changed = true;
    docker({"start", kAgentContainer});
  } catch (const std::exception& e) {
    const std::string failure = e.what();
    // Back to where the update began: the old container under its name.
    try {
      if (next_renamed) docker({"rename", kAgentContainer, kNextContainer});
      if (policy_changed) docker({"update", "--restart", policy, kPreviousContainer});
      if (current_renamed) docker({"rename", kPreviousContainer, kAgentContainer});
    } catch (const std::exception& undo) {
      log_warning(std::string("the containers were not put back: ") + undo.what());
    }
    remove_next_container();
    throw Error(failure);
  }
}

void stop_previous_container() { docker({"stop", kPreviousContainer}); }

}  // namespace korvex
