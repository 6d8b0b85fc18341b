/*
 * Simulates a racing game that sends its telemetry as UDP datagrams. Fh6Drive keeps the clocks,
 * laps and distance; each step moves them on, and fields() derives a whole set of car values from
 * them without changing anything. encode_datagram lays these values out at fixed byte offsets for
 * one of three layouts. Fh6Game joins the parts: a tick steps the drive, encodes, lets the hook
 * alter the bytes and sends them, run either by a ticker or by the caller. One mutex guards the
 * drive, the hook and the count, since ticks may come from the ticker while a test makes changes.
 */
#include "test_kit/forza_horizon_6/fh6_game.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>

#include "test_kit/game_process.hpp"

namespace test_kit::fh6 {
namespace {

// How long a finished event goes on showing its result before the drive is free roam again.
constexpr double kFinishedEventSeconds = 1.0;

// Byte positions as the game writes them: the first block, then the dash block at 232 (dash
// form) or at 244 (Horizon form, after its own 12 bytes).
constexpr std::size_t kFirstBlock = 232;
constexpr std::size_t kHorizonBlock = 232;
constexpr std::size_t kDashAt = 232;
constexpr std::size_t kHorizonDashAt = 244;

template <class T>
void put(std::vector<std::byte>& out, std::size_t offset, T value) {
  // A value that would not fit whole is dropped, never written in part.
  if (offset + sizeof(T) > out.size()) return;
  std::memcpy(out.data() + offset, &value, sizeof(T));
}

template <class T, std::size_t N>
void put_all(std::vector<std::byte>& out, std::size_t offset, const std::array<T, N>& values) {
  for (std::size_t i = 0; i < N; ++i) put(out, offset + i * sizeof(T), values[i]);
}

// Offsets count from the start of the block, so gear, at 75, lands on byte 307 in the dash form
// and 319 in the Horizon form. Bytes not written here keep the zeros of the buffer.
void put_dash(std::vector<std::byte>& out, std::size_t at, const Fh6Fields& f) {
  put_all(out, at + 0, f.position);
  put(out, at + 12, f.speed_mps);
  put_all(out, at + 24, f.tire_temp);
  put(out, at + 44, f.fuel_fraction);
  put(out, at + 48, f.distance_m);
  put(out, at + 52, f.best_lap_s);
  put(out, at + 56, f.last_lap_s);
  put(out, at + 60, f.current_lap_s);
  put(out, at + 64, f.race_time_s);
  put(out, at + 68, f.lap_number);
  put(out, at + 70, f.race_position);
  put(out, at + 71, f.throttle);
  put(out, at + 72, f.brake);
  put(out, at + 73, f.clutch);
  put(out, at + 74, f.handbrake);
  put(out, at + 75, f.gear);
  put(out, at + 76, f.steering);
}

// Clamped before scaling, so the result fits a byte: -0.5 gives 0, 0.5 gives 128 and 1.2 gives
// 255.
std::uint8_t byte_of(double fraction) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(fraction, 0.0, 1.0) * 255.0));
}

}  // namespace

std::size_t layout_length(Fh6Layout layout) {
  switch (layout) {
    case Fh6Layout::horizon:
      return 324;
    case Fh6Layout::dash:
      return 311;
    case Fh6Layout::sled:
      return kFirstBlock;
  }
  return kFirstBlock;
}

