// rFactor 2's side of the rFactor 2 shared memory map plugin: its eight buffers written byte for
// byte as the plugin lays them out (4-byte packing), each behind its version block (begin counter
// raised, buffer written, end counter set), driven by a scripted session on a made-up track:
// several cars lapping at scripted times, sector times, the player's pit lane visit, flags and the
// chequered flag. `Rf2Game` runs it in this process; `Rf2SimProcess` runs the `rf2-sim` program as
// another process that the process list shows as "rFactor2.exe".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "test_kit/car_motion.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/ticker.hpp"

namespace test_kit::rf2 {

enum class Buffer : std::uint8_t {
  telemetry,
  scoring,
  rules,
  multi_rules,
  force_feedback,
  pit_info,
  weather,
  extended,
};
inline constexpr std::array<Buffer, 8> kBuffers = {
    Buffer::telemetry,      Buffer::scoring,  Buffer::rules,   Buffer::multi_rules,
    Buffer::force_feedback, Buffer::pit_info, Buffer::weather, Buffer::extended};

// The sizes the plugin maps (its structures plus the 8-byte version block).
std::size_t plugin_size(Buffer buffer);

// "<prefix>$rFactor2SMMP_<Buffer>$<suffix>"; tests give every game its own suffix.
struct Rf2Names {
  std::string prefix;
  std::string suffix;
  std::string name(Buffer buffer) const;
  static Rf2Names with_suffix(std::string_view suffix);
};

// Byte offsets the plugin publishes (little-endian).
namespace tel {
inline constexpr std::size_t num_vehicles = 12, vehicles = 16, vehicle = 1888;
// Inside a vehicle.
inline constexpr std::size_t id = 0, delta_time = 4, elapsed_time = 12, lap_number = 20,
                             lap_start_et = 24, vehicle_name = 32, track_name = 96, pos = 160,
                             local_vel = 184, local_accel = 208, ori = 232, gear = 352,
                             engine_rpm = 356, engine_water_temp = 364, engine_oil_temp = 372,
                             unfiltered_throttle = 388, unfiltered_brake = 396,
                             unfiltered_steering = 404, unfiltered_clutch = 412,
                             front_ride_height = 484, rear_ride_height = 492, fuel = 524,
                             engine_max_rpm = 532, current_sector = 600, speed_limiter = 604,
                             front_tire_compound_index = 606, fuel_capacity = 608,
                             front_tire_compound_name = 620, rear_tire_compound_name = 638,
                             wheels = 848, wheel = 260;
// Inside a wheel.
inline constexpr std::size_t susp_deflection = 0, brake_temp = 24, pressure = 120,
                             temperature = 128, wear = 152;
}  // namespace tel
namespace sco {
inline constexpr std::size_t track_name = 12, session = 76, current_et = 80, end_et = 88,
                             max_laps = 96, lap_dist = 100, num_vehicles = 116, game_phase = 120,
                             yellow_flag_state = 121, sector_flags = 122, in_realtime = 127,
                             player_name = 128, player_file_name = 160, dark_cloud = 224,
                             raining = 232, ambient_temp = 240, track_temp = 248, wind = 256,
                             server_name = 308, avg_path_wetness = 344, vehicles = 560,
                             vehicle = 584;
}  // namespace sco
// Inside a scoring vehicle.
namespace sveh {
inline constexpr std::size_t id = 0, driver_name = 4, vehicle_name = 36, total_laps = 100,
                             sector = 102, finish_status = 103, lap_dist = 104, best_sector1 = 128,
                             best_sector2 = 136, best_lap_time = 144, last_sector1 = 152,
                             last_sector2 = 160, last_lap_time = 168, cur_sector1 = 176,
                             cur_sector2 = 184, num_pitstops = 192, is_player = 196, control = 197,
                             in_pits = 198, place = 199, vehicle_class = 200,
                             time_behind_next = 232, time_behind_leader = 244, lap_start_et = 260,
                             est_lap_time = 472, pit_group = 480, flag = 504,
                             count_lap_and_time = 506;
}  // namespace sveh
namespace ffb {
inline constexpr std::size_t force_value = 8;
}
namespace ext {
inline constexpr std::size_t version = 8, traction_control = 24, anti_lock_brakes = 25,
                             auto_clutch = 28;
}

// The eight buffers' bytes, each as long as the plugin maps it unless the script says otherwise.
class Rf2Image {
 public:
  explicit Rf2Image(const std::array<std::size_t, 8>& sizes);
  std::vector<std::byte>& bytes(Buffer b) { return buffers_[static_cast<std::size_t>(b)]; }
  const std::vector<std::byte>& bytes(Buffer b) const {
    return buffers_[static_cast<std::size_t>(b)];
  }
  template <class T>
  void put(Buffer b, std::size_t offset, const T& value) {
    auto& v = bytes(b);
    if (offset + sizeof(T) <= v.size()) std::memcpy(v.data() + offset, &value, sizeof(T));
  }
  // Raw bytes of a text field, cut to `field` bytes and zero-filled (no terminator when full).
  void put_text(Buffer b, std::size_t offset, std::string_view text, std::size_t field);

