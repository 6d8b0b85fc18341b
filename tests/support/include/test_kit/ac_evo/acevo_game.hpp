// Assetto Corsa EVO's side of its shared-memory interface: the physics (800 bytes), graphics
// (4900) and static (208) pages written byte for byte as the game lays them out, driven by a
// scripted lap session: lap counter, lap times, best and last lap, lap fraction, fuel, pit road,
// flags and the player's car among several slots. `AcEvoGame` runs it in this process;
// `AcEvoSimProcess` runs the `acevo-sim` program as another process that the process list shows
// as "AssettoCorsaEVO.exe".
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
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "test_kit/car_motion.hpp"
#include "test_kit/published_files.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/three_page_game.hpp"
#include "test_kit/ticker.hpp"

namespace test_kit::acevo {

struct AcEvoNames {
  std::string physics = "Local\\acevo_pmf_physics";
  std::string graphics = "Local\\acevo_pmf_graphics";
  std::string statics = "Local\\acevo_pmf_static";

  // "Local\<prefix>acevo_pmf_physics" and so on.
  static AcEvoNames with_prefix(std::string_view prefix);
};

// Byte offsets of the fields the game publishes (little-endian).
namespace physics {
inline constexpr std::size_t packet_id = 0, throttle = 4, brake = 8, fuel = 12, gear = 16, rpm = 20,
                             steering = 24, speed_kmh = 28, accel_g = 44, tyre_pressure = 88,
                             tyre_wear = 120, tyre_core_temp = 152, suspension_travel = 184,
                             damage = 224, pit_limiter = 248, air_temp = 288, road_temp = 292,
                             drs_enabled = 344, brake_temp = 348, clutch = 364,
                             tyre_temp_inner = 368, tyre_temp_middle = 384, tyre_temp_outer = 400,
                             brake_bias = 564, max_rpm = 588, tc_active = 672, abs_active = 676,
                             water_temp = 712;
}
namespace graphics {
inline constexpr std::size_t packet_id = 0, status = 4, player_car_id = 24, current_lap_ms = 188,
                             lap_fraction = 1244, completed_laps = 2384, race_position = 2388,
                             car_count = 2392, last_lap_ms = 2396, best_lap_ms = 2400,
                             flag_code = 2404, driver_first = 3020, driver_second = 3053,
                             car_name = 3086, in_pits = 3119, on_pit_road = 3120, lap_valid = 3121,
                             car_coordinates = 3124, fuel_capacity = 3928, car_ids = 3940;
}
namespace statics {
inline constexpr std::size_t game_version = 15, session_type = 32, session_key = 36,
                             track_country = 92, track_name = 136, track_layout = 169,
                             track_length = 204;
}

inline constexpr std::size_t kPhysicsSize = 800, kGraphicsSize = 4900, kStaticSize = 208;

// The three pages' bytes as one game frame.
class AcEvoImage {
 public:
  explicit AcEvoImage(std::size_t physics = kPhysicsSize, std::size_t graphics = kGraphicsSize,
                      std::size_t statics = kStaticSize);

  enum class Page { physics, graphics, statics };
  std::vector<std::byte>& page(Page p);
  const std::vector<std::byte>& page(Page p) const;

  template <class T>
  void put(Page p, std::size_t offset, const T& value) {
    auto& bytes = page(p);
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(bytes.data() + offset, &value, sizeof(T));
  }
  template <class T, std::size_t N>
  void put_all(Page p, std::size_t offset, const std::array<T, N>& values) {
    for (std::size_t i = 0; i < N; ++i) put(p, offset + i * sizeof(T), values[i]);
  }
  // Raw bytes of a text field, cut to `field` bytes and zero-filled (no terminator when full).
  void put_text(Page p, std::size_t offset, std::string_view text, std::size_t field);

