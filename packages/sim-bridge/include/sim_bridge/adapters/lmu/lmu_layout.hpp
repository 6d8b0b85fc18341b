// The byte layout of the "LMU_Data" region Le Mans Ultimate publishes, exactly as the game writes
// it. Structures are packed: the game puts doubles at offsets such as 68 that are not 8-aligned.
// Unread bytes are kept as padding so that every offset and size can be checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sim_bridge::lmu {

// Describes the shared region as packed structs, so that a raw copy can be read by field name, and
// declares the helpers that decide which slots count. A reader takes one LmuData copy, bounds its
// two arrays with vehicle_count and telemetry_count, then goes from a scoring slot to the
// telemetry slot with the same id. That join by id is why find_telemetry exists and why LmuPlayer
// carries a pair of pointers. Fields can be unaligned, so a value passes through copy_of before a
// reference is taken. Both arrays are sized by kMaxVehicles; changing it breaks the offset and
// size checks.
inline constexpr std::size_t kMaxVehicles = 104;

#pragma pack(push, 1)

// Three consecutive doubles, 24 bytes. Packing gives it an alignment of 1, so it can sit at an
// offset such as 244 (wind) without padding in front.
struct LmuVec3 {
  double x;
  double y;
  double z;
};

struct LmuGeneric {
  // The kEvent constants below index this array; they are not byte offsets. kEventTelemetry, 11,
  // is the word at byte 44.
  std::uint32_t events[16];  // [6] session_start [7] session_end [8] enter_rt [9] exit_rt
                             // [10] scoring [11] telem
  std::int32_t game_version;
  float ffb_torque;
  // The number in an unread_ name is its offset inside its own struct: 64 + 4 + 4 = 72 here, and
  // 72 + 260 = 332 closes the struct. To start reading a byte inside such a run, split the run
  // around it and keep the total length, otherwise the fields behind it shift.
  std::uint8_t unread_72[260];
};
inline constexpr std::size_t kEventSessionStart = 6;
inline constexpr std::size_t kEventSessionEnd = 7;
inline constexpr std::size_t kEventEnterRealtime = 8;
inline constexpr std::size_t kEventExitRealtime = 9;
// The scoring and telemetry words are the pair LmuIdleTracker::observe follows. It takes telemetry
// first, the reverse of their order here, and both are plain 32-bit values, so a swapped call
// would still compile.
inline constexpr std::size_t kEventScoring = 10;
inline constexpr std::size_t kEventTelemetry = 11;

// Five fixed arrays of 260 bytes. The type does not promise a terminating NUL, so a reader must
// stop at the array's end as well as at a NUL; the same holds for the other char arrays in the
// region.
struct LmuPaths {
  char user_data[260];
  char custom_vars[260];
  char unread_520[260];
  char player_profile[260];
  char plugins_folder[260];
};

struct LmuScoringInfo {
  char track[64];
  std::int32_t session;
  // At 68 here and 1632 + 68 = 1700 in the region, which is not a multiple of 8. Without packing
  // the compiler would put four bytes in front and move this field to 72.
  double current_et;
  double end_et;
  std::int32_t max_laps;
  double lap_dist;
  std::uint8_t unread_96[8];
  // Signed and taken as the game wrote it, so it is no loop limit by itself. vehicle_count turns
  // -1 into 0 and 200 into 104, which keeps an index inside the scoring array.
  std::int32_t vehicles;
  std::uint8_t game_phase;
  std::int8_t yellow_flag_state;
  std::uint8_t unread_110[5];
  std::uint8_t in_realtime;
  char player_name[32];
  char plr_file[64];
  std::uint8_t unread_212[8];
  double raining;
  double ambient;
  double track_temp;
  LmuVec3 wind;
  std::uint8_t unread_268[28];
  char server[32];
  std::uint8_t unread_328[4];
  double wetness;
  float remaining;
  float time_of_day;
  std::uint8_t fixed_setup;
  std::uint8_t grip;
  std::uint8_t clouds;
  std::uint8_t track_limits_per_penalty;
  std::uint8_t track_limits_per_point;
  std::uint8_t unread_353[195];
};