std::vector<std::byte> encode_datagram(const Fh6Fields& f, Fh6Layout layout,
                                       std::optional<std::size_t> length) {
  // Built at the layout's full size even when a shorter length is asked for, because the memcpy of
  // the Horizon block has no bounds check. The final resize then cuts or pads: a length of 100
  // keeps the first 100 bytes, 400 adds zeros after byte 324.
  std::vector<std::byte> out(std::max(layout_length(layout), length.value_or(0)), std::byte{0});
  put(out, 0, f.race_on);
  put(out, 4, f.timestamp_ms);
  put(out, 8, f.engine_max_rpm);
  put(out, 16, f.engine_rpm);
  put_all(out, 20, f.accel);
  put_all(out, 32, f.velocity);
  put(out, 56, f.yaw);
  put_all(out, 84, f.tire_slip_ratio);
  put_all(out, 196, f.suspension_travel_m);
  put(out, 212, f.car_ordinal);
  put(out, 216, f.car_class);
  put(out, 220, f.performance_index);
  put(out, 224, f.drivetrain);
  put(out, 228, f.cylinders);
  if (layout == Fh6Layout::horizon) {
    std::memcpy(out.data() + kHorizonBlock, f.horizon_block.data(), f.horizon_block.size());
    put_dash(out, kHorizonDashAt, f);
  } else if (layout == Fh6Layout::dash) {
    put_dash(out, kDashAt, f);
  }
  if (length) out.resize(*length, std::byte{0});
  return out;
}

Fh6Drive::Fh6Drive(Fh6Script script) : script_(std::move(script)), event_(script_.event) {
  // lap_length takes size() - 1 as its last index, which would wrap round on an empty list.
  if (script_.lap_seconds.empty()) script_.lap_seconds = {60.0};
}

// The last time repeats for further laps: with {60, 58}, laps 0, 1, 2 take 60, 58, 58 seconds.
double Fh6Drive::lap_length(std::int32_t lap) const {
  const auto i =
      std::min<std::size_t>(static_cast<std::size_t>(lap), script_.lap_seconds.size() - 1);
  return script_.lap_seconds[i];
}

void Fh6Drive::start_event() {
  event_ = true;
  race_time_ = lap_time_ = 0.0;
  lap_ = 0;
  best_ = last_ = 0.0;
  completed_.clear();
}

// Leaves completed_ as it is, so the laps can still be read after the event; start_event is what
// clears them.
void Fh6Drive::end_event() {
  event_ = false;
  race_time_ = lap_time_ = 0.0;
  lap_ = 0;
  best_ = last_ = 0.0;
}

void Fh6Drive::set_paused(bool p) { paused_ = p; }

void Fh6Drive::step(double dt) {
  // A pause freezes everything, the game clock included. Standing still lets that clock run but
  // holds distance and the event timers.
  if (paused_) return;
  game_ms_ += dt * 1000.0;
  if (standing_) return;
  distance_ += script_.track_length_m / lap_length(lap_) * dt;
  if (!event_) return;
  race_time_ += dt;
  lap_time_ += dt;
  // A finished event still shows its final lap count and last lap for a moment (the finish
  // line and the results) before the drive goes back to free roam; the lap timer runs on.
  if (script_.laps > 0 && lap_ >= script_.laps) {
    if (lap_time_ >= kFinishedEventSeconds) end_event();
    return;
  }
  const double length = lap_length(lap_);
  if (lap_time_ >= length) {
    // The overshoot carries into the next lap: 60.01 s on a 60 s lap leaves 0.01, so lap times
    // keep adding up to the race time. One step completes at most one lap, so dt has to stay below
    // the lap length.
    lap_time_ -= length;
    ++lap_;
    last_ = length;
    // 0.0 stands for no lap yet and must not win the minimum.
    best_ = best_ == 0.0 ? length : std::min(best_, length);
    completed_.push_back({lap_, length});
  }
}

