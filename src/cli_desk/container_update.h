// The container half of the self-update, through the docker CLI: the agent's
// container "korvex_linux" is replaced by one made from the new image with the
// same run settings, and the old one is kept as "korvex_linux_previous".
#pragma once

#include <string>

namespace korvex {

inline constexpr const char* kAgentContainer = "korvex_linux";
inline constexpr const char* kNextContainer = "korvex_linux_next";
inline constexpr const char* kPreviousContainer = "korvex_linux_previous";
// The image label that names the agent version an image carries.
inline constexpr const char* kVersionLabel = "org.opencontainers.image.version";

// The image the self-update pulls: the installation setting ContainerImage,
// "korvex/korvex" when it is not set.
std::string container_image();

// True when the container runtime knows the agent's container; false when
// docker is missing or the container does not exist (a host installation).
bool agent_container_exists();

// Pulls `image` and checks that its version label equals `version`; returns
// the pulled image's id. Fails with docker's error output, or with "the image
// <image> carries version <label>, not <version>".
std::string pull_image_of_version(const std::string& image, const std::string& version);

// Removes a stopped korvex_linux_previous, then creates korvex_linux_next from
// `image_id` with korvex_linux's run settings (environment and labels of its
// own, mounts, network, restart policy). Fails with docker's error output
// (a running korvex_linux_previous, a name conflict), creating nothing.
void create_next_container(const std::string& image_id);

// Removes korvex_linux_next; failures are logged, never raised.
void remove_next_container();

// Puts the new container in place: korvex_linux becomes korvex_linux_previous
// with restart policy "no", korvex_linux_next becomes korvex_linux and starts.
// Any failure undoes the renames and the restart policy, removes the new
// container and raises docker's error output.
void start_next_container();

// Stops korvex_linux_previous, which ends this process when it runs inside it.
void stop_previous_container();

}  // namespace korvex