// One car's slot, 584 bytes. Slot 3 starts at 2192 + 3 * 584 = 3944 in the region, so one byte too
// many here would misplace the cars behind slot 0 and the whole telemetry block.
struct LmuScoringEntry {
  // The key to the car's telemetry: find_telemetry looks for this id among the valid telemetry
  // slots.
  std::int32_t id;
  char driver[32];
  char vehicle_name[64];
  std::int16_t laps;
  std::int8_t sector;
  std::int8_t finish;
  double lap_dist;
  double path_lateral;
  double track_edge;
  double best_s1;
  double best_s2;
  double best_lap;
  double last_s1;
  double last_s2;
  double last_lap;
  double cur_s1;
  double cur_s2;
  std::int16_t pit_stops;
  std::uint8_t unread_194[2];
  // find_flagged_slot stops at the first valid slot with this flag. Should two slots carry it, the
  // later one is ignored, even when the first has no telemetry.
  std::uint8_t is_player;
  std::int8_t control;  // -1 nobody, 0 local player, 1 local AI, 2 remote, 3 replay
  std::uint8_t in_pits;
  std::uint8_t place;
  char vehicle_class[32];
  double time_behind_next;
  std::uint8_t unread_240[4];
  // Four unread bytes separate this from time_behind_next, which puts it at 244 rather than 240.
  // The two cannot be read as an array of doubles.
  double time_behind_leader;
  std::uint8_t unread_252[205];
  std::uint8_t pit_state;
  std::uint8_t unread_458[14];
  double estimated_lap_time;
  char pit_group[24];
  std::uint8_t vehicle_flag;
  std::uint8_t unread_505;
  std::uint8_t count_lap;
  std::uint8_t unread_507;
  char upgrade_pack[16];
  std::uint8_t unread_524[12];
  std::uint64_t steam_id;
  char veh_filename[32];
  std::int16_t energy_mode;
  std::uint8_t unread_578;
  std::uint8_t drs_active;
  std::uint8_t unread_580[4];
};

// One wheel, 260 bytes. The size is also the stride of the wheels array, so a change here moves
// the second to fourth wheel of each car.
struct LmuWheel {
  double suspension_deflection;
  std::uint8_t unread_8[16];
  double brake_temp;
  std::uint8_t unread_32[48];
  double camber;
  std::uint8_t unread_88[16];
  double load;
  double grip;
  double pressure;
  // Kelvin means that 80 °C is stored as 353.15; subtract 273.15 before showing or comparing
  // Celsius values.
  double temp[3];  // inner, middle, outer; kelvin
  double wear;
  char surface[16];
  std::uint8_t unread_176;
  std::uint8_t flat;
  std::uint8_t unread_178[82];
};

