// The session with its track and weather, and the iRacing extras.
#include <charconv>
#include <cmath>
#include <support/text.hpp>

#include "sim_bridge/adapters/iracing/iracing_translate.hpp"
#include "yaml_values.hpp"

namespace sim_bridge::iracing {
namespace {

// Finds the entry of SessionInfo.Sessions that SessionNum points to and classifies it by words in
// its SessionName. A missing SessionNum counts as 0, so the first entry is used. A missing list,
// an index past the end or an absent name gives Unknown.
SessionType session_type(const IRacingSimState& s) {
  const std::int32_t index = s.read_i32("SessionNum").value_or(0);
  const YamlNode* sessions = yaml_path(&s.yaml(), {"SessionInfo", "Sessions"});
  // The negative check has to come before the cast to size_t below, which would turn -1 into a
  // huge index.
  if (sessions == nullptr || !sessions->is_sequence() || index < 0) return SessionType::Unknown;
  const YamlNode* session = sessions->at(static_cast<std::size_t>(index));
  auto name = yaml_text(session != nullptr ? session->get("SessionName") : nullptr);
  if (!name) return SessionType::Unknown;
  const std::string lower = lower_unicode(*name);
  // The order matters, because the first needle contained in the name wins. "Open Qualify" holds
  // both "qualify" and "open" and becomes Qualify, since that row stands earlier. Needles must be
  // lower case to match the lowered name.
  static constexpr std::pair<std::string_view, SessionType> kTests[] = {
      {"race", SessionType::Race},
      {"qualify", SessionType::Qualify},
      {"qual", SessionType::Qualify},
      {"practice", SessionType::Practice},
      {"open", SessionType::Practice},
      {"warmup", SessionType::Warmup},
      {"warm", SessionType::Warmup},
      {"time trial", SessionType::TimeTrial},
      {"timetrial", SessionType::TimeTrial},
      {"lone", SessionType::LonePractice},
      {"offline", SessionType::OfflineTesting},
      {"testing", SessionType::OfflineTesting},
  };
  for (const auto& [needle, type] : kTests) {
    if (lower.find(needle) != std::string::npos) return type;
  }
  return SessionType::Unknown;
}

FlagState flag(const IRacingSimState& s) {
  const auto bits = static_cast<std::uint32_t>(s.read_i32("SessionFlags").value_or(0));
  // Several bits can be set at once and the table order, not the bit value, sets the priority.
  // With 0x0018 both Red (0x0010) and Yellow (0x0008) are set, and Red is returned.
  static constexpr std::pair<std::uint32_t, FlagState> kOrder[] = {
      {0x0001, FlagState::Checkered},    {0x0010, FlagState::Red},
      {0x0100, FlagState::YellowWaving}, {0x0008, FlagState::Yellow},
      {0x0004, FlagState::Green},        {0x0002, FlagState::White},
      {0x0020, FlagState::Blue},         {0x0800, FlagState::Black},
      {0x0200, FlagState::StartReady},   {0x0400, FlagState::StartHidden},
  };
  for (const auto& [bit, state] : kOrder) {
    if ((bits & bit) != 0) return state;
  }
  return FlagState::None;
}

SessionState session_state(std::optional<std::int32_t> v) {
  // The range test guards the cast below, which relies on the SessionState enumerators being
  // numbered like the raw values 0 to 6. A new state needs both the enumerator and this limit
  // changed.
  if (!v || *v < 0 || *v > 6) return SessionState::Invalid;
  return static_cast<SessionState>(*v);
}

// The first whitespace-delimited token of a text, parsed as a decimal number.
std::optional<double> first_token_number(std::string_view text) {
  std::string_view digits = first_token(text);
  if (digits.empty()) return std::nullopt;
  // std::from_chars accepts a leading minus but no leading plus, so the plus is dropped by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole token has to be consumed. "3.70 km" yields 3.7 because the unit is a separate token,
  // while "3.70km" stops at the 'k' and yields nothing.
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<float> iracing_track_length_m(const YamlNode& root) {
  auto text = yaml_text(yaml_path(&root, {"WeekendInfo", "TrackLength"}));
  if (!text) return std::nullopt;
  auto km = first_token_number(*text);
  if (!km) return std::nullopt;
  // The number is taken as kilometres and the unit after it is not looked at, so "3.70 km" becomes
  // 3700 metres.
  return static_cast<float>(*km * 1000.0);
}

std::int32_t iracing_incident_limit(const YamlNode& root) {
  auto text = yaml_text(yaml_path(&root, {"WeekendInfo", "WeekendOptions", "IncidentLimit"}));
  if (!text) return 0;
  // A result of 0 stands for an absent limit as well as for text that is not a number, so callers
  // cannot tell the two apart.
  return parse_decimal_i32(*text).value_or(0);
}

SessionInfo iracing_build_session(const IRacingLiveState& state) {
  SessionInfo info;
  // Without a snapshot the caller gets a default-constructed SessionInfo, not the fallback values
  // used below.
  if (!state.sim_state) return info;
  const IRacingSimState& s = *state.sim_state;
  const YamlNode& root = s.yaml();
  const YamlNode* weekend = root.get("WeekendInfo");
  // Lets each track field below be looked up without its own check for a missing WeekendInfo
  // section.
  auto weekend_key = [&](std::string_view key) {
    return weekend != nullptr ? weekend->get(key) : nullptr;
  };

  WeatherInfo& w = info.weather;
  w.ambientTemp = s.read_f32("AirTemp").value_or(25.0f);
  w.trackTemp = s.read_f32("TrackTempCrew").value_or(30.0f);
  w.windSpeed = s.read_f32("WindVel").value_or(0.0f);
  // Radians to degrees: 57.29578 is 180 / pi, so 1.5708 becomes about 90.
  w.windDirection = s.read_f32("WindDir").value_or(0.0f) * 57.29578f;
  // The scaling runs inside the optional, before the fallback applies. A reading of 0.55 becomes
  // 55, while a missing one becomes 50 and is not multiplied. The pressure below works the same
  // way.
  w.humidity =
      s.read_f32("RelativeHumidity").transform([](float h) { return h * 100.0f; }).value_or(50.0f);
  w.pressure = s.read_f32("AirPressure")
                   .transform([](float p) { return p * 33.8639f; })
                   .value_or(1013.2076f);
  w.airDensity = s.read_f32("AirDensity");
  w.fog = s.read_f32("FogLevel").value_or(0.0f);
  w.rain = s.read_f32("Precipitation").value_or(0.0f);
  // Clamped from both sides: negative readings become 0 here, and the next line caps the ratio at
  // 1, so 3 gives 0.5 and 9 gives 1.
  const std::int32_t wetness = std::max(0, s.read_i32("TrackWetness").value_or(0));
  w.trackWetness = std::min(static_cast<float>(wetness) / 6.0f, 1.0f);
  w.isWet = w.trackWetness > 0.1f;

  info.sessionType = session_type(s);

  TrackInfo& t = info.track;
  t.name = yaml_text(weekend_key("TrackDisplayName")).value_or("");
  t.config = yaml_text(weekend_key("TrackConfigName"));
  // The configuration is appended only when it holds text, which avoids a dangling separator:
  // "Oval" with "Short" gives "Oval - Short", and "Oval" alone stays "Oval".
  t.displayName = t.config && !t.config->empty() ? t.name + " - " + *t.config : t.name;
  t.length = iracing_track_length_m(root).value_or(0.0f);
  if (auto id = yaml_i64(weekend_key("TrackID"))) t.id = std::to_string(*id);
  t.city = yaml_text(weekend_key("TrackCity"));
  t.country = yaml_text(weekend_key("TrackCountry"));

  info.flag = flag(s);
  info.incidentLimit = iracing_incident_limit(root);
  info.sessionState = session_state(s.read_i32("SessionState"));
  const auto on_track = s.read_i32("IsOnTrack");
  info.isActive = on_track ? *on_track != 0 : info.sessionState == SessionState::Racing;
  info.timeRemaining = s.read_f64("SessionTimeRemain");
  info.lapsTotal = s.read_i32("SessionLapsTotal");
  std::int32_t completed = 0;
  // LapCompleted takes precedence whenever it can be read, even if it is negative. Only without it
  // is the count derived from the current lap, so Lap 5 means 4 completed.
  if (auto lc = s.read_i32("LapCompleted")) {
    completed = *lc;
  } else if (auto lap = s.read_i32("Lap")) {
    // Subtracting 1 from the smallest int32 would overflow, which is undefined for signed
    // integers, so that value maps to 0.
    completed = *lap == std::numeric_limits<std::int32_t>::min() ? 0 : *lap - 1;
  }
  // Lap 0 gives -1 above, and a negative count is reported as 0.
  info.lapsCompleted = std::max(0, completed);
  return info;
}

IRacingExtras iracing_build_extras(const IRacingLiveState& state) {
  IRacingExtras x;
  // The replay and camera fields come straight from the live state, so they are filled even when
  // there is no snapshot and the function returns early below.
  x.replayAvailable = true;
  x.replayFrame = state.replay_frame;
  x.replayFrameCount = state.replay_frame_end;
  x.replaySpeed = state.replay_speed;
  x.replayPlaying = state.replay_playing;
  x.cameraGroup = state.camera_group;
  x.camera = state.camera_number;
  x.cameraTargetIdx = state.camera_car_idx;
  if (!state.sim_state) return x;
  const IRacingSimState& s = *state.sim_state;
  const YamlNode& root = s.yaml();

  // With the fallback of -1 no ordinary entry matches, so the driver fields stay unset when
  // DriverCarIdx is missing.
  const std::int64_t player =
      yaml_i64(yaml_path(&root, {"DriverInfo", "DriverCarIdx"})).value_or(-1);
  const YamlNode* drivers = yaml_path(&root, {"DriverInfo", "Drivers"});
  if (drivers != nullptr && drivers->is_sequence()) {
    for (const YamlNode& entry : drivers->children()) {
      // An entry without a CarIdx is an empty optional, which compares unequal to every number, so
      // it is skipped too.
      if (yaml_i64(entry.get("CarIdx")) != player) continue;
      x.irating = yaml_i32(entry.get("IRating"));
      if (auto sub = yaml_i64(entry.get("LicSubLevel"))) {
        // The sub level is stored in hundredths: 342 becomes 3.42.
        x.safetyRating = static_cast<float>(*sub) / 100.0f;
      }
      x.license = yaml_text(entry.get("LicString"));
      break;
    }
  }
  const YamlNode* weekend = root.get("WeekendInfo");
  std::optional<std::int64_t> official = yaml_i64(weekend ? weekend->get("Official") : nullptr);
  // The flag is looked up directly under WeekendInfo first, then under its WeekendOptions.
  // yaml_path accepts a null start, so a missing WeekendInfo needs no check here.
  if (!official) official = yaml_i64(yaml_path(weekend, {"WeekendOptions", "Official"}));
  x.isOfficial = official.value_or(0) != 0;
  x.fastRepairsRemaining = s.read_i32("FastRepairAvailable").value_or(0);
  x.fastRepairsUsed = s.read_i32("FastRepairUsed").value_or(0);
  // read_value keeps the stored type, so the flags are accepted as Int or as BitField. Both
  // branches end with the same 32 bits, and any other type leaves the field at its default.
  const VarValue flags = s.read_value("PitSvFlags");
  if (auto i = std::get_if<std::int32_t>(&flags))
    x.pitServiceFlags = static_cast<std::uint32_t>(*i);
  if (auto b = std::get_if<std::uint32_t>(&flags)) x.pitServiceFlags = *b;
  for (std::size_t i = 0; i < 4; ++i) {
    // The low four bits map to the four array elements by position: flags of 0x5 set elements 0
    // and 2.
    x.tireChangeRequested[i] = (x.pitServiceFlags & (1u << i)) != 0;
  }
  x.fuelRequested = s.read_f32("PitSvFuel").value_or(0.0f);
  x.subsessionId = yaml_i64(weekend ? weekend->get("SubSessionID") : nullptr);
  return x;
}

}  // namespace sim_bridge::iracing
