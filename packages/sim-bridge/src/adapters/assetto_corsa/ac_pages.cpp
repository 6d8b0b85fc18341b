/*
 * Decodes the raw bytes of the game's three shared memory pages into plain structs, and keeps a
 * session clock. Each from_raw first copies into a buffer of fixed size and then reads fields from
 * that copy at the offsets named in static_at, physics_at and graphics_at. The readers check
 * bounds themselves: a number past the end is 0 and a text stops there, so callers pass offsets
 * unchecked. Page data is little-endian. AcSessionClock is fed the time left by its caller and
 * turns it into elapsed seconds.
 */
#include "sim_bridge/adapters/assetto_corsa/ac_pages.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "support/text.hpp"

namespace sim_bridge::ac {
namespace {

std::uint16_t unit_at(std::span<const std::byte> page, std::size_t offset) {
  // Subtracting from the size, after the first test, cannot wrap round; offset + 2 could for a
  // huge offset.
  if (offset > page.size() || page.size() - offset < 2) return 0;
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(page[offset]) |
                                    (std::to_integer<unsigned>(page[offset + 1]) << 8));
}

template <std::size_t N>
std::array<float, N> floats(std::span<const std::byte> page, std::size_t offset) {
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = ac_read_f32(page, offset + 4 * i);
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::byte, N>& raw, std::span<const std::byte> bytes) {
  // Extra bytes are dropped, and a shorter input leaves the tail of `raw` unchanged. The n > 0
  // test below keeps the null pointer of an empty span away from memcpy.
  const std::size_t n = std::min(N, bytes.size());
  if (n > 0) std::memcpy(raw.data(), bytes.data(), n);
}

std::optional<std::uint16_t> parse_part(std::string_view part) {
  // One leading plus is allowed, as from_chars takes none: `+7` is 7, `++7` fails.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint16_t value = 0;
  // The whole part has to be digits that fit 16 bits, so `7a`, `-1` and `65536` are refused.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::int32_t ac_read_i32(std::span<const std::byte> page, std::size_t offset) {
  if (offset > page.size() || page.size() - offset < 4) return 0;
  std::uint32_t v = 0;
  // memcpy works at any offset, while reading through a cast pointer would need alignment.
  std::memcpy(&v, page.data() + offset, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return static_cast<std::int32_t>(v);
}

float ac_read_f32(std::span<const std::byte> page, std::size_t offset) {
  return std::bit_cast<float>(ac_read_i32(page, offset));
}

// `units` counts 16-bit units, not characters. Text ends at the first zero unit, after `units`
// units or at the end of the page.
std::string ac_utf16_text(std::span<const std::byte> page, std::size_t offset, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t u = unit_at(page, offset + 2 * i);
    if (u == 0) break;
    char32_t c = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A surrogate pair makes one character: D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200) =
      // 0x1F600. A half without its partner discards the whole text, not just that character.
      const std::uint16_t low = i + 1 < units ? unit_at(page, offset + 2 * (i + 1)) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return {};
      c = 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (low - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return {};
    }
    support::text::append_utf8(out, c);
  }
  return out;
}