 private:
  std::array<std::vector<std::byte>, 8> buffers_;
};

struct Rf2CarScript {
  std::string driver;
  std::string vehicle_name;
  std::string vehicle_class = "GT3";
  std::string team;
  std::int8_t control = 1;  // 0 the local player, 1 local AI, 2 remote human
  double lap_seconds = 90.0;
};

struct Rf2Script {
  Rf2Names names;
  std::string track = "Pacefold Raceway (National)";
  double track_length_m = 3200.0;
  std::int32_t session = 1;  // practice 1
  std::int32_t max_laps = 0;
  double end_time_s = 1800.0;
  // The player's laps; the last one repeats. Other cars lap 0.7 s slower per slot.
  std::vector<double> player_lap_seconds = {90.0};
  std::size_t cars = 5;
  std::size_t player_slot = 1;
  std::int32_t laps = 0;  // laps until the player's chequered flag; 0 = no limit
  double rate_hz = 100.0;
  int scoring_every = 2;  // telemetry frames per scoring update
  // A completed lap reaches scoring this many frames after the telemetry's lap counter moved, as
  // the game's slower scoring updates do.
  int scoring_delay_frames = 15;
  std::string player_name = "Alex Pace";
  std::string front_compound = "Soft", rear_compound = "Medium";
  // Buffer sizes; empty: the plugin's.
  std::optional<std::array<std::size_t, 8>> sizes;
  // rf2-sim only: quit after this many seconds (0 = never), or once the chequered flag fell.
  double quit_after_s = 0.0;
  bool quit_when_done = false;
  // Filled in from the slots when empty; the player's slot gets control 0.
  std::vector<Rf2CarScript> car_scripts;
};

// A completed lap of the player's as scoring shows it.
struct Rf2LapRecord {
  std::int32_t lap = 0;  // 1 = the first completed lap
  double lap_seconds = 0.0;
  double s1 = 0.0, s2 = 0.0;  // sector 1, sector 2 alone
};

// The scripted session: advances in fixed steps of 1/rate and writes the image.
class Rf2Session {
 public:
  explicit Rf2Session(Rf2Script script);

  void step();
  void write(Rf2Image& image) const;

  void enter_pits();  // the player into the pit lane until the next lap line
  void set_yellow_flag(std::int8_t state) { yellow_flag_state_ = state; }
  void set_player_flag(std::uint8_t flag) { player_flag_ = flag; }
  void set_in_realtime(bool on) { in_realtime_ = on; }
  void set_paused(bool paused) { paused_ = paused; }
  // From now on the player's car does this instead of the script's own inputs and loads.
  void set_motion(std::optional<CarMotion> motion) { motion_ = motion; }

  double session_time() const { return current_et_; }
  std::uint64_t frames() const { return frames_; }
  std::int32_t player_id() const;
  std::int32_t car_id(std::size_t slot) const;
  const std::vector<Rf2LapRecord>& completed() const { return completed_; }
  bool finished() const;
  const Rf2Script& script() const { return script_; }

