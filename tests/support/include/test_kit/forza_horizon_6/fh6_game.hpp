// Forza Horizon 6's side of Data Out: datagrams written byte for byte as the game sends them, and
// a scripted drive streamed over real UDP. A drive is an event (race on, laps counting with lap
// times) or free drive (race on, no lap times); an event that runs out of laps goes back to free
// drive, as the game does. `Fh6Game` streams in this process; the `fh6-sim` program does the same
// from the command line.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "test_kit/car_motion.hpp"
#include "test_kit/ticker.hpp"
#include "test_kit/udp_sender.hpp"

namespace test_kit::fh6 {

// Which datagram the game sends.
enum class Fh6Layout {
  horizon,  // 324 bytes: the Horizon titles' own form (12-byte block after byte 231)
  dash,     // 311 bytes: the dash block right after byte 231
  sled,     // 232 bytes: the first block only
};

std::size_t layout_length(Fh6Layout layout);

// Every field a datagram carries that a reader looks at, as the game stores it.
struct Fh6Fields {
  std::int32_t race_on = 0;
  std::uint32_t timestamp_ms = 0;
  float engine_max_rpm = 0, engine_rpm = 0;
  std::array<float, 3> accel{};     // X lateral, Y vertical, Z longitudinal, m/s²
  std::array<float, 3> velocity{};  // m/s
  float yaw = 0;
  std::array<float, 4> tire_slip_ratio{};
  std::array<float, 4> suspension_travel_m{};
  std::int32_t car_ordinal = 0, car_class = 0, performance_index = 0, drivetrain = 0, cylinders = 0;
  // Dash block.
  std::array<float, 3> position{};  // X, Y vertical, Z
  float speed_mps = 0;
  std::array<float, 4> tire_temp{};
  float fuel_fraction = 0, distance_m = 0;
  float best_lap_s = 0, last_lap_s = 0, current_lap_s = 0, race_time_s = 0;
  std::uint16_t lap_number = 0;  // completed laps
  std::uint8_t race_position = 0;
  std::uint8_t throttle = 0, brake = 0, clutch = 0, handbrake = 0;
  std::uint8_t gear = 0;  // 0 reverse, 1..10 gears, 11 neutral
  std::int8_t steering = 0;
  // The Horizon form's own 12 bytes after byte 231 (readers skip them).
  std::array<std::byte, 12> horizon_block{std::byte{0xAB}, std::byte{0xAB}, std::byte{0xAB},
                                          std::byte{0xAB}, std::byte{0xAB}, std::byte{0xAB},
                                          std::byte{0xAB}, std::byte{0xAB}, std::byte{0xAB},
                                          std::byte{0xAB}, std::byte{0xAB}, std::byte{0xAB}};
};

// The datagram of `layout`; `length` (when given) pads with zeros or cuts, for length tests.
std::vector<std::byte> encode_datagram(const Fh6Fields& fields, Fh6Layout layout,
                                       std::optional<std::size_t> length = std::nullopt);

struct Fh6Script {
  bool event = true;                         // false: free drive from the start
  std::vector<double> lap_seconds = {60.0};  // the player's laps; the last repeats
  std::int32_t laps = 0;                     // event laps; 0 = no end
  double track_length_m = 3000.0;
  double rate_hz = 60.0;
  Fh6Layout layout = Fh6Layout::horizon;
  std::int32_t car_ordinal = 2345, car_class = 5, performance_index = 800;
  std::int32_t drivetrain = 2, cylinders = 8;
  std::uint8_t race_position = 1;
  float max_rpm = 8000.0f;
};

// A completed event lap as the datagrams report it.
struct Fh6LapRecord {
  std::int32_t lap = 0;  // 1 = the first completed lap
  double lap_seconds = 0.0;
};

// The scripted drive: advances in steps and fills the fields of the next datagram.
class Fh6Drive {
 public:
  explicit Fh6Drive(Fh6Script script);

  void step(double dt_s);
  Fh6Fields fields() const;

  void start_event();       // a new event from lap 0
  void end_event();         // back to free drive
  void set_paused(bool p);  // menus: race on 0, time stands still
  // From now on the player's car does this instead of the script's own inputs and loads.
  void set_motion(std::optional<CarMotion> motion) { motion_ = motion; }
  // The car stands (the results screen after an event): race on, speed 0, race clock 0, only the
  // game's own clock runs.
  void set_standing(bool s) { standing_ = s; }
  bool in_event() const { return event_; }
  std::int32_t completed_laps() const { return lap_; }
  const std::vector<Fh6LapRecord>& completed() const { return completed_; }
  const Fh6Script& script() const { return script_; }

 private:
  std::optional<CarMotion> motion_;
  double lap_length(std::int32_t lap) const;

  Fh6Script script_;
  bool event_ = true;
  bool paused_ = false;
  bool standing_ = false;
  double game_ms_ = 0.0;
  double race_time_ = 0.0;
  double lap_time_ = 0.0;
  double distance_ = 0.0;
  std::int32_t lap_ = 0;
  double best_ = 0.0, last_ = 0.0;
  std::vector<Fh6LapRecord> completed_;
};

// A game streaming its drive to 127.0.0.1:port at the script's rate.
class Fh6Game {
 public:
  ~Fh6Game();
  static platform::Result<std::unique_ptr<Fh6Game>> start(Fh6Script script, std::uint16_t port,
                                                          std::string host = "127.0.0.1");

  // A game that sends a datagram only when stepped, for tests that count what arrives.
  static platform::Result<std::unique_ptr<Fh6Game>> open_stepped(Fh6Script script,
                                                                 std::uint16_t port,
                                                                 std::string host = "127.0.0.1");
  void step() { (void)tick(); }  // one datagram now, the drive a frame further

  // Runs `change` between two datagrams.
  void control(const std::function<void(Fh6Drive&)>& change);
  // Every datagram passes through `hook` before it is sent (fault injection).
  void set_datagram_hook(std::function<void(std::vector<std::byte>&)> hook);
  // Sends one datagram now, besides the stream.
  platform::Result<void> send_raw(std::span<const std::byte> datagram);
  // The game quits: nothing is sent any more.
  void quit();

  std::uint64_t sent() const;
  std::vector<Fh6LapRecord> completed_laps() const;
  std::int32_t completed_lap_count() const;

 private:
  explicit Fh6Game(Fh6Script script) : drive_(std::move(script)) {}
  bool tick();

  mutable std::mutex mutex_;
  Fh6Drive drive_;
  UdpSender sender_;
  std::function<void(std::vector<std::byte>&)> hook_;
  std::uint64_t sent_ = 0;
  std::unique_ptr<Ticker> ticker_;
};

// The fh6-sim program: $PACEFOLD_FH6_SIM, else next to the kit's other programs.
std::string fh6_sim_program();
std::vector<std::string> fh6_sim_arguments(const Fh6Script& script, std::uint16_t port,
                                           double quit_after_s = 0.0);

}  // namespace test_kit::fh6