struct LmuTelemetryEntry {
  // Matches LmuScoringEntry::id. Search by it rather than reusing a scoring index, since a car's
  // slot numbers in the two arrays need not agree.
  std::int32_t id;
  std::uint8_t unread_4[8];
  double elapsed_time;
  std::int32_t lap_number;
  double lap_start_et;
  char vehicle_name[64];
  std::uint8_t unread_96[64];
  LmuVec3 position;
  LmuVec3 local_velocity;
  LmuVec3 local_accel;
  std::uint8_t unread_232[48];
  double heading_x;
  std::uint8_t unread_288[8];
  double heading_z;
  std::uint8_t unread_304[48];
  std::int32_t gear;
  double rpm;
  double water_temp;
  double oil_temp;
  std::uint8_t unread_380[8];
  double throttle;
  double brake;
  double steering;
  double clutch;
  std::uint8_t unread_420[64];
  double front_ride_h;
  double rear_ride_h;
  double drag;
  double front_df;
  double rear_df;
  double fuel;
  double max_rpm;
  std::uint8_t unread_540[60];
  // Two values in one word, so mask before use. In the pit lane in sector 2 the word is
  // 0x80000002, which reads as a negative number here; converted to unsigned, its kPitLaneBit is
  // set and the remaining bits give 2.
  std::int32_t current_sector;  // bits 0-30 sector from 0, bit 31 in the pit lane
  std::uint8_t pit_limiter;
  std::uint8_t unread_605;
  std::uint8_t front_compound_index;
  std::uint8_t unread_607;
  double fuel_capacity;
  std::uint8_t unread_616[4];
  char front_compound[18];
  char rear_compound[18];
  std::uint8_t unread_656;
  std::uint8_t anti_stall;
  std::uint8_t unread_658[6];
  double rear_brake_bias;
  std::uint8_t unread_672[24];
  double delta_best;
  double battery;
  std::uint8_t unread_712[32];
  // Electric boost motor: 0 unavailable, 1 inactive, 2 propulsion, 3 regeneration.
  std::uint8_t boost_motor_state;
  std::uint8_t invalid;
  std::uint8_t abs;
  std::uint8_t tc;
  // A different byte from pit_limiter, which lies at 604. Both have the same type, so mixing them
  // up compiles and reads the wrong one.
  std::uint8_t pit_limiter_active;
  std::uint8_t unread_749;
  std::uint8_t tc_level;
  std::uint8_t tc_level_present;
  std::uint8_t unread_752[4];
  std::uint8_t abs_level;
  std::uint8_t abs_level_present;
  std::uint8_t motor_map;
  std::uint8_t motor_map_present;
  std::uint8_t unread_760[6];
  std::uint8_t lift_and_coast;
  std::uint8_t track_limits_steps;
  float regen;
  float state_of_charge;
  float virtual_energy;
  float gap_car_ahead;
  float gap_car_behind;
  float gap_place_ahead;
  float gap_place_behind;
  char model[30];
  std::uint8_t unread_826[22];
  // Ends the entry: 848 + 4 * 260 = 1888. The rear left wheel, index 2, starts at 848 + 520 =
  // 1368.
  LmuWheel wheels[4];  // FL FR RL RR
};

// The first 324,820 bytes of "LMU_Data": everything any reader uses.
struct LmuData {
  LmuGeneric generic;
  LmuPaths paths;
  LmuScoringInfo scoring_info;
  // Bridges the end of the scoring header, 1632 + 548 = 2180, to the first car at 2192.
  std::uint8_t unread_2180[12];
  // The array has its full 104 slots however few cars there are. Only those below
  // vehicle_count(data) are valid.
  LmuScoringEntry scoring[kMaxVehicles];
  std::uint8_t unread_62928[65536];
  // One byte can say up to 255 while the array below holds 104, hence the clamp in
  // telemetry_count. It is separate from scoring_info.vehicles, so neither count may bound the
  // other array.
  std::uint8_t telemetry_count;
  std::uint8_t unread_128465[3];
  // Starts at 128468 and runs for 104 * 1888 = 196,352 bytes, which ends the struct at exactly
  // 324,820.
  LmuTelemetryEntry telemetry[kMaxVehicles];
};

#pragma pack(pop)

// The least length the mapped region must have: a shorter "LMU_Data" is refused as too_small, a
// longer one is accepted.
inline constexpr std::size_t kSnapshotSize = 324820;

// The size checks cover what the offset checks cannot: unread bytes at the end of a struct, whose
// length would otherwise only show as a shift in whatever follows.
static_assert(sizeof(LmuGeneric) == 332);
static_assert(offsetof(LmuGeneric, game_version) == 64);
static_assert(offsetof(LmuGeneric, ffb_torque) == 68);
static_assert(sizeof(LmuPaths) == 1300);
static_assert(offsetof(LmuPaths, player_profile) == 780);
static_assert(offsetof(LmuPaths, plugins_folder) == 1040);

