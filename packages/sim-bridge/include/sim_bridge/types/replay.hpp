/*
 * Value records for the replay position and for the available and current cameras, each with a
 * JSON writer. A CameraGroupInfo owns its list of cameras, while CameraStateInfo names the current
 * choice by numbers and carries copies of the names, so it can be shown without looking up the
 * list.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_bridge/types/json_fwd.hpp"

namespace sim_bridge {

struct ReplayPositionInfo {
  std::int32_t frame = 0;
  std::int32_t totalFrames = 0;
  double sessionTime = 0.0;  // s
  float speed = 0.0f;        // 1.0 normal, negative backwards
  bool isPlaying = false;

  bool operator==(const ReplayPositionInfo&) const = default;
};

struct CameraInfo {
  std::int32_t id = 0;  // within its group
  std::string name;

  bool operator==(const CameraInfo&) const = default;
};

struct CameraGroupInfo {
  std::int32_t id = 0;  // what set_camera_group takes
  std::string name;
  std::vector<CameraInfo> cameras;

  bool operator==(const CameraGroupInfo&) const = default;
};

struct CameraStateInfo {
  std::int32_t groupId = 0;
  // Meaningful only together with groupId, since camera ids are unique just within a group: camera
  // 2 of group 1 is not camera 2 of group 3.
  std::int32_t cameraId = 0;
  std::int32_t targetIdx = 0;  // car index
  std::string groupName;
  std::string cameraName;

  bool operator==(const CameraStateInfo&) const = default;
};

void write_json(support::json::Writer& out, const ReplayPositionInfo& position);
void write_json(support::json::Writer& out, const CameraInfo& camera);
void write_json(support::json::Writer& out, const CameraGroupInfo& group);
void write_json(support::json::Writer& out, const CameraStateInfo& state);

}  // namespace sim_bridge
