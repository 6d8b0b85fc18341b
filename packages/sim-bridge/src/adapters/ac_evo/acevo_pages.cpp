/*
 * Takes steady copies of the three pages another process keeps writing, then decodes them into one
 * AcEvoSample. The packet id at the start of a page tells whether it changed during a copy:
 * acevo_stable_page_copy compares ids around a single page, and acevo_stable_snapshot does the
 * same around physics with two graphics copies. acevo_decode_sample then works on the copied
 * bytes, so it needs no live mapping. A lost page ends the work at once, while a changing id leads
 * to a limited number of new attempts.
 */
#include "sim_bridge/adapters/ac_evo/acevo_pages.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "sim_bridge/adapters/ac_evo/acevo_layout.hpp"
#include "support/text.hpp"

namespace sim_bridge::acevo {
namespace {

// The packet id of a copy.
std::uint32_t packet_word(const std::byte* page, std::size_t n) {
  // Starts at zero so that a page shorter than four bytes still gives a defined id, made of the
  // bytes it has.
  std::uint32_t w = 0;
  std::memcpy(&w, page, std::min<std::size_t>(n, sizeof w));
  return w;
}

// The packet id as the game has it now. The page is written by another process, so the word is
// read once, with a fence keeping the copy after it.
std::optional<std::uint32_t> live_packet_word(const AcEvoPage& page) {
  // A short page is read as far as it goes and the rest stays zero, the same padding packet_word
  // gives a short copy, so the two ids can be compared.
  std::array<std::byte, 4> w{};
  if (!page.read(0, std::span<std::byte>(w).first(std::min(page.size(), w.size())))) {
    return std::nullopt;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return packet_word(w.data(), w.size());
}

void give_way(const AcEvoCopyHooks& hooks) {
  if (hooks.yield) {
    hooks.yield();
  } else {
    std::this_thread::yield();
  }
}

float clamp_keep_nan(float v, float lo, float hi) {
  // NaN is returned before std::clamp, which needs ordered values; infinities still end at the
  // nearer limit.
  if (std::isnan(v)) return v;
  return std::clamp(v, lo, hi);
}

// Not negative, with NaN as 0.
float non_negative(float v) { return v >= 0.0f ? v : 0.0f; }

std::int32_t positive_ms(std::int32_t v) { return v > 0 ? v : 0; }

// Values that do not fit the signed type stop at its maximum: 0x7fffffff passes unchanged,
// 0x80000000 becomes 2147483647 instead of a negative number.
std::int32_t saturate_u32(std::uint32_t v) {
  return v >= 0x80000000u ? 2147483647 : static_cast<std::int32_t>(v);
}

template <std::size_t N>
std::array<float, N> floats(const float (&v)[N]) {
  std::array<float, N> out{};
  std::copy(std::begin(v), std::end(v), out.begin());
  return out;
}

}  // namespace

// Cuts a larger view down to length and leaves a smaller one at its own size. The page keeps a
// pointer to the view, so the SharedMemory must outlive it and stay in place.
AcEvoPage::AcEvoPage(const platform::SharedMemory& view, std::size_t length)
    : bytes(view.bytes().first(std::min(view.size(), length))), mapping(&view) {}

bool AcEvoPage::read(std::size_t offset, std::span<std::byte> out) const {
  // Testing offset first keeps the subtraction from wrapping. With 100 bytes, offset 98 allows 2
  // bytes but not 3, and offset 100 allows an empty read.
  if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
  // A mapped page goes through the mapping's own read, which can fail; a page without one is plain
  // memory and is copied directly.
  if (mapping != nullptr) return mapping->read(offset, out).has_value();
  if (!out.empty()) std::memcpy(out.data(), bytes.data() + offset, out.size());
  return true;
}

std::expected<std::vector<std::byte>, AcEvoCopyFailure> acevo_stable_page_copy(
    const AcEvoPage& page, const AcEvoCopyHooks& hooks) {
  const auto lost = std::unexpected(AcEvoCopyFailure::page_lost);
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    const auto before = live_packet_word(page);
    if (!before) return lost;
    std::vector<std::byte> copy(page.size(), std::byte{0});
    if (!page.read(0, copy)) return lost;
    // Runs between the copy and the second id read, so a change the hook makes to the page's id
    // counts as one made during the copy.
    if (hooks.after_copy) hooks.after_copy(page.bytes);
    // Keeps the reads of the copy ahead of the second id read; without it a change could slip in
    // after the check.
    std::atomic_thread_fence(std::memory_order_acquire);
    const auto after = live_packet_word(page);
    if (!after) return lost;
    // All three ids must agree. Before 7, copy 8, after 8 is refused like before 7, copy 7, after
    // 8, because the page was being renewed in both cases.
    if (*after == *before && packet_word(copy.data(), copy.size()) == *before) return copy;
    give_way(hooks);
  }
  return std::unexpected(AcEvoCopyFailure::unstable);
}

std::expected<AcEvoSnapshot, AcEvoCopyFailure> acevo_stable_snapshot(const AcEvoPageViews& pages,
                                                                     const AcEvoCopyHooks& hooks) {
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    // Physics is copied between two graphics copies. Equal ids on both sides mean no new graphics
    // packet was seen around the physics copy; 40 then 41 throws all three away and starts over.
    auto g1 = acevo_stable_page_copy(pages.graphics, hooks);
    auto p = acevo_stable_page_copy(pages.physics, hooks);
    auto g2 = acevo_stable_page_copy(pages.graphics, hooks);
    // A page that stayed unstable ends the call here, without the remaining outer attempts,
    // because the page copy has already used up its own.
    for (const auto* copy : {&g1, &p, &g2}) {
      if (!*copy) return std::unexpected(copy->error());
    }
    if (packet_word(g1->data(), g1->size()) == packet_word(g2->data(), g2->size())) {
      AcEvoSnapshot snapshot;
      snapshot.physics = std::move(*p);
      snapshot.graphics = std::move(*g2);
      // Sized beforehand because read fills exactly the span it is given.
      snapshot.statics.resize(pages.statics.size());
      if (!pages.statics.read(0, snapshot.statics)) {
        return std::unexpected(AcEvoCopyFailure::page_lost);
      }
      return snapshot;
    }
    give_way(hooks);
  }
  return std::unexpected(AcEvoCopyFailure::unstable);
}