// The offset checks catch errors that cancel out, such as one run a byte too long and the next a
// byte too short, which leave the size at 548. A newly read field needs its own line here.
static_assert(sizeof(LmuScoringInfo) == 548);
static_assert(offsetof(LmuScoringInfo, session) == 64);
static_assert(offsetof(LmuScoringInfo, current_et) == 68);
static_assert(offsetof(LmuScoringInfo, end_et) == 76);
static_assert(offsetof(LmuScoringInfo, max_laps) == 84);
static_assert(offsetof(LmuScoringInfo, lap_dist) == 88);
static_assert(offsetof(LmuScoringInfo, vehicles) == 104);
static_assert(offsetof(LmuScoringInfo, game_phase) == 108);
static_assert(offsetof(LmuScoringInfo, yellow_flag_state) == 109);
static_assert(offsetof(LmuScoringInfo, in_realtime) == 115);
static_assert(offsetof(LmuScoringInfo, player_name) == 116);
static_assert(offsetof(LmuScoringInfo, plr_file) == 148);
static_assert(offsetof(LmuScoringInfo, raining) == 220);
static_assert(offsetof(LmuScoringInfo, ambient) == 228);
static_assert(offsetof(LmuScoringInfo, track_temp) == 236);
static_assert(offsetof(LmuScoringInfo, wind) == 244);
static_assert(offsetof(LmuScoringInfo, server) == 296);
static_assert(offsetof(LmuScoringInfo, wetness) == 332);
static_assert(offsetof(LmuScoringInfo, remaining) == 340);
static_assert(offsetof(LmuScoringInfo, time_of_day) == 344);
static_assert(offsetof(LmuScoringInfo, fixed_setup) == 348);
static_assert(offsetof(LmuScoringInfo, grip) == 349);
static_assert(offsetof(LmuScoringInfo, clouds) == 350);
static_assert(offsetof(LmuScoringInfo, track_limits_per_penalty) == 351);
static_assert(offsetof(LmuScoringInfo, track_limits_per_point) == 352);

// Also the array stride, so this value enters the position of the telemetry block: 2192 + 104 *
// 584 = 62,928, plus the 65,536 unread bytes, gives 128,464.
static_assert(sizeof(LmuScoringEntry) == 584);
static_assert(offsetof(LmuScoringEntry, driver) == 4);
static_assert(offsetof(LmuScoringEntry, vehicle_name) == 36);
static_assert(offsetof(LmuScoringEntry, laps) == 100);
static_assert(offsetof(LmuScoringEntry, sector) == 102);
static_assert(offsetof(LmuScoringEntry, finish) == 103);
static_assert(offsetof(LmuScoringEntry, lap_dist) == 104);
static_assert(offsetof(LmuScoringEntry, path_lateral) == 112);
static_assert(offsetof(LmuScoringEntry, track_edge) == 120);
static_assert(offsetof(LmuScoringEntry, best_s1) == 128);
static_assert(offsetof(LmuScoringEntry, best_s2) == 136);
static_assert(offsetof(LmuScoringEntry, best_lap) == 144);
static_assert(offsetof(LmuScoringEntry, last_s1) == 152);
static_assert(offsetof(LmuScoringEntry, last_s2) == 160);
static_assert(offsetof(LmuScoringEntry, last_lap) == 168);
static_assert(offsetof(LmuScoringEntry, cur_s1) == 176);
static_assert(offsetof(LmuScoringEntry, cur_s2) == 184);
static_assert(offsetof(LmuScoringEntry, pit_stops) == 192);
static_assert(offsetof(LmuScoringEntry, is_player) == 196);
static_assert(offsetof(LmuScoringEntry, control) == 197);
static_assert(offsetof(LmuScoringEntry, in_pits) == 198);
static_assert(offsetof(LmuScoringEntry, place) == 199);
static_assert(offsetof(LmuScoringEntry, vehicle_class) == 200);
static_assert(offsetof(LmuScoringEntry, time_behind_next) == 232);
static_assert(offsetof(LmuScoringEntry, time_behind_leader) == 244);
static_assert(offsetof(LmuScoringEntry, pit_state) == 457);
static_assert(offsetof(LmuScoringEntry, estimated_lap_time) == 472);
static_assert(offsetof(LmuScoringEntry, pit_group) == 480);
static_assert(offsetof(LmuScoringEntry, vehicle_flag) == 504);
static_assert(offsetof(LmuScoringEntry, count_lap) == 506);
static_assert(offsetof(LmuScoringEntry, upgrade_pack) == 508);
static_assert(offsetof(LmuScoringEntry, steam_id) == 536);
static_assert(offsetof(LmuScoringEntry, veh_filename) == 544);
static_assert(offsetof(LmuScoringEntry, energy_mode) == 576);
static_assert(offsetof(LmuScoringEntry, drs_active) == 579);

