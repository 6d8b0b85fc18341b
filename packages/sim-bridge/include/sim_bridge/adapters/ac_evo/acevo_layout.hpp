// Assetto Corsa EVO's three shared-memory pages, as far as the adapter reads them. Little-endian;
// unread stretches are kept as bytes so every offset is pinned by a static_assert. Texts are 8-bit
// and end at the first zero byte or at the end of their field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim_bridge::acevo {

// The "Local\" prefix puts a name in the Windows session namespace, so it resolves only within the
// same logon session. These are the defaults that AcEvoPageNames copies.
inline constexpr const char* kPhysicsName = "Local\\acevo_pmf_physics";
inline constexpr const char* kGraphicsName = "Local\\acevo_pmf_graphics";
inline constexpr const char* kStaticName = "Local\\acevo_pmf_static";

// Exact page lengths in bytes, tied to the structs by the asserts below. acevo_decode_sample gives
// nothing for a copy shorter than its page, so a size raised here also makes shorter copies
// undecodable.
inline constexpr std::size_t kPhysicsSize = 800;
inline constexpr std::size_t kGraphicsSize = 4900;
inline constexpr std::size_t kStaticSize = 208;
// Sizes both per-car tables of the graphics page, 12 and 16 bytes a slot. Another value would
// shift every field after the first table and change the page length.
inline constexpr std::size_t kCarSlots = 60;

#pragma pack(push, 1)

// Packing to one byte keeps the compiler from adding padding, so the unread arrays must fill every
// gap themselves. Each is named after its starting offset: unread_32 covers bytes 32 to 43 and
// accel_g follows at 44. To expose a new field, split the stretch that holds it and keep the total
// unchanged.
struct AcEvoPhysicsPage {
  // Must stay the first 32-bit word: acevo_stable_page_copy compares that word before and after
  // copying to detect a write in between.
  std::int32_t packet_id;
  float throttle;
  float brake;
  float fuel_l;
  std::int32_t gear;  // 0 reverse, 1 neutral, 2 first gear, ...
  std::int32_t rpm;
  float steering;
  float speed_kmh;
  std::byte unread_32[12];
  float accel_g[3];
  std::byte unread_56[32];
  float tyre_pressure_psi[4];  // FL FR RL RR
  std::byte unread_104[16];
  float tyre_wear[4];
  std::byte unread_136[16];
  float tyre_core_temp[4];
  std::byte unread_168[16];
  float suspension_travel_m[4];
  std::byte unread_200[24];
  float damage[5];  // front, rear, left, right, suspension
  std::byte unread_244[4];
  std::int32_t pit_limiter;
  std::byte unread_252[36];
  float air_temp;
  float road_temp;
  std::byte unread_296[48];
  std::int32_t drs_enabled;
  float brake_temp[4];
  float clutch;
  float tyre_temp_inner[4];
  float tyre_temp_middle[4];
  float tyre_temp_outer[4];
  std::byte unread_416[148];
  float brake_bias;  // fraction to the front
  std::byte unread_568[20];
  std::int32_t max_rpm;
  std::byte unread_592[80];
  std::int32_t tc_active;
  std::int32_t abs_active;
  std::byte unread_680[32];
  float water_temp;
  std::byte unread_716[84];
};

// The packet id leads here too, and acevo_stable_snapshot also requires it to stay unchanged while
// the physics page is copied, which ties the two pages to one moment.
struct AcEvoGraphicsPage {
  std::uint32_t packet_id;
  std::int32_t status;  // 2 = live driving
  std::byte unread_8[16];
  std::uint8_t player_car_id[16];
  std::byte unread_40[148];
  std::int32_t current_lap_ms;
  std::byte unread_192[1052];
  float lap_fraction;
  std::byte unread_1248[1136];
  std::int32_t completed_laps;
  std::uint32_t race_position;
  std::uint32_t car_count;
  std::int32_t last_lap_ms;
  std::int32_t best_lap_ms;
  std::int32_t flag_code;
  std::byte unread_2408[612];
  // A text that fills all 33 bytes has no terminator and runs straight into the next field, so
  // reads need the field length as their limit.
  char driver_name_first[33];
  char driver_name_second[33];
  char car_name[33];
  // Kept as bytes because reading a C++ bool that holds anything but 0 or 1 is undefined.
  std::uint8_t in_pits;
  std::uint8_t on_pit_road;
  std::uint8_t lap_valid;
  std::byte unread_3122[2];
  // Slot i starts at 3124 + 12 * i, so the last slot, 59, starts at 3832 and ends at 3844.
  float car_coordinates[kCarSlots][3];  // X, Y (vertical), Z of each slot
  std::byte unread_3844[84];
  float fuel_capacity_l;
  std::byte unread_3932[8];
  // Slot i starts at 3940 + 16 * i; slot 59 ends at 4900, exactly the page size. Each row is as
  // wide as player_car_id.
  std::uint8_t car_ids[kCarSlots][16];
};

// No packet id is declared for this page, and its first 15 bytes are left unread.
struct AcEvoStaticPage {
  std::byte unread_0[15];
  char game_version[15];
  std::byte unread_30[2];
  std::int32_t session_type;
  char session_key[33];
  std::byte unread_69[23];
  char track_country[33];
  std::byte unread_125[11];
  char track_name[33];
  char track_layout[33];
  std::byte unread_202[2];
  float track_length_m;
};

#pragma pack(pop)

