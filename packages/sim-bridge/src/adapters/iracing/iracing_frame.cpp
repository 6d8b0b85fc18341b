// Telemetry frames and extended telemetry from one snapshot.
#include <charconv>
#include <cmath>
#include <limits>

#include "sim_bridge/adapters/iracing/iracing_translate.hpp"
#include "yaml_values.hpp"

namespace sim_bridge::iracing {
namespace {

constexpr double kGravity = 9.80665;
// yellowFlag is set when at least one of these four bits is present in SessionFlags.
constexpr std::uint32_t kYellowMask = 0xC108;
constexpr std::uint32_t kPitLimiterBit = 0x10;

// An int or bitField variable as its raw 32 bits.
std::optional<std::uint32_t> raw_bits(const IRacingSimState& s, std::string_view name) {
  const VarValue v = s.read_value(name);
  if (auto i = std::get_if<std::int32_t>(&v)) return static_cast<std::uint32_t>(*i);
  if (auto b = std::get_if<std::uint32_t>(&v)) return *b;
  return std::nullopt;
}

// Keeps the bit pattern, so a value published as a bit field reads the same as one published as an
// int.
std::optional<std::int32_t> raw_int(const IRacingSimState& s, std::string_view name) {
  if (auto bits = raw_bits(s, name)) return static_cast<std::int32_t>(*bits);
  return std::nullopt;
}

// The negated test also catches NaN. The upper limit is 2^64, because casting a double that large
// is undefined. Fractions are cut off: 12.3456 s gives 12345.
std::uint64_t timestamp_ms(double session_time) {
  if (!(session_time > 0.0)) return 0;
  const double ms = session_time * 1000.0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Gives the share of the wheel's largest angle, so 2 out of 8 is 0.25. The magnitude of the
// maximum is used, and a missing or near-zero one gives 0 instead of a division by zero.
float steering(const IRacingSimState& s) {
  const auto angle = s.read_f32("SteeringWheelAngle");
  const float a = angle.value_or(0.0f);
  const float m = std::fabs(s.read_f32("SteeringWheelAngleMax").value_or(0.0f));
  if (!std::isfinite(a)) return 0.0f;
  if (!std::isfinite(m) || m < std::numeric_limits<float>::epsilon()) return 0.0f;
  return std::clamp(a / m, -1.0f, 1.0f);
}

// Zero, negative and NaN times count as no lap time, so the field stays empty instead of showing
// 0.
std::optional<double> positive(std::optional<float> v) {
  if (v && *v > 0.0f) return double{*v};
  return std::nullopt;
}

// Reads the second name, as a double, only when the first has no float value.
std::optional<float> delta(const IRacingSimState& s, std::string_view name, std::string_view dd) {
  if (auto v = s.read_f32(name)) return v;
  if (auto v = s.read_f64(dd)) return static_cast<float>(*v);
  return std::nullopt;
}

std::optional<bool> status_at_least_2(const IRacingSimState& s, std::string_view name) {
  if (auto v = s.read_i32(name)) return *v >= 2;
  // Some builds publish the status as a plain bool: true is active.
  return s.read_bool(name);
}

// Lists cars within 25 m along the lap, with a positive distance for those ahead. The list stays
// empty unless CarLeftRight is above 1, and an unknown track length is taken as 4000 m.
std::vector<NearbyCarInfo> nearby_cars(const IRacingSimState& s) {
  std::vector<NearbyCarInfo> out;
  const auto clr = raw_int(s, "CarLeftRight");
  if (!clr || *clr <= 1) return out;
  const std::int32_t player = s.read_i32("PlayerCarIdx").value_or(0);
  const float p = s.read_f32("LapDistPct").value_or(0.0f);
  const float length = iracing_track_length_m(s.yaml()).value_or(4000.0f);
  const auto fractions = s.read_array_f32("CarIdxLapDistPct");
  if (!fractions) return out;
  for (std::size_t i = 0; i < fractions->size(); ++i) {
    if (static_cast<std::int64_t>(i) == player) continue;
    const float f = (*fractions)[i];
    if (f < 0.0f) continue;
    float d = f - p;
    // Takes the shorter way round the lap: with p 0.998 and f 0.002, d goes from -0.996 to 0.004,
    // which is 16 m ahead on a 4000 m track.
    if (d > 0.5f) d -= 1.0f;
    if (d < -0.5f) d += 1.0f;
    const float dist = d * length;
    if (std::fabs(dist) <= 25.0f) out.push_back({static_cast<std::int32_t>(i), dist});
  }
  return out;
}

// A level read as an integer, or a float rounded half away from zero and saturated.
std::optional<std::int32_t> level(const IRacingSimState& s, std::string_view name) {
  if (auto i = s.read_i32(name)) return i;
  auto f = s.read_f32(name);
  if (!f) return std::nullopt;
  // NaN would fail both range checks below and reach an undefined cast.
  if (std::isnan(*f)) return 0;
  const double r = std::round(double{*f});
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::optional<float> brake_bias(const IRacingSimState& s) {
  auto v = s.read_f32("dcBrakeBias");
  if (!v || !std::isfinite(*v) || *v < 0.0f) return std::nullopt;
  if (*v <= 1.0f) return *v * 100.0f;
  return std::min(*v, 100.0f);
}

}  // namespace

// A variable absent from the snapshot leaves its earlier value in place; a null snapshot leaves
// all those values and clears sim_state. s is moved last because the reads above need it.
void IRacingLiveState::take(SimStateRef s) {
  if (s) {
    if (auto v = s->read_i32("ReplayFrameNum")) replay_frame = *v;
    if (auto v = s->read_i32("ReplayFrameNumEnd")) replay_frame_end = *v;
    if (auto v = s->read_f64("SessionTime")) session_time = *v;
    if (auto v = s->read_i32("ReplayPlaySpeed")) {
      replay_speed = static_cast<float>(*v);
      replay_playing = *v != 0;
    }
    // The tape runs at speed 1 while the player drives live too; the game's own flag tells a
    // replay on screen from live driving, so it decides where the game publishes it.
    if (auto v = s->read_bool("IsReplayPlaying")) replay_playing = *v;
    if (auto v = s->read_i32("CamGroupNumber")) camera_group = *v;
    if (auto v = s->read_i32("CamCarIdx")) camera_car_idx = *v;
  }
  sim_state = std::move(s);
}

// Returns a default frame when no snapshot is held. Otherwise a missing plain value becomes 0 or
// false and a missing optional one stays empty, while the session time falls back to the last one
// the live state saw.
TelemetryFrame iracing_build_frame(const IRacingLiveState& state) {
  TelemetryFrame f;
  if (!state.sim_state) return f;
  const IRacingSimState& s = *state.sim_state;
  const YamlNode& root = s.yaml();
  f.sessionTime = s.read_f64("SessionTime").value_or(state.session_time);
  f.timestampMs = timestamp_ms(f.sessionTime);
  const float speed = s.read_f32("Speed").value_or(0.0f);
  f.speedMps = speed;
  f.speedKph = speed * 3.6f;
  f.speedMph = speed * 2.237f;
  f.rpm = s.read_f32("RPM").value_or(0.0f);
  f.rpmMax = yaml_real_f32(yaml_path(&root, {"DriverInfo", "DriverCarRedLine"}));
  // Going through an unsigned byte keeps the low eight bits, so -1 becomes 255 and then -1 again.
  f.gear = static_cast<std::int8_t>(static_cast<std::uint8_t>(s.read_i32("Gear").value_or(0)));
  f.throttle = s.read_f32("Throttle").value_or(0.0f);
  f.brake = s.read_f32("Brake").value_or(0.0f);
  // The game's Clutch is 1 with the pedal released (fully engaged); the frame's 1 is disengaged.
  if (auto clutch = s.read_f32("Clutch")) f.clutch = 1.0f - *clutch;
  f.steering = steering(s);
  f.fuelLiters = s.read_f32("FuelLevel").value_or(0.0f);
  f.fuelCapacity = yaml_real_f32(yaml_path(&root, {"DriverInfo", "DriverCarFuelMaxLtr"}));
  f.lap = s.read_i32("Lap").value_or(0);
  f.lapTime = double{s.read_f32("LapCurrentLapTime").value_or(0.0f)};
  f.bestLapTime = positive(s.read_f32("LapBestLapTime"));
  f.lastLapTime = positive(s.read_f32("LapLastLapTime"));
  f.lapDeltaBest = delta(s, "LapDeltaToSessionBestLap", "LapDeltaToSessionBestLap_DD");
  f.lapDeltaOptimal = delta(s, "LapDeltaToSessionOptimalLap", "LapDeltaToSessionOptimalLap_DD");
  f.trackPct = s.read_f32("LapDistPct").value_or(0.0f);
  f.lapDist = s.read_f32("LapDist").value_or(0.0f);
  f.trackLength = iracing_track_length_m(root).value_or(0.0f);
  f.latG = static_cast<float>(s.read_f32("LatAccel").value_or(0.0f) / kGravity);
  f.lonG = static_cast<float>(s.read_f32("LongAccel").value_or(0.0f) / kGravity);
  // A negative frame number leaves the optional field empty.
  if (state.replay_frame >= 0) f.replayFrame = std::int64_t{state.replay_frame};
  f.onPitRoad = s.read_bool("OnPitRoad").value_or(false);
  // An absent variable gives an empty optional, which is not equal to 1, so the result is false.
  f.inPits = s.read_i32("PlayerTrackSurface") == 1;
  f.drsActive = status_at_least_2(s, "DRS_Status");
  f.p2pActive = status_at_least_2(s, "P2P_Status");
  f.carLeftRight = raw_int(s, "CarLeftRight");
  f.yawNorth = s.read_f32("YawNorth");
  f.nearbyCars = nearby_cars(s);
  f.absActive = s.read_bool("BrakeABSactive").value_or(false);
  f.tcActive = s.read_bool("TractionControl").value_or(false);
  f.yellowFlag = (raw_bits(s, "SessionFlags").value_or(0) & kYellowMask) != 0;
  f.pitLimiter = (raw_bits(s, "EngineWarnings").value_or(0) & kPitLimiterBit) != 0;
  f.incidents = s.read_i32("PlayerCarMyIncidentCount").value_or(0);
  f.incidentLimit = iracing_incident_limit(root);
  return f;
}

// Joins prefix and suffix into the variable name, such as LFtempCL. The L and R readings are the
// left and right edges of the tread, so L is the outer edge on a left tire and the inner edge on a
// right one.
TireCorner iracing_tire_corner(const IRacingSimState& s, std::string_view prefix,
                               const std::optional<std::string>& compound, bool left_side) {
  auto read = [&](std::string_view suffix) {
    std::string name(prefix);
    name += suffix;
    return s.read_f32(name);
  };
  const float cl = read("tempCL").value_or(0.0f);
  const float cm = read("tempCM").value_or(0.0f);
  const float cr = read("tempCR").value_or(0.0f);
  TireCorner c;
  c.tempMiddle = cm;
  c.tempInner = left_side ? cr : cl;
  c.tempOuter = left_side ? cl : cr;
  float sum = 0.0f;
  int n = 0;
  // Zero, negative and non-finite readings are left out of the average: 80, 0 and 90 give 85.
  for (float t : {cl, cm, cr}) {
    if (t > 0.0f && std::isfinite(t)) sum += t, ++n;
  }
  c.tempAvg = n > 0 ? sum / static_cast<float>(n) : 0.0f;
  float wear_sum = 0.0f;
  int wear_n = 0;
  // The readings are the share of tread left, so wear is one minus their mean: 0.9, 0.8 and 0.7
  // give 0.2. Values above 1 count as 1, and with no usable reading the wear is 0.
  for (std::string_view suffix : {"wearL", "wearM", "wearR"}) {
    auto w = read(suffix);
    if (w && std::isfinite(*w) && *w >= 0.0f) wear_sum += std::min(*w, 1.0f), ++wear_n;
  }
  c.wear = wear_n > 0 ? 1.0f - wear_sum / static_cast<float>(wear_n) : 0.0f;
  c.pressure = read("coldPressure").value_or(0.0f);
  c.compound = compound;
  return c;
}

// Builds the plain frame first and takes two of the three G values from it, so both reports agree.
// Without a snapshot only that default frame is filled in.
ExtendedTelemetry iracing_build_extended(const IRacingLiveState& state) {
  ExtendedTelemetry x;
  x.base = iracing_build_frame(state);
  if (!state.sim_state) return x;
  const IRacingSimState& s = *state.sim_state;
  const std::int32_t player = std::max(0, s.read_i32("PlayerCarIdx").value_or(0));
  std::optional<std::string> compound;
  if (auto compounds = s.read_array_i32("CarIdxTireCompound")) {
    // The size check covers a list shorter than the player's index, and a negative entry leaves
    // the compound empty.
    if (static_cast<std::size_t>(player) < compounds->size() && (*compounds)[player] >= 0) {
      compound = "Compound " + std::to_string((*compounds)[player]);
    }
  }
  x.brakeBias = brake_bias(s);
  const float vertical = static_cast<float>(s.read_f32("VertAccel").value_or(0.0f) / kGravity);
  // The array has one compound per car, so the four corners share it.
  x.tires.frontLeft = iracing_tire_corner(s, "LF", compound, true);
  x.tires.frontRight = iracing_tire_corner(s, "RF", compound, false);
  x.tires.rearLeft = iracing_tire_corner(s, "LR", compound, true);
  x.tires.rearRight = iracing_tire_corner(s, "RR", compound, false);
  // Scaled from metres to millimetres, so 0.025 gives 25, in the order left front, right front,
  // left rear, right rear.
  x.suspensionTravel = {s.read_f32("LFshockDefl").value_or(0.0f) * 1000.0f,
                        s.read_f32("RFshockDefl").value_or(0.0f) * 1000.0f,
                        s.read_f32("LRshockDefl").value_or(0.0f) * 1000.0f,
                        s.read_f32("RRshockDefl").value_or(0.0f) * 1000.0f};
  x.waterTemp = s.read_f32("WaterTemp").value_or(0.0f);
  x.oilTemp = s.read_f32("OilTemp").value_or(0.0f);
  x.oilPressure = s.read_f32("OilPress").value_or(0.0f) * 100.0f;
  x.gForces = {x.base.latG, x.base.lonG, vertical};
  // Stays empty when the car publishes no such variable, which keeps that apart from a level of 0.
  x.absLevel = level(s, "dcABS");
  x.tcLevel = level(s, "dcTractionControl");
  return x;
}

}  // namespace sim_bridge::iracing
