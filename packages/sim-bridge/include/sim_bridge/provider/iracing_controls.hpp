// The iRacing adapter's own operations, outside the contract: broadcast camera and replay
// control. The provider keeps the iRacing adapter through a handle of this type as well, sharing
// the one lock of its SharedAdapter entry.
#pragma once

#include <cstdint>
#include <vector>

#include "sim_bridge/provider/sim_adapter.hpp"
#include "sim_bridge/types/replay.hpp"

namespace sim_bridge {

class IRacingControls : public SimAdapter {
 public:
  // Changing operations run under the write lock, reading ones under the read lock. All fail
  // with notConnected "Rivlet not connected" while iRacing is not connected, sending nothing.
  virtual BridgeTask<void> set_camera_target(std::int32_t car_idx) = 0;
  virtual BridgeTask<void> set_camera_group(std::int32_t group) = 0;
  virtual BridgeTask<CameraStateInfo> get_current_camera() const = 0;
  virtual BridgeTask<std::vector<CameraGroupInfo>> get_camera_groups() const = 0;
  virtual BridgeTask<void> replay_seek_frame(std::int32_t frame) = 0;
  virtual BridgeTask<void> replay_set_speed(float speed) = 0;
  virtual BridgeTask<void> replay_pause() = 0;
  virtual BridgeTask<void> replay_play() = 0;
  virtual BridgeTask<ReplayPositionInfo> get_replay_position() const = 0;
};

using SharedIRacing = Locked<IRacingControls>;

}  // namespace sim_bridge