static_assert(sizeof(LmuWheel) == 260);
static_assert(offsetof(LmuWheel, brake_temp) == 24);
static_assert(offsetof(LmuWheel, camber) == 80);
static_assert(offsetof(LmuWheel, load) == 104);
static_assert(offsetof(LmuWheel, grip) == 112);
static_assert(offsetof(LmuWheel, pressure) == 120);
static_assert(offsetof(LmuWheel, temp) == 128);
static_assert(offsetof(LmuWheel, wear) == 152);
static_assert(offsetof(LmuWheel, surface) == 160);
static_assert(offsetof(LmuWheel, flat) == 177);

static_assert(sizeof(LmuTelemetryEntry) == 1888);
static_assert(offsetof(LmuTelemetryEntry, elapsed_time) == 12);
static_assert(offsetof(LmuTelemetryEntry, lap_number) == 20);
static_assert(offsetof(LmuTelemetryEntry, lap_start_et) == 24);
static_assert(offsetof(LmuTelemetryEntry, vehicle_name) == 32);
static_assert(offsetof(LmuTelemetryEntry, position) == 160);
static_assert(offsetof(LmuTelemetryEntry, local_velocity) == 184);
static_assert(offsetof(LmuTelemetryEntry, local_accel) == 208);
static_assert(offsetof(LmuTelemetryEntry, heading_x) == 280);
static_assert(offsetof(LmuTelemetryEntry, heading_z) == 296);
static_assert(offsetof(LmuTelemetryEntry, gear) == 352);
static_assert(offsetof(LmuTelemetryEntry, rpm) == 356);
static_assert(offsetof(LmuTelemetryEntry, water_temp) == 364);
static_assert(offsetof(LmuTelemetryEntry, oil_temp) == 372);
static_assert(offsetof(LmuTelemetryEntry, throttle) == 388);
static_assert(offsetof(LmuTelemetryEntry, brake) == 396);
static_assert(offsetof(LmuTelemetryEntry, steering) == 404);
static_assert(offsetof(LmuTelemetryEntry, clutch) == 412);
static_assert(offsetof(LmuTelemetryEntry, front_ride_h) == 484);
static_assert(offsetof(LmuTelemetryEntry, rear_ride_h) == 492);
static_assert(offsetof(LmuTelemetryEntry, drag) == 500);
static_assert(offsetof(LmuTelemetryEntry, front_df) == 508);
static_assert(offsetof(LmuTelemetryEntry, rear_df) == 516);
static_assert(offsetof(LmuTelemetryEntry, fuel) == 524);
static_assert(offsetof(LmuTelemetryEntry, max_rpm) == 532);
static_assert(offsetof(LmuTelemetryEntry, current_sector) == 600);
static_assert(offsetof(LmuTelemetryEntry, pit_limiter) == 604);
static_assert(offsetof(LmuTelemetryEntry, front_compound_index) == 606);
static_assert(offsetof(LmuTelemetryEntry, fuel_capacity) == 608);
static_assert(offsetof(LmuTelemetryEntry, front_compound) == 620);
static_assert(offsetof(LmuTelemetryEntry, rear_compound) == 638);
static_assert(offsetof(LmuTelemetryEntry, anti_stall) == 657);
static_assert(offsetof(LmuTelemetryEntry, rear_brake_bias) == 664);
static_assert(offsetof(LmuTelemetryEntry, delta_best) == 696);
static_assert(offsetof(LmuTelemetryEntry, battery) == 704);
static_assert(offsetof(LmuTelemetryEntry, boost_motor_state) == 744);
static_assert(offsetof(LmuTelemetryEntry, invalid) == 745);
static_assert(offsetof(LmuTelemetryEntry, abs) == 746);
static_assert(offsetof(LmuTelemetryEntry, tc) == 747);
static_assert(offsetof(LmuTelemetryEntry, pit_limiter_active) == 748);
static_assert(offsetof(LmuTelemetryEntry, tc_level) == 750);
static_assert(offsetof(LmuTelemetryEntry, tc_level_present) == 751);
static_assert(offsetof(LmuTelemetryEntry, abs_level) == 756);
static_assert(offsetof(LmuTelemetryEntry, abs_level_present) == 757);
static_assert(offsetof(LmuTelemetryEntry, motor_map) == 758);
static_assert(offsetof(LmuTelemetryEntry, motor_map_present) == 759);
static_assert(offsetof(LmuTelemetryEntry, lift_and_coast) == 766);
static_assert(offsetof(LmuTelemetryEntry, track_limits_steps) == 767);
static_assert(offsetof(LmuTelemetryEntry, regen) == 768);
static_assert(offsetof(LmuTelemetryEntry, state_of_charge) == 772);
static_assert(offsetof(LmuTelemetryEntry, virtual_energy) == 776);
static_assert(offsetof(LmuTelemetryEntry, gap_car_ahead) == 780);
static_assert(offsetof(LmuTelemetryEntry, gap_car_behind) == 784);
static_assert(offsetof(LmuTelemetryEntry, gap_place_ahead) == 788);
static_assert(offsetof(LmuTelemetryEntry, gap_place_behind) == 792);
static_assert(offsetof(LmuTelemetryEntry, model) == 796);
static_assert(offsetof(LmuTelemetryEntry, wheels) == 848);
// Pins where the second wheel begins, which ties the stride of the wheels array to the 260 bytes
// of LmuWheel.
static_assert(offsetof(LmuTelemetryEntry, wheels) + 260 == 1108);