 private:
  std::vector<std::byte> physics_, graphics_, statics_;
};

struct AcEvoScript {
  AcEvoNames names;
  std::string track = "Pacefold Ring";
  std::string layout = "Grand Prix";
  std::string country = "Italy";
  double track_length_m = 4000.0;
  std::string session_key = "session-1";
  std::string game_version = "0.6.1";
  std::int32_t session_type = 2;  // practice
  std::string driver_first = "Alex";
  std::string driver_second = "Driver";
  std::string car = "Pacefold GT3";
  std::string car_id = "PFCAR-GT3-0001";
  std::size_t cars = 8;
  std::size_t player_slot = 5;
  std::vector<double> lap_seconds = {90.0};  // the player's laps; the last repeats
  std::int32_t laps = 0;                     // laps until the chequered flag; 0 = no limit
  double rate_hz = 120.0;
  float fuel_l = 60.0f, fuel_capacity_l = 100.0f;
  float fuel_per_lap_l = 2.5f;
  std::int32_t max_rpm = 8500;
  std::uint32_t race_position = 1;
  // Page sizes (shorter ones make the adapter refuse the pages).
  std::size_t physics_size = kPhysicsSize, graphics_size = kGraphicsSize, static_size = kStaticSize;
  // acevo-sim only: quit after this many seconds (0 = never), or once the chequered flag fell.
  double quit_after_s = 0.0;
  bool quit_when_done = false;
};

struct AcEvoLapRecord {
  std::int32_t lap = 0;  // 1 = the first completed lap
  std::int32_t lap_ms = 0;
};

// The scripted session: advances in fixed steps and writes every field into an image.
class AcEvoSession {
 public:
  explicit AcEvoSession(AcEvoScript script);

  void step(double dt_s);
  void write(AcEvoImage& image) const;

  void enter_pits() { pit_requested_ = true; }  // pit road until the next lap line
  void set_flag(std::int32_t code) { flag_code_ = code; }
  void invalidate_lap() { lap_valid_ = false; }
  void set_status(std::int32_t status) { status_ = status; }
  // From now on the player's car does this instead of the script's own inputs and loads.
  void set_motion(std::optional<CarMotion> motion) { motion_ = motion; }

  std::int32_t completed_laps() const { return completed_laps_; }
  const std::vector<AcEvoLapRecord>& completed() const { return completed_; }
  bool finished() const { return finished_; }
  std::int32_t physics_packet() const { return physics_packet_; }
  const AcEvoScript& script() const { return script_; }

 private:
  std::optional<CarMotion> motion_;
  double lap_length(std::int32_t lap) const;

  AcEvoScript script_;
  double lap_time_ = 0.0;
  double elapsed_ = 0.0;
  std::int32_t completed_laps_ = 0;
  std::int32_t best_ms_ = 0, last_ms_ = 0;
  std::int32_t physics_packet_ = 0;
  std::uint32_t graphics_packet_ = 0;
  std::int32_t status_ = 2;
  std::int32_t flag_code_ = 2;
  bool lap_valid_ = true;
  bool pit_requested_ = false, on_pit_road_ = false;
  bool finished_ = false;
  float fuel_ = 0.0f;
  std::vector<AcEvoLapRecord> completed_;
};

// A game in this process: the pages, the session and a thread writing at the script's rate.
class AcEvoGame : public ThreePageGame<AcEvoScript, AcEvoSession, AcEvoImage, AcEvoNames> {
 public:
  // Creates the pages and writes the first frame; `start()` begins the updates.
  static platform::Result<std::unique_ptr<AcEvoGame>> create(AcEvoScript script);

  // Runs `change` on the session between two frames.
  void control(const std::function<void(AcEvoSession&)>& change);
  // The live pages, for tests that play the game writing while the reader copies.
  std::span<std::byte> physics_page() { return publisher_.mapping(names_.physics); }
  std::span<std::byte> graphics_page() { return publisher_.mapping(names_.graphics); }

 private:
  explicit AcEvoGame(const AcEvoScript& script) : ThreePageGame(script) {}
};

struct AcEvoSimOptions {
  AcEvoScript script;
  std::string image_name = "AssettoCorsaEVO.exe";
  std::optional<std::filesystem::path> program;  // default: acevo_sim_program()
};

// The acevo-sim program running as another process.
class AcEvoSimProcess {
 public:
  AcEvoSimProcess() = default;
  AcEvoSimProcess(AcEvoSimProcess&&) noexcept = default;
  AcEvoSimProcess& operator=(AcEvoSimProcess&&) noexcept = default;
  ~AcEvoSimProcess();

  // Starts it and waits (up to 10 s) until its pages exist.
  static platform::Result<AcEvoSimProcess> start(AcEvoSimOptions options);
  // Asks the game to quit (its pages disappear) and waits for the process to end.
  platform::Result<void> quit();
  std::uint32_t pid() const { return child_.pid(); }

 private:
  std::shared_ptr<TempDir> image_folder_;  // Windows: the copy the game runs as
  platform::ChildProcess child_;
  test_kit::PublishedFiles published_;
};

std::filesystem::path acevo_sim_program();
std::vector<std::string> acevo_sim_arguments(const AcEvoScript& script);

}  // namespace test_kit::acevo
