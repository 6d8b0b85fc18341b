// The recorder's number conversions and per-frame derivations: simulator values are untrusted,
// so every float that becomes an integer goes through one saturating helper.
#pragma once

#include <activity_store/store/enums.hpp>
#include <activity_store/store/telemetry_sample.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sim_bridge/types/session.hpp>
#include <sim_bridge/types/simulator.hpp>
#include <sim_bridge/types/telemetry.hpp>
#include <string>
#include <string_view>
#include <support/json.hpp>

namespace pacefold {

// Truncates toward zero into I, saturating at I's limits; NaN gives 0.
template <class I>
I saturate(double value) noexcept {
  static_assert(std::is_integral_v<I>);
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // The largest double not above max (for 64-bit types max itself is not representable).
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (value <= lo) return std::numeric_limits<I>::min();
  if (value >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

// clamp(v, lo, hi) that maps NaN to lo's side through saturate's rules (NaN stays NaN here and
// becomes 0 only at the integer conversion).
inline double clamp_d(double v, double lo, double hi) noexcept {
  if (std::isnan(v)) return v;
  return v < lo ? lo : (v > hi ? hi : v);
}

// One stored sample from a frame, the active lap and the average tyre temperature (°C).
activity_store::TelemetrySample build_telemetry_sample(const sim_bridge::TelemetryFrame& frame,
                                                       std::int32_t active_lap,
                                                       double avg_tire_temp) noexcept;

// Litres to stored decilitres, to the nearest, saturating.
std::uint16_t fuel_decilitres(double liters) noexcept;
// False for a game that has no fuel reading to give (both level and capacity 0).
bool frame_reports_fuel(const sim_bridge::TelemetryFrame& frame) noexcept;

// The activity test of the wait for a session and of the 5-second block.
bool frame_shows_driving(const sim_bridge::TelemetryFrame& frame) noexcept;
// Real driving out of the pits, the keep rule of an empty session.
bool frame_is_meaningful_driving(const sim_bridge::TelemetryFrame& frame) noexcept;

// "practice", "time_trial", ... (lonePractice is "practice").
std::string_view session_type_word(sim_bridge::SessionType type) noexcept;
activity_store::Simulator store_simulator(sim_bridge::Simulator sim) noexcept;

// A simulator's session id names a folder only when it is one plain, safe component: 1 to 128
// characters of letters, digits, '-', '_' and '.', and not "." or "..".
bool is_safe_session_id(std::string_view id) noexcept;
// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string new_uuid_v4();

// Fills a blank track name from the display name, else "<display name of sim> Track"; then a
// blank display name from the name.
void apply_track_defaults(sim_bridge::SessionInfo& session, sim_bridge::Simulator sim);

// "01:02" from seconds since midnight; empty when absent, not finite or negative.
std::string time_of_day_text(std::optional<float> seconds);

// Rust-style debug forms used in log lines: None / Some(95.0), None / Some("text").
std::string debug_optional_seconds(std::optional<double> value);
std::string debug_optional_text(const std::optional<std::string>& value);

// Compact JSON text of a generic value.
std::string json_text(const support::json::Value& value);

bool is_blank(std::string_view text) noexcept;
std::string trimmed(std::string_view text);

}  // namespace pacefold
