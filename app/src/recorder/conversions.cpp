/*
 * Converts simulator data into the recorder's stored forms and holds the small text helpers around
 * that. build_telemetry_sample packs a frame into fixed-width integers, while other functions
 * judge frames, translate enums, check and create ids, and fill in blank track names. The
 * functions keep no shared state, apart from the per-thread random generator in new_uuid_v4.
 */
#include "pacefold/recorder/conversions.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <random>

namespace pacefold {

namespace as = activity_store;
namespace sb = sim_bridge;

as::TelemetrySample build_telemetry_sample(const sb::TelemetryFrame& f, std::int32_t active_lap,
                                           double avg_tire_temp) noexcept {
  as::TelemetrySample s;
  s.sessionTime = static_cast<float>(f.sessionTime);
  s.trackPct = f.trackPct;
  s.lap = saturate<std::uint16_t>(active_lap);
  s.replayFrame =
      f.replayFrame && *f.replayFrame > 0 ? saturate<std::uint32_t>(double(*f.replayFrame)) : 0;
  s.throttle = saturate<std::uint8_t>(clamp_d(f.throttle, 0, 1) * 255.0);
  s.brake = saturate<std::uint8_t>(clamp_d(f.brake, 0, 1) * 255.0);
  s.clutch = saturate<std::uint8_t>(clamp_d(f.clutch, 0, 1) * 255.0);
  s.steering = saturate<std::int8_t>(clamp_d(f.steering, -1, 1) * 127.0);
  s.gear = f.gear > 10 ? std::int8_t{10} : (f.gear < 0 ? std::int8_t{-1} : f.gear);
  s.speedKmh = saturate<std::uint16_t>(clamp_d(f.speedKph, 0, 655));
  s.rpm = saturate<std::uint16_t>(clamp_d(f.rpm, 0, 65535));
  s.fuelDl = fuel_decilitres(f.fuelLiters);
  s.worldX = f.worldX;
  s.worldY = f.worldY;
  s.latG = saturate<std::int8_t>(clamp_d(f.latG, -12.7, 12.7) * 10.0);
  s.lonG = saturate<std::int8_t>(clamp_d(f.lonG, -12.7, 12.7) * 10.0);
  // Stored as an offset from 50, which lets 50 to 305 degrees fit one byte: 80 becomes 30.
  s.tireTempAvg = saturate<std::uint8_t>(clamp_d(avg_tire_temp, 50, 305) - 50.0);
  // Starts with exactly one of the two place flags; the flags below are added to it independently.
  std::uint8_t flags = f.inPits ? as::kFlagInPits : as::kFlagOnTrack;
  if (f.yellowFlag) flags |= as::kFlagYellow;
  if (f.absActive) flags |= as::kFlagAbs;
  if (f.tcActive) flags |= as::kFlagTc;
  if (f.drsActive.value_or(false)) flags |= as::kFlagDrs;
  if (f.pitLimiter) flags |= as::kFlagPitLimiter;
  if (f.lapInvalid) flags |= as::kFlagLapInvalid;
  s.flags = flags;
  s.pathLateral =
      f.pathLateral ? saturate<std::int16_t>(clamp_d(*f.pathLateral, -327, 327) * 100.0) : 0;
  if (f.trackEdge) {
    const double edge = std::fabs(double(*f.trackEdge));
    // The distance is stored without its sign in hundredths, so -2.5 becomes 250. The limit of 655
    // keeps the product at 65500 or less, within 16 bits, and NaN is passed to saturate unchanged.
    s.trackEdge = saturate<std::uint16_t>((std::isnan(edge) ? edge : std::min(edge, 655.0)) * 100);
  }
  return s;
}

std::uint16_t fuel_decilitres(double liters) noexcept {
  // Nearest, not truncated: 48.8 l arrives as 487.99998 dl.
  return saturate<std::uint16_t>(std::round(clamp_d(liters, 0, 6553.5) * 10.0));
}

bool frame_reports_fuel(const sb::TelemetryFrame& f) noexcept {
  // A game without a fuel reading leaves both at 0; an empty tank still has a capacity.
  return f.fuelLiters > 0.0f || f.fuelCapacity > 0.0f;
}

bool frame_shows_driving(const sb::TelemetryFrame& f) noexcept {
  // Speed alone is enough, even in the pits: 30 km/h on pit road is driving here, but
  // frame_is_meaningful_driving rejects it.
  if (f.speedKph > 5.0f) return true;
  return !f.inPits && !f.onPitRoad && (f.trackPct > 0.01f || f.lapTime > 1.0);
}

bool frame_is_meaningful_driving(const sb::TelemetryFrame& f) noexcept {
  return !f.inPits && !f.onPitRoad && (f.speedKph > 20.0f || f.trackPct > 0.02f || f.lapTime > 5.0);
}

std::string_view session_type_word(sb::SessionType type) noexcept {
  switch (type) {
    case sb::SessionType::Unknown:
      return "unknown";
    case sb::SessionType::Practice:
    case sb::SessionType::LonePractice:
      return "practice";
    case sb::SessionType::Qualify:
      return "qualify";
    case sb::SessionType::Race:
      return "race";
    case sb::SessionType::TimeTrial:
      return "time_trial";
    case sb::SessionType::HotLap:
      return "hotlap";
    case sb::SessionType::OfflineTesting:
      return "offline_testing";
    case sb::SessionType::Warmup:
      return "warmup";
  }
  // Reached when the value matches no enumerator, which a cast from a raw integer can produce.
  return "unknown";
}

as::Simulator store_simulator(sb::Simulator sim) noexcept {
  switch (sim) {
    case sb::Simulator::IRacing:
      return as::Simulator::IRacing;
    case sb::Simulator::LeMansUltimate:
      return as::Simulator::LeMansUltimate;
    case sb::Simulator::AssettoCorsa:
      return as::Simulator::AssettoCorsa;
    case sb::Simulator::AssettoCorsaEvo:
      return as::Simulator::AssettoCorsaEvo;
    case sb::Simulator::Acc:
      return as::Simulator::AssettoCorsaCompetizione;
    case sb::Simulator::RFactor2:
      return as::Simulator::RFactor2;
    case sb::Simulator::Automobilista2:
      return as::Simulator::Automobilista2;
    case sb::Simulator::DirtRally2:
      return as::Simulator::DirtRally2;
    case sb::Simulator::RaceRoom:
      return as::Simulator::RaceRoom;
    case sb::Simulator::ForzaHorizon6:
      return as::Simulator::ForzaHorizon6;
    // BeamNG has no store value of its own here, so its recordings cannot be told from an unknown
    // simulator by this field.
    case sb::Simulator::BeamNG:
    case sb::Simulator::Unknown:
      return as::Simulator::Other;
  }
  return as::Simulator::Other;
}

// Accepts 1 to 128 letters, digits, hyphens, underscores and dots, so path separators, colons and
// spaces are refused. Since dots are allowed, the names "." and ".." need their own test; "a..b"
// passes.
bool is_safe_session_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

std::string new_uuid_v4() {
  // Each thread seeds its own generator once, so calls need no lock and later calls do not go back
  // to random_device.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::array<std::uint8_t, 16> b{};
  // One 64-bit draw fills eight bytes, lowest byte first, so two draws make the 16 bytes.
  for (std::size_t i = 0; i < 16; i += 8) {
    const std::uint64_t r = gen();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  // The high four bits become the version, 4: 0xAB turns into 0x4B. In the next line the top two
  // bits become the variant, 10: 0xF3 turns into 0xB3.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping: 32 hex digits and 4 hyphens make
    // the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string json_text(const support::json::Value& value) {
  std::string out;
  support::json::Writer w(out);
  write_json(w, value);
  return out;
}

// Empty text counts as blank. The bytes are read as unsigned char because std::isspace is
// undefined for negative values.
bool is_blank(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// The name is settled first because a blank display name then copies it. With both blank, both
// become the simulator's display name followed by " Track"; a name that is already set is left
// untrimmed.
void apply_track_defaults(sb::SessionInfo& s, sb::Simulator sim) {
  if (is_blank(s.track.name)) {
    s.track.name = is_blank(s.track.displayName) ? fmt::format("{} Track", sb::display_name(sim))
                                                 : trimmed(s.track.displayName);
  }
  if (is_blank(s.track.displayName)) s.track.displayName = s.track.name;
}

// Gives hours and minutes of the day, or empty text for an absent, negative or non-finite value.
// 45296 seconds give "12:34"; 86399.6 rounds to 86400, which wraps to "00:00".
std::string time_of_day_text(std::optional<float> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return {};
  const double rounded = std::round(double(*seconds));
  const std::uint64_t whole = saturate<std::uint32_t>(rounded) % 86400u;
  return fmt::format("{:02}:{:02}", whole / 3600, (whole % 3600) / 60);
}

std::string debug_optional_seconds(std::optional<double> value) {
  if (!value) return "None";
  std::string digits = support::json::format_f64(*value);
  return fmt::format("Some({})", digits);
}

// Escapes just backslashes and double quotes, so a"b becomes Some("a\"b"); control characters such
// as a newline pass through as they are.
std::string debug_optional_text(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string escaped;
  for (char c : *value) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format("Some(\"{}\")", escaped);
}

}  // namespace pacefold
