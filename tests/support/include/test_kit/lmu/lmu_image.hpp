// The bytes of Le Mans Ultimate's "LMU_Data" region as the game writes them, kept apart from the
// adapter's reader on purpose: the two are written from the same byte tables independently, so a
// wrong offset on either side shows up as a failing test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace test_kit::lmu {

inline constexpr std::size_t kImageSize = 324820;
inline constexpr std::size_t kMaxSlots = 104;
inline constexpr std::size_t kScoringBase = 2192;
inline constexpr std::size_t kScoringStride = 584;
inline constexpr std::size_t kTelemetryCount = 128464;
inline constexpr std::size_t kTelemetryBase = 128468;
inline constexpr std::size_t kTelemetryStride = 1888;
inline constexpr std::size_t kWheelBase = 848;
inline constexpr std::size_t kWheelStride = 260;

// Absolute offsets of the generic and path regions.
namespace gen {
inline constexpr std::size_t events = 0;  // u32 x 16
inline constexpr std::size_t session_start = 24, session_end = 28, enter_rt = 32, exit_rt = 36,
                             scoring = 40, telem = 44;
inline constexpr std::size_t game_version = 64;  // i32
inline constexpr std::size_t ffb_torque = 68;    // f32
inline constexpr std::size_t user_data = 332, custom_vars = 592, player_profile = 1112,
                             plugins_folder = 1372;  // text 260
}  // namespace gen

// Absolute offsets of the scoring info (1,632 + relative offset).
namespace info {
inline constexpr std::size_t base = 1632;
inline constexpr std::size_t track = base + 0;                // text 64
inline constexpr std::size_t session = base + 64;             // i32
inline constexpr std::size_t current_et = base + 68;          // f64
inline constexpr std::size_t end_et = base + 76;              // f64
inline constexpr std::size_t max_laps = base + 84;            // i32
inline constexpr std::size_t lap_dist = base + 88;            // f64
inline constexpr std::size_t vehicles = base + 104;           // i32
inline constexpr std::size_t game_phase = base + 108;         // u8
inline constexpr std::size_t yellow_flag_state = base + 109;  // i8
inline constexpr std::size_t in_realtime = base + 115;        // u8
inline constexpr std::size_t player_name = base + 116;        // text 32
inline constexpr std::size_t plr_file = base + 148;           // text 64
inline constexpr std::size_t raining = base + 220;            // f64
inline constexpr std::size_t ambient = base + 228;            // f64
inline constexpr std::size_t track_temp = base + 236;         // f64
inline constexpr std::size_t wind = base + 244;               // f64 x 3
inline constexpr std::size_t server = base + 296;             // text 32
inline constexpr std::size_t wetness = base + 332;            // f64
inline constexpr std::size_t remaining = base + 340;          // f32
inline constexpr std::size_t time_of_day = base + 344;        // f32
inline constexpr std::size_t fixed_setup = base + 348;        // u8
inline constexpr std::size_t grip = base + 349;               // u8
inline constexpr std::size_t clouds = base + 350;             // u8
inline constexpr std::size_t tl_per_penalty = base + 351;     // u8
inline constexpr std::size_t tl_per_point = base + 352;       // u8
}  // namespace info

// Offsets inside one scoring slot.
namespace sc {
inline constexpr std::size_t id = 0;                                        // i32
inline constexpr std::size_t driver = 4;                                    // text 32
inline constexpr std::size_t vehicle_name = 36;                             // text 64
inline constexpr std::size_t laps = 100;                                    // i16
inline constexpr std::size_t sector = 102;                                  // i8
inline constexpr std::size_t finish = 103;                                  // i8
inline constexpr std::size_t lap_dist = 104;                                // f64
inline constexpr std::size_t path_lateral = 112;                            // f64
inline constexpr std::size_t track_edge = 120;                              // f64
inline constexpr std::size_t best_s1 = 128, best_s2 = 136, best_lap = 144;  // f64
inline constexpr std::size_t last_s1 = 152, last_s2 = 160, last_lap = 168;  // f64
inline constexpr std::size_t cur_s1 = 176, cur_s2 = 184;                    // f64
inline constexpr std::size_t pit_stops = 192;                               // i16
inline constexpr std::size_t is_player = 196;                               // u8
inline constexpr std::size_t control = 197;                                 // i8
inline constexpr std::size_t in_pits = 198;                                 // u8
inline constexpr std::size_t place = 199;                                   // u8
inline constexpr std::size_t vehicle_class = 200;                           // text 32
inline constexpr std::size_t time_behind_next = 232;                        // f64
inline constexpr std::size_t time_behind_leader = 244;                      // f64
inline constexpr std::size_t pit_state = 457;                               // u8
inline constexpr std::size_t estimated_lap_time = 472;                      // f64
inline constexpr std::size_t pit_group = 480;                               // text 24
inline constexpr std::size_t vehicle_flag = 504;                            // u8
inline constexpr std::size_t count_lap = 506;                               // u8
inline constexpr std::size_t upgrade_pack = 508;                            // text 16
inline constexpr std::size_t steam_id = 536;                                // u64
inline constexpr std::size_t veh_filename = 544;                            // text 32
inline constexpr std::size_t energy_mode = 576;                             // i16
inline constexpr std::size_t drs_active = 579;                              // u8
}  // namespace sc