static_assert(offsetof(LmuData, paths) == 332);
static_assert(offsetof(LmuData, scoring_info) == 1632);
static_assert(offsetof(LmuData, scoring) == 2192);
static_assert(offsetof(LmuData, telemetry_count) == 128464);
static_assert(offsetof(LmuData, telemetry) == 128468);
// Ties the struct to the length demanded of the region. If the two differed, a copy of
// sizeof(LmuData) bytes could run past a region that had passed the length test.
static_assert(sizeof(LmuData) == kSnapshotSize);

// A packed field by value: references (std::optional's assignment, std::max) must never bind to
// the unaligned original.
template <class T>
constexpr T copy_of(T value) {
  // The field is read when the argument is passed, so the result is an ordinary temporary that a
  // reference can bind to. It lives only until the end of the full expression: store the result of
  // std::max(0.0, copy_of(x)) in a value, not in a reference.
  return value;
}

// Boost motor states of `boost_motor_state`.
inline constexpr std::uint8_t kBoostUnavailable = 0;
// States 1 and 3 have no constant here, so a state that is neither of these two can still be
// inactive or regeneration.
inline constexpr std::uint8_t kBoostPropulsion = 2;

// The pit-lane bit of `current_sector`.
inline constexpr std::uint32_t kPitLaneBit = 0x80000000u;

// Valid scoring slots: `vehicles` clamped to 0..104.
std::size_t vehicle_count(const LmuData& data);
// Valid telemetry slots: the count byte clamped to at most 104.
std::size_t telemetry_count(const LmuData& data);

// The first valid telemetry slot whose id is `id`.
const LmuTelemetryEntry* find_telemetry(const LmuData& data, std::int32_t id);

// The player's two records, found together. In a result of find_player both pointers are set; a
// default-constructed one holds nulls. They do not own what they point to, so the LmuData they
// were found in must outlive them.
struct LmuPlayer {
  // Index into the scoring array, not into telemetry, where the same car may sit at another index.
  std::size_t slot = 0;
  const LmuScoringEntry* scoring = nullptr;
  const LmuTelemetryEntry* telemetry = nullptr;
};

// The first valid scoring slot flagged as the player, whether or not it has telemetry.
std::optional<std::size_t> find_flagged_slot(const LmuData& data);
// The flagged slot together with its telemetry; nothing when either is missing (a later flagged
// slot is never tried).
std::optional<LmuPlayer> find_player(const LmuData& data);

}  // namespace sim_bridge::lmu