Fh6Fields Fh6Drive::fields() const {
  Fh6Fields f;
  f.race_on = paused_ ? 0 : 1;
  f.timestamp_ms = static_cast<std::uint32_t>(game_ms_);
  const double lap_s = lap_length(lap_);
  const double speed = standing_ ? 0.0 : script_.track_length_m / lap_s;
  // Round a circle once per lap: position, heading and lateral load follow from it.
  const double phase = standing_ ? 0.0
                       : event_  ? lap_time_ / lap_s
                                 : std::fmod(game_ms_ / 1000.0 / lap_s, 1.0);
  // The lap is the circumference: 3000 m in 60 s gives a radius of about 477 m, a speed of 50 m/s
  // and a lateral acceleration of about 5.2 m/s².
  const double radius = script_.track_length_m / (2.0 * std::numbers::pi);
  const double angle = phase * 2.0 * std::numbers::pi;
  f.engine_max_rpm = script_.max_rpm;
  // Four waves a lap, between 0.25 and 0.85 of the maximum; pedals, gear and steering follow the
  // same wave.
  f.engine_rpm = static_cast<float>(script_.max_rpm * (0.55 + 0.3 * std::sin(angle * 4)));
  f.accel = {static_cast<float>(speed * speed / radius), 0.0f,
             static_cast<float>(2.0 * std::sin(angle * 4))};
  f.velocity = {static_cast<float>(-speed * std::sin(angle)), 0.0f,
                static_cast<float>(speed * std::cos(angle))};
  // The heading is a quarter turn ahead of the position angle, along the direction of travel, and
  // remainder folds it into -π to π.
  f.yaw = static_cast<float>(std::remainder(angle + std::numbers::pi / 2, 2 * std::numbers::pi));
  f.tire_slip_ratio = {0.02f, 0.02f, 0.05f, 0.05f};
  f.suspension_travel_m = {0.031f, 0.032f, 0.041f, 0.042f};
  f.car_ordinal = script_.car_ordinal;
  f.car_class = script_.car_class;
  f.performance_index = script_.performance_index;
  f.drivetrain = script_.drivetrain;
  f.cylinders = script_.cylinders;
  f.position = {static_cast<float>(radius * std::cos(angle)), 12.5f,
                static_cast<float>(radius * std::sin(angle))};
  f.speed_mps = static_cast<float>(speed);
  f.tire_temp = {194.0f, 194.0f, 194.0f, 194.0f};  // °F, as the game sends them: 90 °C
  // Falls evenly with distance: 0.75 after 50 km, and 0 from 200 km on.
  f.fuel_fraction = static_cast<float>(std::max(0.0, 1.0 - distance_ / 200000.0));
  f.distance_m = static_cast<float>(distance_);
  if (event_) {
    f.best_lap_s = static_cast<float>(best_);
    f.last_lap_s = static_cast<float>(last_);
    f.current_lap_s = static_cast<float>(lap_time_);
    f.race_time_s = static_cast<float>(race_time_);
    f.lap_number = static_cast<std::uint16_t>(lap_);
    f.race_position = script_.race_position;
  }
  f.throttle = byte_of(0.7 + 0.3 * std::sin(angle * 4));
  // Negative values clamp to 0, so the brake is pressed only in the lower half of the wave, where
  // the throttle eases off towards 0.4.
  f.brake = byte_of(-0.5 * std::sin(angle * 4));
  // Runs from 2 to 6: the rounded part goes from -1 to 3.
  f.gear = static_cast<std::uint8_t>(3 + std::lround(2 * std::sin(angle * 4) + 1));
  f.steering = static_cast<std::int8_t>(std::lround(20 * std::cos(angle * 4)));
  // A set motion replaces pedals, steering and acceleration only; position, speed and heading
  // still follow the circle.
  if (motion_) {
    // Pedals as bytes; acceleration in m/s², X right, Y up, Z forward.
    const CarMotion& m = *motion_;
    f.throttle = byte_of(m.throttle);
    f.brake = byte_of(m.brake);
    f.clutch = byte_of(m.clutch);
    f.steering = static_cast<std::int8_t>(std::lround(127 * std::clamp(m.steering, -1.0, 1.0)));
    f.accel = {static_cast<float>(m.right_g * kStandardGravity),
               static_cast<float>(kStandardGravity),
               static_cast<float>(m.forward_g * kStandardGravity)};
  }
  return f;
}

// The ticker's callback holds a bare pointer to this object, so it has to be stopped before the
// members go.
Fh6Game::~Fh6Game() { quit(); }

