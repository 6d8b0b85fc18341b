// What the recorder is doing right now, as one record that the recording task writes and every
// reader copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sim_bridge/provider/locked.hpp>
#include <string>
#include <string_view>
#include <support/json.hpp>
#include <vector>

namespace pacefold {

enum class RecordingState : std::uint8_t { Idle, Connecting, WaitingForSession, Recording, Error };

// "idle", "connecting", "waitingForSession", "recording", "error".
std::string_view wire_name(RecordingState state) noexcept;

// Members in JSON key order.
struct RecorderStatus {
  RecordingState state = RecordingState::Idle;
  std::optional<std::string> simName;
  std::optional<std::string> sessionId;
  std::optional<std::string> trackName;
  std::optional<std::string> trackInternalId;
  std::optional<std::string> carName;
  std::optional<std::string> carInternalId;
  std::int32_t currentLap = 0;
  std::int32_t lapsRecorded = 0;
  std::uint64_t samplesBuffered = 0;
  std::vector<std::string> warnings;
  std::optional<std::string> acInstallDir;
  bool isReplay = false;
  bool recordReplays = false;

  bool operator==(const RecorderStatus&) const = default;
};

void write_json(support::json::Writer& w, RecordingState state);
void write_json(support::json::Writer& w, const RecorderStatus& status);
// The compact JSON text (all fourteen keys).
std::string to_json_text(const RecorderStatus& status);
// The same as a generic value, the payload of "recorder-status".
support::json::Value to_json_value(const RecorderStatus& status);

// The status a pass leaves when a simulator runs but cannot be connected: idle, no simulator,
// and the reason in its warnings. It stays through the reset between passes, so that the window
// keeps showing why nothing records instead of flickering through "connecting".
bool holds_connection_warning(const RecorderStatus& status);

// The managed state: a shared handle to the one status behind an asynchronous reader-writer lock.
struct RecorderState {
  sim_bridge::Locked<RecorderStatus> status = sim_bridge::Locked<RecorderStatus>::make();
};

}  // namespace pacefold