// The size check alone would miss errors that cancel out: four bytes more in unread_32 and four
// fewer in unread_56 still total 800, yet move accel_g to 48. The offset checks stop such a build.
static_assert(sizeof(AcEvoPhysicsPage) == kPhysicsSize);
static_assert(offsetof(AcEvoPhysicsPage, packet_id) == 0);
static_assert(offsetof(AcEvoPhysicsPage, throttle) == 4);
static_assert(offsetof(AcEvoPhysicsPage, brake) == 8);
static_assert(offsetof(AcEvoPhysicsPage, fuel_l) == 12);
static_assert(offsetof(AcEvoPhysicsPage, gear) == 16);
static_assert(offsetof(AcEvoPhysicsPage, rpm) == 20);
static_assert(offsetof(AcEvoPhysicsPage, steering) == 24);
static_assert(offsetof(AcEvoPhysicsPage, speed_kmh) == 28);
static_assert(offsetof(AcEvoPhysicsPage, accel_g) == 44);
static_assert(offsetof(AcEvoPhysicsPage, tyre_pressure_psi) == 88);
static_assert(offsetof(AcEvoPhysicsPage, tyre_wear) == 120);
static_assert(offsetof(AcEvoPhysicsPage, tyre_core_temp) == 152);
static_assert(offsetof(AcEvoPhysicsPage, suspension_travel_m) == 184);
static_assert(offsetof(AcEvoPhysicsPage, damage) == 224);
static_assert(offsetof(AcEvoPhysicsPage, pit_limiter) == 248);
static_assert(offsetof(AcEvoPhysicsPage, air_temp) == 288);
static_assert(offsetof(AcEvoPhysicsPage, road_temp) == 292);
static_assert(offsetof(AcEvoPhysicsPage, drs_enabled) == 344);
static_assert(offsetof(AcEvoPhysicsPage, brake_temp) == 348);
static_assert(offsetof(AcEvoPhysicsPage, clutch) == 364);
static_assert(offsetof(AcEvoPhysicsPage, tyre_temp_inner) == 368);
static_assert(offsetof(AcEvoPhysicsPage, tyre_temp_middle) == 384);
static_assert(offsetof(AcEvoPhysicsPage, tyre_temp_outer) == 400);
static_assert(offsetof(AcEvoPhysicsPage, brake_bias) == 564);
static_assert(offsetof(AcEvoPhysicsPage, max_rpm) == 588);
static_assert(offsetof(AcEvoPhysicsPage, tc_active) == 672);
static_assert(offsetof(AcEvoPhysicsPage, abs_active) == 676);
static_assert(offsetof(AcEvoPhysicsPage, water_temp) == 712);

// The 33-byte texts put driver_name_second at the odd offset 3053; three flag bytes and two unread
// ones bring car_coordinates back to a multiple of four.
static_assert(sizeof(AcEvoGraphicsPage) == kGraphicsSize);
static_assert(offsetof(AcEvoGraphicsPage, packet_id) == 0);
static_assert(offsetof(AcEvoGraphicsPage, status) == 4);
static_assert(offsetof(AcEvoGraphicsPage, player_car_id) == 24);
static_assert(offsetof(AcEvoGraphicsPage, current_lap_ms) == 188);
static_assert(offsetof(AcEvoGraphicsPage, lap_fraction) == 1244);
static_assert(offsetof(AcEvoGraphicsPage, completed_laps) == 2384);
static_assert(offsetof(AcEvoGraphicsPage, race_position) == 2388);
static_assert(offsetof(AcEvoGraphicsPage, car_count) == 2392);
static_assert(offsetof(AcEvoGraphicsPage, last_lap_ms) == 2396);
static_assert(offsetof(AcEvoGraphicsPage, best_lap_ms) == 2400);
static_assert(offsetof(AcEvoGraphicsPage, flag_code) == 2404);
static_assert(offsetof(AcEvoGraphicsPage, driver_name_first) == 3020);
static_assert(offsetof(AcEvoGraphicsPage, driver_name_second) == 3053);
static_assert(offsetof(AcEvoGraphicsPage, car_name) == 3086);
static_assert(offsetof(AcEvoGraphicsPage, in_pits) == 3119);
static_assert(offsetof(AcEvoGraphicsPage, on_pit_road) == 3120);
static_assert(offsetof(AcEvoGraphicsPage, lap_valid) == 3121);
static_assert(offsetof(AcEvoGraphicsPage, car_coordinates) == 3124);
static_assert(offsetof(AcEvoGraphicsPage, fuel_capacity_l) == 3928);
static_assert(offsetof(AcEvoGraphicsPage, car_ids) == 3940);

// Here two unread bytes after track_layout, which ends at 202, place track_length_m at 204, and
// its four bytes complete the 208.
static_assert(sizeof(AcEvoStaticPage) == kStaticSize);
static_assert(offsetof(AcEvoStaticPage, game_version) == 15);
static_assert(offsetof(AcEvoStaticPage, session_type) == 32);
static_assert(offsetof(AcEvoStaticPage, session_key) == 36);
static_assert(offsetof(AcEvoStaticPage, track_country) == 92);
static_assert(offsetof(AcEvoStaticPage, track_name) == 136);
static_assert(offsetof(AcEvoStaticPage, track_layout) == 169);
static_assert(offsetof(AcEvoStaticPage, track_length_m) == 204);

}  // namespace sim_bridge::acevo