// Offsets inside one telemetry slot.
namespace tl {
inline constexpr std::size_t id = 0;                                                     // i32
inline constexpr std::size_t elapsed_time = 12;                                          // f64
inline constexpr std::size_t lap_number = 20;                                            // i32
inline constexpr std::size_t lap_start_et = 24;                                          // f64
inline constexpr std::size_t vehicle_name = 32;                                          // text 64
inline constexpr std::size_t position = 160;                                             // f64 x 3
inline constexpr std::size_t local_velocity = 184;                                       // f64 x 3
inline constexpr std::size_t local_accel = 208;                                          // f64 x 3
inline constexpr std::size_t heading_x = 280;                                            // f64
inline constexpr std::size_t heading_z = 296;                                            // f64
inline constexpr std::size_t gear = 352;                                                 // i32
inline constexpr std::size_t rpm = 356;                                                  // f64
inline constexpr std::size_t water_temp = 364, oil_temp = 372;                           // f64
inline constexpr std::size_t throttle = 388, brake = 396, steering = 404, clutch = 412;  // f64
inline constexpr std::size_t front_ride_h = 484, rear_ride_h = 492, drag = 500, front_df = 508,
                             rear_df = 516, fuel = 524, max_rpm = 532;  // f64
inline constexpr std::size_t current_sector = 600;                      // i32
inline constexpr std::size_t pit_limiter = 604;                         // u8
inline constexpr std::size_t front_compound_index = 606;                // u8
inline constexpr std::size_t fuel_capacity = 608;                       // f64
inline constexpr std::size_t front_compound = 620;                      // text 18
inline constexpr std::size_t rear_compound = 638;                       // text 18
inline constexpr std::size_t anti_stall = 657;                          // u8
inline constexpr std::size_t rear_brake_bias = 664;                     // f64
inline constexpr std::size_t delta_best = 696;                          // f64
inline constexpr std::size_t battery = 704;                             // f64
inline constexpr std::size_t boost_motor_state = 744;  // u8: 0 n/a 1 idle 2 propulsion 3 regen
inline constexpr std::size_t invalid = 745, abs = 746, tc = 747, pit_limiter_active = 748;  // u8
inline constexpr std::size_t tc_level = 750, tc_level_present = 751;                        // u8
inline constexpr std::size_t abs_level = 756, abs_level_present = 757;                      // u8
inline constexpr std::size_t motor_map = 758, motor_map_present = 759;                      // u8
inline constexpr std::size_t lift_and_coast = 766, track_limits_steps = 767;                // u8
inline constexpr std::size_t regen = 768, state_of_charge = 772, virtual_energy = 776;      // f32
inline constexpr std::size_t gap_car_ahead = 780, gap_car_behind = 784, gap_place_ahead = 788,
                             gap_place_behind = 792;  // f32
inline constexpr std::size_t model = 796;             // text 30
}  // namespace tl

// Offsets inside one wheel record.
namespace wh {
inline constexpr std::size_t suspension_deflection = 0, brake_temp = 24, camber = 80, load = 104,
                             grip = 112, pressure = 120, temp = 128, wear = 152;  // f64
inline constexpr std::size_t surface = 160;                                       // text 16
inline constexpr std::size_t flat = 177;                                          // u8
}  // namespace wh

// A writable image of the region (zero-filled), with typed little-endian puts at byte offsets.
class LmuImage {
 public:
  LmuImage() : bytes_(kImageSize) {}

  static constexpr std::size_t scoring(std::size_t slot) {
    return kScoringBase + kScoringStride * slot;
  }
  static constexpr std::size_t telemetry(std::size_t slot) {
    return kTelemetryBase + kTelemetryStride * slot;
  }
  static constexpr std::size_t wheel(std::size_t slot, std::size_t w) {
    return telemetry(slot) + kWheelBase + kWheelStride * w;
  }

  template <class T>
  void put(std::size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
  }
  template <class T>
  T get(std::size_t offset) const {
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  void put3(std::size_t offset, double x, double y, double z) {
    put(offset, x);
    put(offset + 8, y);
    put(offset + 16, z);
  }
  // Writes a fixed text field of `width` bytes: the text (cut to fit), NUL-padded.
  void put_text(std::size_t offset, std::size_t width, std::string_view text);
  // Raw bytes, e.g. a field without a NUL or with invalid UTF-8.
  void put_bytes(std::size_t offset, std::span<const std::byte> bytes);

  std::span<std::byte> bytes() { return bytes_; }
  std::span<const std::byte> bytes() const { return bytes_; }
  void clear();

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace test_kit::lmu