 private:
  std::optional<CarMotion> motion_;
  struct Car {
    Rf2CarScript script;
    std::int32_t id = 0;
    std::int32_t laps = 0;  // telemetry's count
    double lap_start = 0.0, lap_length_s = 90.0, progress_s = 0.0;
    double cur_s1 = 0.0, cur_s2 = 0.0;
    // What scoring shows: it lags the telemetry by the script's delay.
    std::int32_t scoring_laps = 0;
    double last_s1 = 0.0, last_s2 = 0.0, last_lap = 0.0;
    double best_s1 = 0.0, best_s2 = 0.0, best_lap = 0.0;
    int pending_frames = -1;  // frames until the pending lap reaches scoring
    double pending_length = 0.0;
    bool in_pits = false;
    std::int16_t pit_stops = 0;
    bool finished = false;
    double fuel = 90.0;
  };

  double lap_time_for(std::size_t car, std::int32_t lap) const;
  void advance(Car& car, std::size_t index, double dt);
  void apply_pending(Car& car, std::size_t index);
  double distance(const Car& car) const;

  Rf2Script script_;
  std::vector<Car> cars_;
  double current_et_ = 0.0;
  std::uint64_t frames_ = 0;
  std::int8_t yellow_flag_state_ = 0;
  std::uint8_t player_flag_ = 0;
  bool in_realtime_ = true;
  bool paused_ = false;
  std::vector<Rf2LapRecord> completed_;
};

// A game in this process: the buffers, the session and a thread writing at the script's rate.
class Rf2Game {
 public:
  ~Rf2Game();
  // Creates the buffers and writes the first frame of each; `start()` begins the updates.
  static platform::Result<std::unique_ptr<Rf2Game>> create(Rf2Script script);

  void start();
  void stop();  // updates end, the buffers stay (a game in its menus, or hung)
  void quit();  // stop and remove the buffers (a game that exits)
  void step();  // one frame by hand

  void control(const std::function<void(Rf2Session&)>& change);
  // Leaves the buffer in the middle of a write (begin counter one ahead of the end counter) until
  // finish_write, as a plugin that stopped while writing.
  void hold_write(Buffer buffer);
  void finish_write(Buffer buffer);
  // Cuts the buffer's object to `size` bytes while readers keep their mappings, as a game whose
  // file was shrunk or replaced under it; the game goes on writing only the bytes that are left.
  platform::Result<void> cut_short(Buffer buffer, std::size_t size);

  std::uint64_t frames() const;
  std::vector<Rf2LapRecord> completed() const;
  const Rf2Names& names() const { return names_; }
  std::span<std::byte> mapping(Buffer buffer) { return publisher_.mapping(names_.name(buffer)); }

 private:
  explicit Rf2Game(Rf2Script script);
  void publish(Buffer buffer);
  void publish_frame();

  Rf2Names names_;
  Publisher publisher_;
  mutable std::mutex mutex_;
  Rf2Session session_;
  Rf2Image image_;
  std::array<std::uint32_t, 8> versions_{};
  std::array<bool, 8> held_{};
  std::array<std::size_t, 8> limits_ = [] {
    std::array<std::size_t, 8> all{};
    all.fill(static_cast<std::size_t>(-1));
    return all;
  }();
  std::uint64_t frames_ = 0;
  std::unique_ptr<Ticker> ticker_;
};

struct Rf2SimOptions {
  Rf2Script script;
  std::string image_name = "rFactor2.exe";
  std::optional<std::filesystem::path> program;  // default: rf2_sim_program()
};

// The rf2-sim program running as another process.
class Rf2SimProcess {
 public:
  Rf2SimProcess() = default;
  Rf2SimProcess(Rf2SimProcess&&) noexcept = default;
  Rf2SimProcess& operator=(Rf2SimProcess&&) noexcept = default;
  // A game still running is ended by force; the buffers it leaves behind are removed.
  ~Rf2SimProcess();

  // Starts it and waits (up to 10 s) until all eight buffers exist.
  static platform::Result<Rf2SimProcess> start(Rf2SimOptions options);
  // Asks the game to quit (its buffers disappear) and waits for the process to end.
  platform::Result<void> quit();
  std::uint32_t pid() const { return child_.pid(); }

 private:
  std::shared_ptr<TempDir> image_folder_;  // Windows: the copy the game runs as
  platform::ChildProcess child_;
  Rf2Names names_;
};

std::filesystem::path rf2_sim_program();
std::vector<std::string> rf2_sim_arguments(const Rf2Script& script);

}  // namespace test_kit::rf2
