// Which simulators run right now, from the process list and a probe of each one's telemetry
// interface. Nothing is cached: every call lists and probes anew and closes what it opened.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_bridge/types/simulator.hpp"

namespace platform {
class ProcessLister;
}

namespace sim_bridge {

struct DetectedSim {
  std::string name;            // the process name reported for the simulator
  bool api_available = false;  // its telemetry interface opened at the time of the probe
  Simulator simulator = Simulator::Unknown;

  bool operator==(const DetectedSim&) const = default;
};

// The process list could not be read. Not the same as "nothing running": a caller that ends a
// recording when its simulator vanishes must not end it on this.
struct ProcessListUnavailable {
  std::string message;  // "could not list running processes: <system text>"
};

using Detection = std::expected<std::vector<DetectedSim>, ProcessListUnavailable>;

// Where detection looks. Empty members mean the running system's process list and named
// mappings; tests substitute either.
struct DetectionEnv {
  const platform::ProcessLister* lister = nullptr;
  // True when the named mapping can be opened for reading right now.
  std::function<bool(std::string_view mapping_name)> probe;
};

// One entry per simulator found, in the order iRacing, assettoCorsa, assettoCorsaEvo,
// forzaHorizon6, acc, rFactor2, leMansUltimate, automobilista2, raceRoom.
Detection detect_running_sims_now(const DetectionEnv& env = {});
// The same on the calling task (it does its work in one step and never suspends on its own).
asio::awaitable<Detection> detect_running_sims(DetectionEnv env = {});

// Why a named mapping that exists is not used (another user's object, not a regular file), or
// nothing when it is absent or usable.
using RefusalCheck = std::function<std::optional<std::string>(std::string_view mapping_name)>;

// Detection over an already-read set of image names (any case; duplicates count once).
// `refusal`, when given, names the reason a failed probe's mapping was refused in the log.
std::vector<DetectedSim> detect_in_names(const std::vector<std::string>& image_names,
                                         const std::function<bool(std::string_view)>& probe,
                                         const RefusalCheck& refusal = {});

// All three Assetto Corsa EVO pages open, probed in the order physics, graphics, static.
bool probe_acevo_shared_memory(const std::function<bool(std::string_view)>& probe);

// Opens the named mapping read-only and closes it again.
bool probe_mapping(std::string_view mapping_name);

// The system's reason for refusing the named mapping (the RefusalCheck of the running system).
std::optional<std::string> mapping_refusal(std::string_view mapping_name);

}  // namespace sim_bridge