std::string acevo_read_text(std::span<const std::byte> copy, std::size_t offset, std::size_t max) {
  // A field that does not lie wholly inside the copy gives empty text.
  if (offset > copy.size() || max > copy.size() - offset) return {};
  const char* start = reinterpret_cast<const char*>(copy.data() + offset);
  // Stops at the first zero byte or after max bytes, so a field filled to its end without a
  // terminator is not overrun.
  const std::size_t length = strnlen(start, max);
  const std::string decoded = support::text::decode_utf8_lossy(std::string_view(start, length));
  return std::string(support::text::trim(decoded));
}

std::int8_t acevo_gear(std::int32_t code) {
  if (code == 0) return -1;
  if (code == 1) return 0;
  // Codes from 2 up move down by one: 2 gives 1, 7 gives 6, and 128 or more gives 127, the largest
  // int8_t. The 64-bit type keeps the subtraction from overflowing on the smallest code.
  const std::int64_t gear = static_cast<std::int64_t>(code) - 1;
  return static_cast<std::int8_t>(std::clamp<std::int64_t>(gear, 1, 127));
}

std::optional<AcEvoSample> acevo_decode_sample(std::span<const std::byte> physics,
                                               std::span<const std::byte> graphics,
                                               std::span<const std::byte> statics) {
  // The copies below take whole structs, so each span must hold at least its full page; longer
  // ones are accepted and the surplus ignored.
  if (physics.size() < kPhysicsSize || graphics.size() < kGraphicsSize ||
      statics.size() < kStaticSize) {
    return std::nullopt;
  }
  AcEvoPhysicsPage ph;
  AcEvoGraphicsPage gr;
  AcEvoStaticPage st;
  // Copying into local structs avoids any alignment demand on the byte spans.
  std::memcpy(&ph, physics.data(), sizeof ph);
  std::memcpy(&gr, graphics.data(), sizeof gr);
  std::memcpy(&st, statics.data(), sizeof st);

  AcEvoSample s;
  s.physics_packet_id = ph.packet_id;
  s.throttle = clamp_keep_nan(ph.throttle, 0.0f, 1.0f);
  s.brake = clamp_keep_nan(ph.brake, 0.0f, 1.0f);
  s.clutch = clamp_keep_nan(ph.clutch, 0.0f, 1.0f);
  s.steering = clamp_keep_nan(ph.steering, -1.0f, 1.0f);
  s.fuel = non_negative(ph.fuel_l);
  s.gear = acevo_gear(ph.gear);
  s.rpm = ph.rpm > 0 ? static_cast<float>(ph.rpm) : 0.0f;
  s.max_rpm = ph.max_rpm > 0 ? static_cast<float>(ph.max_rpm) : 0.0f;
  s.speed_kmh = non_negative(ph.speed_kmh);
  s.accel_g = floats(ph.accel_g);
  s.tyre_pressure = floats(ph.tyre_pressure_psi);
  s.tyre_wear = floats(ph.tyre_wear);
  s.tyre_core_temp = floats(ph.tyre_core_temp);
  s.suspension_travel = floats(ph.suspension_travel_m);
  s.damage = floats(ph.damage);
  s.pit_limiter = ph.pit_limiter != 0;
  s.air_temp = ph.air_temp;
  s.road_temp = ph.road_temp;
  s.drs_enabled = ph.drs_enabled != 0;
  s.brake_temp = floats(ph.brake_temp);
  s.tyre_temp_inner = floats(ph.tyre_temp_inner);
  s.tyre_temp_middle = floats(ph.tyre_temp_middle);
  s.tyre_temp_outer = floats(ph.tyre_temp_outer);
  s.brake_bias = ph.brake_bias;
  s.tc_active = ph.tc_active != 0;
  s.abs_active = ph.abs_active != 0;
  s.water_temp = ph.water_temp;

  s.status = gr.status;
  s.current_lap_ms = positive_ms(gr.current_lap_ms);
  s.lap_fraction = clamp_keep_nan(gr.lap_fraction, 0.0f, 1.0f);
  // The lap being driven is one past the completed ones, so 0 completed gives lap 1. The maximum
  // is kept as it is because adding one would overflow.
  s.lap = gr.completed_laps == 2147483647 ? 2147483647 : gr.completed_laps + 1;
  s.race_position = saturate_u32(gr.race_position);
  s.car_count = saturate_u32(gr.car_count);
  s.last_lap_ms = positive_ms(gr.last_lap_ms);
  s.best_lap_ms = positive_ms(gr.best_lap_ms);
  s.flag_code = gr.flag_code;
  s.in_pits = gr.in_pits != 0;
  s.on_pit_road = gr.on_pit_road != 0;
  s.lap_valid = gr.lap_valid != 0;
  s.fuel_capacity = non_negative(gr.fuel_capacity_l);

  // The coordinates are stored per car, so the player's slot is found by id. The first match wins,
  // and slot 0 is used when none matches.
  std::size_t slot = 0;
  for (std::size_t k = 0; k < kCarSlots; ++k) {
    if (std::memcmp(gr.car_ids[k], gr.player_car_id, sizeof gr.player_car_id) == 0) {
      slot = k;
      break;
    }
  }
  s.position = floats(gr.car_coordinates[slot]);

  s.track_name = acevo_read_text(statics, offsetof(AcEvoStaticPage, track_name), 33);
  s.track_layout = acevo_read_text(statics, offsetof(AcEvoStaticPage, track_layout), 33);
  s.track_country = acevo_read_text(statics, offsetof(AcEvoStaticPage, track_country), 33);
  s.session_key = acevo_read_text(statics, offsetof(AcEvoStaticPage, session_key), 33);
  s.game_version = acevo_read_text(statics, offsetof(AcEvoStaticPage, game_version), 15);
  s.session_type_code = st.session_type;
  s.track_length = non_negative(st.track_length_m);

  const std::string first =
      acevo_read_text(graphics, offsetof(AcEvoGraphicsPage, driver_name_first), 33);
  const std::string second =
      acevo_read_text(graphics, offsetof(AcEvoGraphicsPage, driver_name_second), 33);
  // Trimming after the join removes the joining space when one part is empty. With both empty the
  // name is empty, and acevo_player_driver puts "Player" in its place.
  s.driver_name = std::string(support::text::trim(first + " " + second));
  s.car_name = acevo_read_text(graphics, offsetof(AcEvoGraphicsPage, car_name), 33);
  s.timestamp = 0.0;
  return s;
}

}  // namespace sim_bridge::acevo
