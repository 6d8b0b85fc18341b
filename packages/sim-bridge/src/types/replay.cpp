/*
 * Writes replay position and camera data as JSON objects, each opened and closed within one call.
 * CameraStateInfo gives ids and names as flat sibling keys, whereas a CameraGroupInfo carries its
 * cameras under a key of its own.
 */
#include "sim_bridge/types/replay.hpp"

#include <support/json.hpp>

namespace sim_bridge {

void write_json(support::json::Writer& out, const ReplayPositionInfo& p) {
  out.begin_object()
      .field("frame", p.frame)
      .field("totalFrames", p.totalFrames)
      .field("sessionTime", p.sessionTime)
      .field("speed", p.speed)
      .field("isPlaying", p.isPlaying)
      .end_object();
}

void write_json(support::json::Writer& out, const CameraInfo& c) {
  out.begin_object().field("id", c.id).field("name", c.name).end_object();
}

void write_json(support::json::Writer& out, const CameraGroupInfo& g) {
  out.begin_object()
      .field("id", g.id)
      .field("name", g.name)
      .field("cameras", g.cameras)
      .end_object();
}

void write_json(support::json::Writer& out, const CameraStateInfo& s) {
  out.begin_object()
      .field("groupId", s.groupId)
      .field("cameraId", s.cameraId)
      .field("targetIdx", s.targetIdx)
      .field("groupName", s.groupName)
      .field("cameraName", s.cameraName)
      .end_object();
}

}  // namespace sim_bridge