std::expected<AcVersion, std::string> parse_ac_version(std::string_view text) {
  std::vector<std::optional<std::uint16_t>> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    // When there is no further dot, dot - start is huge and substr clamps it to the end of the
    // text.
    parts.push_back(parse_part(text.substr(start, dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::string shown(text);
  // Parts after the minor must be numbers too, though their values are not used: `1.7.2` passes,
  // `1.7.x` does not.
  if (std::any_of(parts.begin(), parts.end(), [](const auto& p) { return !p; })) {
    return std::unexpected("Invalid shared memory version string: " + shown);
  }
  if (parts.size() < 2) {
    return std::unexpected("Shared memory version is missing minor version in: " + shown);
  }
  const AcVersion v{*parts[0], *parts[1]};
  // Major and minor are packed into one number: 1.7 is 65536 + 7 = 65543, the highest allowed, and
  // 1.8 is 65544. Major 0 needs its own test because 0.x packs to at most 65535.
  if (v.major == 0 || std::uint32_t{v.major} * 65536u + v.minor > 65543u) {
    return std::unexpected("Expected shared memory major version in 1.0 - 1.7 range, got " +
                           std::to_string(v.major) + "." + std::to_string(v.minor));
  }
  return v;
}

AcStatic AcStatic::from_raw(std::span<const std::byte> bytes) {
  namespace at = static_at;
  AcStatic s;
  copy_into(s.raw, bytes);
  const std::span<const std::byte> p(s.raw);
  s.sm_version = ac_utf16_text(p, at::sm_version, at::short_text);
  s.car_model = ac_utf16_text(p, at::car_model, at::long_text);
  s.track = ac_utf16_text(p, at::track, at::long_text);
  s.player_name = ac_utf16_text(p, at::player_name, at::long_text);
  s.player_surname = ac_utf16_text(p, at::player_surname, at::long_text);
  s.track_configuration = ac_utf16_text(p, at::track_configuration, at::long_text);
  s.sector_count = ac_read_i32(p, at::sector_count);
  s.max_rpm = ac_read_i32(p, at::max_rpm);
  s.max_fuel = ac_read_f32(p, at::max_fuel);
  s.has_drs = ac_read_i32(p, at::has_drs);
  s.kers_max_j = ac_read_f32(p, at::kers_max_j);
  s.track_spline_length = ac_read_f32(p, at::track_spline_length);
  s.is_online = ac_read_i32(p, at::is_online);
  return s;
}

AcPhysics AcPhysics::from_raw(std::span<const std::byte> bytes) {
  namespace at = physics_at;
  AcPhysics r;
  copy_into(r.raw, bytes);
  const std::span<const std::byte> p(r.raw);
  r.packet_id = ac_read_i32(p, at::packet_id);
  r.gas = ac_read_f32(p, at::gas);
  r.brake = ac_read_f32(p, at::brake);
  r.fuel = ac_read_f32(p, at::fuel);
  r.gear = ac_read_i32(p, at::gear);
  r.rpms = ac_read_i32(p, at::rpms);
  r.steer_angle = ac_read_f32(p, at::steer_angle);
  r.speed_kmh = ac_read_f32(p, at::speed_kmh);
  r.acc_g = floats<3>(p, at::acc_g);
  r.tyre_pressure = floats<4>(p, at::tyre_pressure);
  r.tyre_wear = floats<4>(p, at::tyre_wear);
  r.tyre_core_temp = floats<4>(p, at::tyre_core_temp);
  r.suspension_travel = floats<4>(p, at::suspension_travel);
  r.heading = ac_read_f32(p, at::heading);
  r.car_damage = floats<5>(p, at::car_damage);
  r.tyres_out = ac_read_i32(p, at::tyres_out);
  r.pit_limiter = ac_read_i32(p, at::pit_limiter);
  r.kers_charge = ac_read_f32(p, at::kers_charge);
  r.ride_height = floats<2>(p, at::ride_height);
  r.air_density = ac_read_f32(p, at::air_density);
  r.air_temp = ac_read_f32(p, at::air_temp);
  r.road_temp = ac_read_f32(p, at::road_temp);
  r.drs_available = ac_read_i32(p, at::drs_available);
  r.drs_enabled = ac_read_i32(p, at::drs_enabled);
  r.brake_temp = floats<4>(p, at::brake_temp);
  r.clutch = ac_read_f32(p, at::clutch);
  r.tyre_temp_i = floats<4>(p, at::tyre_temp_i);
  r.tyre_temp_m = floats<4>(p, at::tyre_temp_m);
  r.tyre_temp_o = floats<4>(p, at::tyre_temp_o);
  r.is_ai_controlled = ac_read_i32(p, at::is_ai_controlled);
  for (std::size_t w = 0; w < 4; ++w) {
    // Three floats take 12 bytes, so the entry for w = 2 starts 24 bytes in.
    r.tyre_contact_point[w] = floats<3>(p, at::tyre_contact_point + 12 * w);
  }
  r.brake_bias = ac_read_f32(p, at::brake_bias);
  r.p2p_status = ac_read_i32(p, at::p2p_status);
  r.tc_in_action = ac_read_i32(p, at::tc_in_action);
  r.abs_in_action = ac_read_i32(p, at::abs_in_action);
  r.water_temp = ac_read_f32(p, at::water_temp);
  return r;
}

AcGraphics AcGraphics::from_raw(std::span<const std::byte> bytes) {
  namespace at = graphics_at;
  // Zeroed first, so that fields a short page does not reach read as 0 or empty.
  std::array<std::byte, kGraphicsCopySize> raw{};
  copy_into(raw, bytes);
  const std::span<const std::byte> p(raw);
  AcGraphics g;
  g.packet_id = ac_read_i32(p, at::packet_id);
  const std::int32_t status = ac_read_i32(p, at::status);
  // The decoded status stays within 0 to 3; AcClient::raw_status reads the page's word without
  // this folding.
  g.status = status >= 0 && status <= 3 ? status : 0;
  const std::int32_t session = ac_read_i32(p, at::session);
  // Shifted by one so that 0 is free for unknown values: 0 to 8 become 1 to 9, and -1 or 9 becomes
  // 0.
  g.session = session >= 0 && session <= 8 ? session + 1 : 0;
  g.current_time = ac_utf16_text(p, at::current_time, at::short_text);
  g.last_time = ac_utf16_text(p, at::last_time, at::short_text);
  g.best_time = ac_utf16_text(p, at::best_time, at::short_text);
  g.split = ac_utf16_text(p, at::split, at::short_text);
  g.completed_laps = ac_read_i32(p, at::completed_laps);
  g.position = ac_read_i32(p, at::position);
  g.i_current_time = ac_read_i32(p, at::i_current_time);
  g.i_last_time = ac_read_i32(p, at::i_last_time);
  g.i_best_time = ac_read_i32(p, at::i_best_time);
  g.session_time_left = ac_read_f32(p, at::session_time_left);
  g.distance_traveled = ac_read_f32(p, at::distance_traveled);
  g.is_in_pit = ac_read_i32(p, at::is_in_pit);
  g.current_sector_index = ac_read_i32(p, at::current_sector_index);
  g.last_sector_time = ac_read_i32(p, at::last_sector_time);
  g.number_of_laps = ac_read_i32(p, at::number_of_laps);
  g.tyre_compound = ac_utf16_text(p, at::tyre_compound, at::long_text);
  g.replay_time_multiplier = ac_read_f32(p, at::replay_multiplier);
  g.normalized_car_position = ac_read_f32(p, at::normalized_car_position);
  // One position is read from the page, so the lists get one entry and the player is id 0.
  g.active_cars = 1;
  g.car_coordinates.push_back(floats<3>(p, at::car_coordinates));
  g.car_ids.push_back(0);
  g.player_car_id = 0;
  g.penalty_time = ac_read_f32(p, at::penalty_time);
  const std::int32_t flag = ac_read_i32(p, at::flag);
  g.flag = flag >= 1 && flag <= 8 ? flag : 0;
  g.ideal_line_on = ac_read_i32(p, at::ideal_line_on);
  g.is_in_pit_lane = ac_read_i32(p, at::is_in_pit_lane);
  g.surface_grip = ac_read_f32(p, at::surface_grip);
  g.mandatory_pit_done = ac_read_i32(p, at::mandatory_pit_done);
  g.wind_speed = ac_read_f32(p, at::wind_speed);
  g.wind_direction = ac_read_f32(p, at::wind_direction);
  return g;
}

double AcSessionClock::step(float time_left, bool live, TimePoint at) {
  // Nothing is stored for NaN or infinity, so the next finite value is compared with the last
  // finite one.
  if (!std::isfinite(time_left)) return elapsed_;
  // A rise of up to 1 second is no restart: going from 600 to 600.5 does not clear the elapsed
  // time, going from 600 to 602 does.
  if (!last_left_ || time_left > *last_left_ + 1.0f) {
    // The first copy, or the time left went up: a session (re)started.
    elapsed_ = 0.0;
    counting_down_ = false;
  } else if (time_left < *last_left_) {
    // Going from 600 to 598.5 adds 1.5. From then on the countdown alone drives the clock until a
    // restart, so a time left that stands still adds nothing.
    elapsed_ += static_cast<double>(*last_left_ - time_left);
    counting_down_ = true;
  } else if (!counting_down_ && live) {
    // Cap a long gap (the reader held up) so that it cannot jump the clock far.
    const double gap = std::chrono::duration<double>(at - last_at_).count();
    // Until a countdown is seen, wall time between live copies is counted: a gap of 0.25 s adds
    // 0.25, one of 5 s adds 1.
    elapsed_ += std::clamp(gap, 0.0, 1.0);
  }
  last_left_ = time_left;
  last_at_ = at;
  return elapsed_;
}

}  // namespace sim_bridge::ac