platform::Result<std::unique_ptr<Fh6Game>> Fh6Game::start(Fh6Script script, std::uint16_t port,
                                                          std::string host) {
  auto sender = UdpSender::open(host, port);
  if (!sender) return std::unexpected(sender.error());
  // Read before script is moved away, and with the same fallback of 60 as tick(), so that
  // simulated time keeps pace with the ticker.
  const double rate = script.rate_hz > 0 ? script.rate_hz : 60.0;
  std::unique_ptr<Fh6Game> game(new Fh6Game(std::move(script)));
  game->sender_ = std::move(*sender);
  // Made last, since a tick uses the sender.
  game->ticker_ = std::make_unique<Ticker>(
      Ticker::hz(rate),
      [g = game.get()](std::uint64_t, std::chrono::duration<double>) { return g->tick(); });
  return game;
}

// Without a ticker the drive moves on only when the caller runs tick(), by 1 / rate seconds each
// time, whatever the real time.
platform::Result<std::unique_ptr<Fh6Game>> Fh6Game::open_stepped(Fh6Script script,
                                                                 std::uint16_t port,
                                                                 std::string host) {
  auto sender = UdpSender::open(host, port);
  if (!sender) return std::unexpected(sender.error());
  std::unique_ptr<Fh6Game> game(new Fh6Game(std::move(script)));
  game->sender_ = std::move(*sender);
  return game;
}

bool Fh6Game::tick() {
  std::vector<std::byte> datagram;
  {
    std::lock_guard lock(mutex_);
    const double rate = drive_.script().rate_hz > 0 ? drive_.script().rate_hz : 60.0;
    drive_.step(1.0 / rate);
    datagram = encode_datagram(drive_.fields(), drive_.script().layout);
    // Runs under the lock, after encoding, so it sees the finished bytes and may change or resize
    // them.
    if (hook_) hook_(datagram);
    // Counts ticks, whether or not the send below succeeds.
    ++sent_;
  }
  (void)sender_.send(datagram);
  return true;
}

void Fh6Game::control(const std::function<void(Fh6Drive&)>& change) {
  std::lock_guard lock(mutex_);
  change(drive_);
}

void Fh6Game::set_datagram_hook(std::function<void(std::vector<std::byte>&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Goes straight to the sender: no step, no hook, and sent() does not count it.
platform::Result<void> Fh6Game::send_raw(std::span<const std::byte> datagram) {
  return sender_.send(datagram);
}

void Fh6Game::quit() {
  if (ticker_) ticker_->stop();
}

std::uint64_t Fh6Game::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<Fh6LapRecord> Fh6Game::completed_laps() const {
  // The lock is held while the returned list is built, so a tick cannot add a lap halfway.
  std::lock_guard lock(mutex_);
  return drive_.completed();
}

std::int32_t Fh6Game::completed_lap_count() const {
  std::lock_guard lock(mutex_);
  return drive_.completed_laps();
}

std::string fh6_sim_program() {
  return test_kit::kit_program("PACEFOLD_FH6_SIM", "fh6-sim").string();
}

std::vector<std::string> fh6_sim_arguments(const Fh6Script& script, std::uint16_t port,
                                           double quit_after_s) {
  std::vector<std::string> args = {"--port", std::to_string(port)};
  args.push_back("--mode");
  args.push_back(script.event ? "event" : "free");
  args.push_back("--layout");
  args.push_back(script.layout == Fh6Layout::horizon ? "horizon"
                 : script.layout == Fh6Layout::dash  ? "dash"
                                                     : "sled");
  args.push_back("--laps");
  args.push_back(std::to_string(script.laps));
  args.push_back("--rate");
  args.push_back(std::to_string(script.rate_hz));
  // The option is repeated once per lap, in order, so the list keeps its sequence.
  for (double s : script.lap_seconds) {
    args.push_back("--lap-seconds");
    args.push_back(std::to_string(s));
  }
  // Zero or less leaves the option out.
  if (quit_after_s > 0) {
    args.push_back("--quit-after");
    args.push_back(std::to_string(quit_after_s));
  }
  return args;
}

}  // namespace test_kit::fh6
