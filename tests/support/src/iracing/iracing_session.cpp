// The scripted session: the variables it writes, its session text and its laps.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "test_kit/iracing/iracing_game.hpp"

namespace test_kit::iracing {
namespace {

// Length of the per-car arrays. write() stops at the same number of drivers, so the two must
// change together.
constexpr std::int32_t kCars = 64;

// SessionFlags bits the script raises.
constexpr std::uint32_t kCheckered = 0x0001, kWhite = 0x0002, kGreen = 0x0004;

}  // namespace

// The order here fixes each variable's offset, since IRacingImage::build() packs them one after
// another. IRacingSession::write() finds them by name, so a renamed or retyped entry needs the
// same change there.
std::vector<VarSpec> iracing_scripted_vars() {
  // A one-byte variable first: everything after it sits at an odd offset, as in the game's own
  // table, where bools and chars are packed between the 4-byte values.
  return {
      {"IsOnTrack", kBool, 1, "", "1=Car on track physics running"},
      {"SessionTime", kDouble, 1, "s", "Seconds since session start"},
      {"SessionNum", kInt, 1, "", "Session number"},
      {"SessionState", kInt, 1, "irsdk_SessionState", "Session state"},
      {"SessionFlags", kBitField, 1, "irsdk_Flags", "Session flags"},
      {"SessionTimeRemain", kDouble, 1, "s", "Seconds left till session ends"},
      {"SessionLapsTotal", kInt, 1, "", "Total number of laps in session"},
      {"OnPitRoad", kBool, 1, "", "Is the player car on pit road between the cones"},
      {"PlayerCarIdx", kInt, 1, "", "Players carIdx"},
      {"PlayerTrackSurface", kInt, 1, "irsdk_TrkLoc", "Players car track surface type"},
      {"PlayerCarMyIncidentCount", kInt, 1, "", "Players own incident count for this session"},
      {"Lap", kInt, 1, "", "Laps started count"},
      {"LapCompleted", kInt, 1, "", "Laps completed count"},
      {"LapDist", kFloat, 1, "m", "Meters traveled from S/F this lap"},
      {"LapDistPct", kFloat, 1, "%", "Percentage distance around lap"},
      {"LapCurrentLapTime", kFloat, 1, "s", "Estimate of players current lap time"},
      {"LapLastLapTime", kFloat, 1, "s", "Players last lap time"},
      {"LapBestLapTime", kFloat, 1, "s", "Players best lap time"},
      {"Speed", kFloat, 1, "m/s", "GPS vehicle speed"},
      {"RPM", kFloat, 1, "revs/min", "Engine rpm"},
      {"Gear", kInt, 1, "", "-1=reverse  0=neutral  1..n=current gear"},
      {"Throttle", kFloat, 1, "%", "0=off throttle to 1=full throttle"},
      {"Brake", kFloat, 1, "%", "0=brake released to 1=max pedal force"},
      {"Clutch", kFloat, 1, "%", "0=disengaged to 1=fully engaged"},
      {"SteeringWheelAngle", kFloat, 1, "rad", "Steering wheel angle"},
      {"SteeringWheelAngleMax", kFloat, 1, "rad", "Steering wheel max angle"},
      {"FuelLevel", kFloat, 1, "l", "Liters of fuel remaining"},
      {"EngineWarnings", kBitField, 1, "irsdk_EngineWarnings", "Bitfield for warning lights"},
      {"LatAccel", kFloat, 1, "m/s^2", "Lateral acceleration"},
      {"LongAccel", kFloat, 1, "m/s^2", "Longitudinal acceleration"},
      {"VertAccel", kFloat, 1, "m/s^2", "Vertical acceleration"},
      {"AirTemp", kFloat, 1, "C", "Temperature of air at start/finish line"},
      {"TrackTempCrew", kFloat, 1, "C", "Temperature of track measured by crew"},
      {"WaterTemp", kFloat, 1, "C", "Engine coolant temp"},
      {"OilTemp", kFloat, 1, "C", "Engine oil temperature"},
      {"ReplayFrameNum", kInt, 1, "", "Integer replay frame number (60 per second)"},
      {"ReplayFrameNumEnd", kInt, 1, "", "Integer replay frame number from end of tape"},
      {"ReplayPlaySpeed", kInt, 1, "", "Replay playback speed"},
      {"IsReplayPlaying", kBool, 1, "", "0=replay not playing  1=replay playing"},
      {"CamGroupNumber", kInt, 1, "", "Active camera group number"},
      {"CamCarIdx", kInt, 1, "", "Active camera's focus car index"},
      {"CarLeftRight", kBitField, 1, "irsdk_CarLeftRight", "Notify if car is to the left or right"},
      {"CarIdxLapDistPct", kFloat, kCars, "%", "Percentage distance around lap by car index"},
      {"CarIdxLap", kInt, kCars, "", "Laps started by car index"},
      {"CarIdxLapCompleted", kInt, kCars, "", "Laps completed by car index"},
      {"CarIdxPosition", kInt, kCars, "", "Cars position in race by car index"},
      {"CarIdxClassPosition", kInt, kCars, "", "Cars class position in race by car index"},
      {"CarIdxLastLapTime", kFloat, kCars, "s", "Cars last lap time"},
      {"CarIdxBestLapTime", kFloat, kCars, "s", "Cars best lap time"},
      {"CarIdxEstTime", kFloat, kCars, "s", "Estimated time to reach current location on track"},
      {"CarIdxOnPitRoad", kBool, kCars, "", "On pit road between the cones by car index"},
      {"CarIdxTrackSurface", kInt, kCars, "irsdk_TrkLoc", "Track surface type by car index"},
      {"CarIdxTireCompound", kInt, kCars, "", "Cars current tire compound"},
  };
}

std::string iracing_scripted_yaml(const IRacingScript& s, std::int32_t /*session_state*/) {
  std::ostringstream y;
  // Together with std::fixed this prints floating-point values with two decimals, so a track
  // length of 4.256 reads 4.26. Integers and the literal numbers in the text are not affected.
  y.precision(2);
  y << std::fixed;
  y << "---\nWeekendInfo:\n"
    << " TrackName: pacefold raceway\n"
    << " TrackID: " << s.track_id << "\n"
    << " TrackLength: " << s.track_length_km << " km\n"
    << " TrackDisplayName: " << s.track << "\n"
    << " TrackConfigName: " << s.config << "\n"
    << " TrackCity: " << s.city << "\n"
    << " TrackCountry: " << s.country << "\n"
    << " SubSessionID: 0\n"
    << " Official: 0\n"
    << " WeekendOptions:\n"
    << "  IncidentLimit: unlimited\n"
    << "\nSessionInfo:\n Sessions:\n"
    << " - SessionNum: 0\n   SessionLaps: " << (s.laps > 0 ? std::to_string(s.laps) : "unlimited")
    << "\n   SessionType: Practice\n   SessionName: " << s.session_name << "\n"
    << "\nCameraInfo:\n Groups:\n"
    << " - GroupNum: 1\n   GroupName: Nose\n   Cameras:\n   - CameraNum: 1\n     CameraName: "
       "CamNose\n"
    << " - GroupNum: 2\n   GroupName: TV1\n"
    << "\nDriverInfo:\n"
    << " DriverCarIdx: " << s.player_idx << "\n"
    << " DriverCarRedLine: 8500.000\n"
    << " DriverCarFuelMaxLtr: 100.000\n"
    << " Drivers:\n";
  // A driver's place in the list is its CarIdx, the same index that write() uses for the per-car
  // arrays and that player_idx refers to. Car ID and rating are derived from it: index 2 gives 103
  // and 1700.
  for (std::size_t i = 0; i < s.drivers.size(); ++i) {
    const auto& d = s.drivers[i];
    y << " - CarIdx: " << i << "\n"
      << "   UserName: " << d.name << "\n"
      << "   TeamName: " << d.name << "\n"
      << "   CarNumber: \"" << d.number << "\"\n"
      << "   CarPath: " << (d.pace_car ? "safety pcporsche911cup" : "kestrelgt3") << "\n"
      << "   CarID: " << (d.pace_car ? 200 : 101 + static_cast<int>(i)) << "\n"
      << "   CarIsPaceCar: " << (d.pace_car ? 1 : 0) << "\n"
      << "   CarIsAI: 0\n"
      << "   CarScreenName: " << d.car << "\n"
      << "   CarScreenNameShort: " << d.car << "\n"
      << "   CarClassShortName: \n"
      << "   CarClassID: 0\n"
      << "   CarClassColor: 0xffda59\n"
      << "   IRating: " << 1500 + 100 * static_cast<int>(i) << "\n"
      << "   LicLevel: 12\n"
      << "   LicSubLevel: 349\n"
      << "   LicString: A 3.49\n"
      << "   LicColor: 0x0153db\n"
      << "   IsSpectator: 0\n"
      << "   ClubName: Iberia\n";
  }
  y << "\n...\n";
  return y.str();
}

// fuel_ is read from script_, so script_ must be declared first in the class.
IRacingSession::IRacingSession(IRacingScript script)
    : script_(std::move(script)), fuel_(script_.fuel_l) {}

// Takes the number of laps already completed, so 0 means the first lap. Past the end of the list
// the last entry repeats: with 90 and 88, lap 0 lasts 90 s and laps 1, 2 and 5 last 88 s. An empty
// list means 90 s for each lap.
double IRacingSession::lap_length(std::int32_t lap) const {
  const auto& laps = script_.lap_seconds;
  if (laps.empty()) return 90.0;
  return laps[std::min<std::size_t>(static_cast<std::size_t>(std::max(lap, 0)), laps.size() - 1)];
}

// Advances the clock and, until the finish, the player's lap. At most one lap is completed per
// call, so dt should be shorter than a lap. Session time keeps running after the finish, which
// lets the other cars drive on.
void IRacingSession::step(double dt) {
  session_time_ += dt;
  if (!finished_) {
    lap_time_ += dt;
    // Read before completed_ goes up, so this is the length of the lap being driven and not of the
    // next one.
    const double length = lap_length(completed_);
    if (lap_time_ >= length) {
      // The remainder is carried over: a 90 s lap that ends at 90.01 starts the next one at 0.01.
      // Resetting to 0 would make the laps drift away from session time.
      lap_time_ -= length;
      ++completed_;
      // Stores the lap's number, counted from 1, and its scripted length rather than a time
      // measured in frames.
      records_.push_back({completed_, length});
      // Zero starts the countdown to showing the lap time; a negative value means nothing is
      // pending.
      frames_since_line_ = 0;
      fuel_ = std::max(0.0f, fuel_ - script_.fuel_per_lap_l);
      // With laps at 0 the session never finishes.
      if (script_.laps > 0 && completed_ >= script_.laps) finished_ = true;
    }
  }
  // The game shows the finished lap's time only a few frames after the line.
  if (frames_since_line_ >= 0 && !records_.empty()) {
    // With a delay of 3 the crossing step counts 0 to 1, the next two reach 3, and the third step
    // after the line shows the time. A delay of 0 shows it in the crossing step itself. Another
    // crossing within the delay restarts the count, and only the newer time appears.
    if (frames_since_line_ >= script_.last_lap_delay_frames) {
      last_lap_ = static_cast<float>(records_.back().seconds);
      // A negative best lap means none has been set, so the first time is taken as it is.
      best_lap_ = best_lap_ < 0 ? last_lap_ : std::min(best_lap_, last_lap_);
      frames_since_line_ = -1;
    } else {
      ++frames_since_line_;
    }
  }
}

// Writes one complete frame from the current state without advancing it, so two calls in a row
// give the same values. step() does all the moving.
void IRacingSession::write(VarBuffer& b) const {
  const double length_m = script_.track_length_km * 1000.0;
  const double lap_len = lap_length(completed_);
  // Held below 1, so the car never shows a full lap while LapCompleted still has the old count.
  // After the finish it stays at 0, on the line.
  const double fraction = finished_ ? 0.0 : std::clamp(lap_time_ / lap_len, 0.0, 0.9999);
  // pit_on_lap counts from 1 while completed_ counts finished laps: a value of 3 matches when two
  // laps are done. The car is then on pit road for the last tenth of that lap, up to the line.
  const bool on_pit_road = !finished_ && script_.pit_on_lap == completed_ + 1 && fraction >= 0.9;
  std::uint32_t flags = kGreen;
  // In a 5-lap session white joins green once four laps are done, giving 0x0006. The checkered
  // flag then replaces both, and an override replaces whatever was worked out.
  if (script_.laps > 0 && completed_ + 1 == script_.laps) flags |= kWhite;
  if (finished_) flags = kCheckered;
  if (flags_override_) flags = *flags_override_;

  b.set<bool>("IsOnTrack", true);
  b.set<double>("SessionTime", session_time_);
  b.set<std::int32_t>("SessionNum", 0);
  b.set<std::int32_t>("SessionState", finished_ ? 5 : 4);
  b.set<std::uint32_t>("SessionFlags", flags);
  b.set<double>("SessionTimeRemain", 604800.0);
  // With no lap limit 32767 is written; the session text says "unlimited" in the same case.
  b.set<std::int32_t>("SessionLapsTotal", script_.laps > 0 ? script_.laps : 32767);
  b.set<bool>("OnPitRoad", on_pit_road);
  b.set<std::int32_t>("PlayerCarIdx", script_.player_idx);
  b.set<std::int32_t>("PlayerTrackSurface", on_pit_road ? 2 : 3);
  b.set<std::int32_t>("PlayerCarMyIncidentCount", 0);
  b.set<std::int32_t>("Lap", completed_ + 1);
  b.set<std::int32_t>("LapCompleted", completed_);
  b.set<float>("LapDist", static_cast<float>(fraction * length_m));
  b.set<float>("LapDistPct", static_cast<float>(fraction));
  b.set<float>("LapCurrentLapTime", static_cast<float>(lap_time_));
  b.set<float>("LapLastLapTime", last_lap_);
  b.set<float>("LapBestLapTime", best_lap_);
  // The lap's average speed: 5 km in 100 s gives 50 m/s throughout. The lower pit value is for
  // show only, since the lap position still follows lap time.
  const float speed = on_pit_road ? 22.2f : static_cast<float>(length_m / lap_len);
  b.set<float>("Speed", speed);
  b.set<float>("RPM", 6500.0f);
  b.set<std::int32_t>("Gear", on_pit_road ? 2 : 4);
  b.set<float>("Throttle", 0.8f);
  b.set<float>("Brake", 0.0f);
  b.set<float>("Clutch", 1.0f);
  b.set<float>("SteeringWheelAngle", 0.1f);
  b.set<float>("SteeringWheelAngleMax", 7.85f);
  b.set<float>("FuelLevel", fuel_);
  b.set<std::uint32_t>("EngineWarnings", on_pit_road ? 0x10u : 0u);
  b.set<float>("LatAccel", 4.9f);
  b.set<float>("LongAccel", 0.0f);
  b.set<float>("VertAccel", 9.81f);
  // Comes after the fixed values above, so a set motion replaces them. Speed, RPM, gear and
  // vertical acceleration keep the scripted values.
  if (motion_) {
    // Pedals 0..1 with Clutch 1 fully engaged; accelerations in m/s².
    const CarMotion& m = *motion_;
    b.set<float>("Throttle", static_cast<float>(m.throttle));
    b.set<float>("Brake", static_cast<float>(m.brake));
    // The two scales run in opposite directions: a motion clutch of 0.25 is written as 0.75.
    b.set<float>("Clutch", static_cast<float>(1.0 - m.clutch));
    // Scaled by the same 7.85 that is written as SteeringWheelAngleMax, so 0.5 gives half of full
    // lock, 3.925 rad.
    b.set<float>("SteeringWheelAngle", static_cast<float>(m.steering * 7.85));
    b.set<float>("LatAccel", static_cast<float>(m.right_g * kStandardGravity));
    b.set<float>("LongAccel", static_cast<float>(m.forward_g * kStandardGravity));
  }
  b.set<float>("AirTemp", 21.5f);
  b.set<float>("TrackTempCrew", 33.0f);
  b.set<float>("WaterTemp", 88.0f);
  b.set<float>("OilTemp", 95.0f);
  // Derived from session time at 60 per second whatever the script's own frame rate is: 2.5 s
  // gives frame 150.
  b.set<std::int32_t>("ReplayFrameNum", static_cast<std::int32_t>(session_time_ * 60.0));
  b.set<std::int32_t>("ReplayFrameNumEnd", 1);
  b.set<std::int32_t>("ReplayPlaySpeed", 1);  // the tape runs live at normal speed
  b.set<bool>("IsReplayPlaying", false);
  b.set<std::int32_t>("CamGroupNumber", 2);
  b.set<std::int32_t>("CamCarIdx", script_.player_idx);
  b.set<std::uint32_t>("CarLeftRight", 1u);

  // Every car's progress; the pace car waits in the pits.
  struct Progress {
    std::int32_t idx;
    double distance;  // laps
  };
  std::vector<Progress> order;
  for (std::size_t i = 0; i < std::min<std::size_t>(script_.drivers.size(), 64); ++i) {
    const auto& d = script_.drivers[i];
    const auto c = static_cast<std::int32_t>(i);
    // The pace car never enters the order below, so it takes no position from the others. Its
    // remaining per-car values keep what the buffer started with, which is 0 in a new VarBuffer.
    if (d.pace_car) {
      b.set<float>("CarIdxLapDistPct", -1.0f, c);
      b.set<std::int32_t>("CarIdxTrackSurface", -1, c);
      b.set<std::int32_t>("CarIdxLap", -1, c);
      continue;
    }
    double laps_done = 0.0;
    double frac = 0.0;
    float last = -1.0f;
    // The player follows the scripted laps, so these arrays agree with the single-car variables
    // above.
    if (c == script_.player_idx) {
      laps_done = completed_;
      frac = fraction;
      last = last_lap_;
    } else {
      // Other cars lap at a constant pace from time zero, so their lap_seconds must not be 0. At
      // 200 s a car with 80 s laps has done 2.5: two laps completed, half way round, on lap 3.
      const double total = session_time_ / d.lap_seconds;
      laps_done = std::floor(total);
      frac = total - laps_done;
      // Stays at -1 until the car has finished a lap.
      if (laps_done >= 1) last = static_cast<float>(d.lap_seconds);
    }
    // Whole laps plus the fraction make one number that can be compared between cars of different
    // pace.
    order.push_back({c, laps_done + frac});
    b.set<float>("CarIdxLapDistPct", static_cast<float>(frac), c);
    b.set<std::int32_t>("CarIdxLap", static_cast<std::int32_t>(laps_done) + 1, c);
    b.set<std::int32_t>("CarIdxLapCompleted", static_cast<std::int32_t>(laps_done), c);
    b.set<float>("CarIdxLastLapTime", last, c);
    // A constant pace makes the last lap also the best one; only the player has a separate best.
    b.set<float>("CarIdxBestLapTime", c == script_.player_idx ? best_lap_ : last, c);
    const double pace = c == script_.player_idx ? lap_len : d.lap_seconds;
    // Time to reach this point at the car's own pace: half of an 80 s lap gives 40 s.
    b.set<float>("CarIdxEstTime", static_cast<float>(frac * pace), c);
    b.set<bool>("CarIdxOnPitRoad", c == script_.player_idx && on_pit_road, c);
    b.set<std::int32_t>("CarIdxTrackSurface", c == script_.player_idx && on_pit_road ? 2 : 3, c);
    b.set<std::int32_t>("CarIdxTireCompound", 0, c);
  }
  // The sort is stable, so cars at equal distance keep the driver list's order. At time zero that
  // is the whole field.
  std::stable_sort(order.begin(), order.end(),
                   [](const Progress& a, const Progress& b) { return a.distance > b.distance; });
  // Positions start at 1. The class position equals the overall one because the session text puts
  // each car in class 0.
  for (std::size_t p = 0; p < order.size(); ++p) {
    b.set<std::int32_t>("CarIdxPosition", static_cast<std::int32_t>(p + 1), order[p].idx);
    b.set<std::int32_t>("CarIdxClassPosition", static_cast<std::int32_t>(p + 1), order[p].idx);
  }
}

}  // namespace test_kit::iracing
