// The camera reports and the car number a camera switch uses.
#include "sim_bridge/adapters/iracing/iracing_translate.hpp"
#include "yaml_values.hpp"

namespace sim_bridge::iracing {
namespace {

// Null when no snapshot is held, the path is missing or the node is not a sequence, so callers
// need one check. The pointer leads into the snapshot's document and must not outlive it.
const YamlNode* camera_groups_node(const IRacingLiveState& state) {
  if (!state.sim_state) return nullptr;
  const YamlNode* groups = yaml_path(&state.sim_state->yaml(), {"CameraInfo", "Groups"});
  return groups != nullptr && groups->is_sequence() ? groups : nullptr;
}

// Accepts one leading plus and then digits only: "+12" gives 12, while "12A", "+" and "65536" give
// nothing.
std::optional<std::uint16_t> parse_car_number(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next step, and 65535 * 10 + 9
    // fits in 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Ids count from 1 in list order, so moving a name changes its id. Each group gets one camera,
// named without spaces: "Roll Bar" is group 3 with "CamRollBar".
std::vector<CameraGroupInfo> iracing_default_camera_groups() {
  static constexpr std::string_view kNames[] = {"Nose",      "Gearbox",    "Roll Bar", "Cockpit",
                                                "TV1",       "TV2",        "TV3",      "Chase",
                                                "Far Chase", "Rear Chase", "Blimp"};
  std::vector<CameraGroupInfo> groups;
  std::int32_t id = 1;
  for (std::string_view name : kNames) {
    std::string camera = "Cam";
    for (char c : name) {
      if (c != ' ') camera.push_back(c);
    }
    groups.push_back({id++, std::string(name), {CameraInfo{1, std::move(camera)}}});
  }
  return groups;
}

// The ids come from the live state and the group name from the session document; without a match
// the name stays "Unknown". The camera name is built from its number, so 3 gives "Cam3".
CameraStateInfo iracing_current_camera(const IRacingLiveState& state) {
  CameraStateInfo info;
  info.groupId = state.camera_group;
  info.cameraId = state.camera_number;
  info.targetIdx = state.camera_car_idx;
  info.groupName = "Unknown";
  if (const YamlNode* groups = camera_groups_node(state)) {
    for (const YamlNode& g : groups->children()) {
      // A group without a readable GroupNum yields an empty optional, which never equals the
      // number, so it is skipped.
      if (yaml_i64(g.get("GroupNum")) != std::int64_t{state.camera_group}) continue;
      if (auto name = yaml_text(g.get("GroupName"))) info.groupName = *name;
      break;
    }
  }
  info.cameraName = "Cam" + std::to_string(state.camera_number);
  return info;
}

// Falls back to the built-in list when the document has no groups. Entries with unreadable fields
// stay in the result, with id 0 or the name "Unknown".
std::vector<CameraGroupInfo> iracing_camera_groups(const IRacingLiveState& state) {
  const YamlNode* groups = camera_groups_node(state);
  if (groups == nullptr || groups->size() == 0) return iracing_default_camera_groups();
  std::vector<CameraGroupInfo> out;
  out.reserve(groups->size());
  for (const YamlNode& g : groups->children()) {
    CameraGroupInfo info;
    info.id = yaml_i32(g.get("GroupNum")).value_or(0);
    info.name = yaml_text(g.get("GroupName")).value_or("Unknown");
    const YamlNode* cameras = g.get("Cameras");
    if (cameras != nullptr && cameras->is_sequence() && cameras->size() > 0) {
      for (const YamlNode& c : cameras->children()) {
        info.cameras.push_back({yaml_i32(c.get("CameraNum")).value_or(0),
                                yaml_text(c.get("CameraName")).value_or("Unknown")});
      }
    } else {
      info.cameras.push_back({1, "Cam" + info.name});
    }
    out.push_back(std::move(info));
  }
  return out;
}

// The first driver entry with this CarIdx decides: if its number is absent or not plain digits,
// the search ends with nothing.
std::optional<std::uint16_t> iracing_car_number(const IRacingLiveState& state,
                                                std::int32_t car_idx) {
  if (!state.sim_state) return std::nullopt;
  const YamlNode* drivers = yaml_path(&state.sim_state->yaml(), {"DriverInfo", "Drivers"});
  if (drivers == nullptr || !drivers->is_sequence()) return std::nullopt;
  for (const YamlNode& e : drivers->children()) {
    if (yaml_i64(e.get("CarIdx")) != std::int64_t{car_idx}) continue;
    auto number = yaml_text(e.get("CarNumber"));
    return number ? parse_car_number(*number) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sim_bridge::iracing
