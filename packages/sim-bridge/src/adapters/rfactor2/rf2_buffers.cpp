/*
 * Decodes the plugin's shared-memory buffers from private byte copies into plain structs.
 * rf2_copy_complete first takes a copy that no write overlapped, judged by the begin and end
 * counters at the front of the buffer; the rf2_decode functions then pick fields out of it by
 * fixed offsets. Decoding reports no errors: whatever lies beyond the end of a copy reads as zero
 * or as empty text. The decoders do not check the counters themselves, so they must run only after
 * a copy was reported complete.
 */
#include "sim_bridge/adapters/rfactor2/rf2_buffers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/text.hpp"

namespace sim_bridge::rf2 {
namespace {

// A value of the copy, zero where the copy is too short for it.
template <class T>
T at(std::span<const std::byte> bytes, std::size_t offset) {
  T value{};
  // Subtracts only after offset is known to fit, because the unsigned difference would otherwise
  // wrap to a huge number. With 10 bytes, a 4-byte value at offset 8 has 2 left and reads as zero.
  if (offset <= bytes.size() && sizeof(T) <= bytes.size() - offset) {
    // Copied bytewise because a field may sit at an offset that is not aligned for T.
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
  }
  return value;
}

std::string text_at(std::span<const std::byte> bytes, std::size_t offset, std::size_t width) {
  if (offset >= bytes.size()) return {};
  // A field that runs past the copy is cut to the bytes present: offset 90 and width 32 in 100
  // bytes leave 10.
  const auto field = bytes.subspan(offset, std::min(width, bytes.size() - offset));
  return support::text::decode_cp1252(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(field.data()), field.size()));
}

Rf2Vec3 vec_at(std::span<const std::byte> bytes, std::size_t offset) {
  return {at<double>(bytes, offset), at<double>(bytes, offset + 8), at<double>(bytes, offset + 16)};
}

// The count comes from shared memory, so it is bounded before it sizes a vector or steps through
// records: -3 becomes 0, and a value above kMaxCars becomes kMaxCars.
std::size_t car_count(std::int32_t published) {
  return static_cast<std::size_t>(std::clamp<std::int32_t>(published, 0, kMaxCars));
}

// Offsets in tcar count from the start of this car's record, not of the buffer. The type given to
// at fixes how many bytes are read, so it has to match the width in the buffer and not the width
// of the struct field.
Rf2CarTelemetry telemetry_car(std::span<const std::byte> c) {
  Rf2CarTelemetry t;
  t.id = at<std::int32_t>(c, tcar::id);
  t.elapsed_time = at<double>(c, tcar::elapsed_time);
  t.lap_number = at<std::int32_t>(c, tcar::lap_number);
  t.lap_start_et = at<double>(c, tcar::lap_start_et);
  t.vehicle_name = text_at(c, tcar::vehicle_name, tcar::vehicle_name_size);
  t.track_name = text_at(c, tcar::track_name, tcar::track_name_size);
  t.position = vec_at(c, tcar::position);
  t.local_velocity = vec_at(c, tcar::local_velocity);
  t.local_accel = vec_at(c, tcar::local_accel);
  t.ori_row3_x = at<double>(c, tcar::ori_row3_x);
  t.ori_row3_z = at<double>(c, tcar::ori_row3_z);
  t.gear = at<std::int32_t>(c, tcar::gear);
  t.engine_rpm = at<double>(c, tcar::engine_rpm);
  t.water_temp = at<double>(c, tcar::water_temp);
  t.oil_temp = at<double>(c, tcar::oil_temp);
  t.throttle = at<double>(c, tcar::throttle);
  t.brake = at<double>(c, tcar::brake);
  t.steering = at<double>(c, tcar::steering);
  t.clutch = at<double>(c, tcar::clutch);
  t.front_ride_height = at<double>(c, tcar::front_ride_height);
  t.rear_ride_height = at<double>(c, tcar::rear_ride_height);
  t.fuel = at<double>(c, tcar::fuel);
  t.engine_max_rpm = at<double>(c, tcar::engine_max_rpm);
  t.current_sector = at<std::int32_t>(c, tcar::current_sector);
  t.speed_limiter = at<std::uint8_t>(c, tcar::speed_limiter);
  t.front_compound_index = at<std::uint8_t>(c, tcar::front_compound_index);
  t.fuel_capacity = at<double>(c, tcar::fuel_capacity);
  t.front_compound_name = text_at(c, tcar::front_compound_name, tcar::compound_name_size);
  t.rear_compound_name = text_at(c, tcar::rear_compound_name, tcar::compound_name_size);
  for (std::size_t w = 0; w < 4; ++w) {
    // Wheel records follow each other in steps of wheel_size, so wheel 2 starts two records after
    // tcar::wheels, and the wheel offsets count from there.
    const std::size_t base = tcar::wheels + tcar::wheel_size * w;
    Rf2Wheel& wh = t.wheels[w];
    wh.suspension_deflection = at<double>(c, base + wheel::suspension_deflection);
    wh.brake_temp = at<double>(c, base + wheel::brake_temp);
    wh.pressure = at<double>(c, base + wheel::pressure);
    for (std::size_t k = 0; k < 3; ++k) {
      // The three readings are adjacent doubles, at 0, 8 and 16 bytes from the temperature offset.
      wh.temperature[k] = at<double>(c, base + wheel::temperature + 8 * k);
    }
    wh.wear = at<double>(c, base + wheel::wear);
  }
  return t;
}

// Works like telemetry_car on a scoring record. Several fields are one or two bytes wide, and
// reading one as a wider integer would mix in its neighbours.
Rf2CarScoring scoring_car(std::span<const std::byte> c) {
  Rf2CarScoring s;
  s.id = at<std::int32_t>(c, scar::id);
  s.driver_name = text_at(c, scar::driver_name, scar::driver_name_size);
  s.vehicle_name = text_at(c, scar::vehicle_name, scar::vehicle_name_size);
  s.total_laps = at<std::int16_t>(c, scar::total_laps);
  s.finish_status = at<std::int8_t>(c, scar::finish_status);
  s.lap_dist = at<double>(c, scar::lap_dist);
  s.best_sector1 = at<double>(c, scar::best_sector1);
  s.best_sector2 = at<double>(c, scar::best_sector2);
  s.best_lap = at<double>(c, scar::best_lap);
  s.last_sector1 = at<double>(c, scar::last_sector1);
  s.last_sector2 = at<double>(c, scar::last_sector2);
  s.last_lap = at<double>(c, scar::last_lap);
  s.cur_sector1 = at<double>(c, scar::cur_sector1);
  s.cur_sector2 = at<double>(c, scar::cur_sector2);
  s.num_pitstops = at<std::int16_t>(c, scar::num_pitstops);
  s.is_player = at<std::uint8_t>(c, scar::is_player);
  s.control = at<std::int8_t>(c, scar::control);
  s.in_pits = at<std::uint8_t>(c, scar::in_pits);
  s.place = at<std::uint8_t>(c, scar::place);
  s.vehicle_class = text_at(c, scar::vehicle_class, scar::vehicle_class_size);
  s.time_behind_next = at<double>(c, scar::time_behind_next);
  s.time_behind_leader = at<double>(c, scar::time_behind_leader);
  s.est_lap_time = at<double>(c, scar::est_lap_time);
  s.pit_group = text_at(c, scar::pit_group, scar::pit_group_size);
  s.flag = at<std::uint8_t>(c, scar::flag);
  s.count_lap_and_time = at<std::uint8_t>(c, scar::count_lap_and_time);
  return s;
}

std::span<const std::byte> record(std::span<const std::byte> copy, std::size_t offset,
                                  std::size_t size) {
  // A record starting past the end becomes an empty span, which decodes to a car with zero numbers
  // and empty texts, so the car list still has the clamped length.
  if (offset >= copy.size()) return {};
  return copy.subspan(offset, std::min(size, copy.size() - offset));
}

}  // namespace

// These strings become part of the mapping names the client opens, so they have to match the
// plugin's spelling exactly.
std::string_view buffer_name(Rf2Buffer buffer) noexcept {
  switch (buffer) {
    case Rf2Buffer::Telemetry:
      return "Telemetry";
    case Rf2Buffer::Scoring:
      return "Scoring";
    case Rf2Buffer::Rules:
      return "Rules";
    case Rf2Buffer::MultiRules:
      return "MultiRules";
    case Rf2Buffer::ForceFeedback:
      return "ForceFeedback";
    case Rf2Buffer::PitInfo:
      return "PitInfo";
    case Rf2Buffer::Weather:
      return "Weather";
    case Rf2Buffer::Extended:
      return "Extended";
  }
  return "";
}

std::size_t mapped_size(Rf2Buffer buffer) noexcept {
  switch (buffer) {
    case Rf2Buffer::Telemetry:
      return telemetry::kMappedSize;
    case Rf2Buffer::Scoring:
      return scoring::kMappedSize;
    case Rf2Buffer::Rules:
      return rules::kMappedSize;
    case Rf2Buffer::MultiRules:
      return multi_rules::kMappedSize;
    case Rf2Buffer::ForceFeedback:
      return force_feedback::kMappedSize;
    case Rf2Buffer::PitInfo:
      return pit_info::kMappedSize;
    case Rf2Buffer::Weather:
      return weather::kMappedSize;
    case Rf2Buffer::Extended:
      return extended::kMappedSize;
  }
  return 0;
}

// Sizes the client's scratch space and so the number of bytes copied at each read. The three
// buffers with a length of their own yield nothing but their version, so their copy needs to reach
// no further than the counters at the front.
std::size_t copied_size(Rf2Buffer buffer) noexcept {
  switch (buffer) {
    case Rf2Buffer::MultiRules:
      return multi_rules::kCopied;
    case Rf2Buffer::PitInfo:
      return pit_info::kCopied;
    case Rf2Buffer::Weather:
      return weather::kCopied;
    default:
      return mapped_size(buffer);
  }
}

// Fills each pointer with a default-constructed copy, so code given this snapshot can follow them
// without null checks.
Rf2Snapshot Rf2Snapshot::empty() {
  Rf2Snapshot s;
  s.telemetry = std::make_shared<const Rf2TelemetryCopy>();
  s.scoring = std::make_shared<const Rf2ScoringCopy>();
  s.rules = std::make_shared<const Rf2VersionCopy>();
  s.multi_rules = std::make_shared<const Rf2VersionCopy>();
  s.force_feedback = std::make_shared<const Rf2ForceFeedbackCopy>();
  s.pit_info = std::make_shared<const Rf2VersionCopy>();
  s.weather = std::make_shared<const Rf2VersionCopy>();
  s.extended = std::make_shared<const Rf2ExtendedCopy>();
  return s;
}

Rf2Counters rf2_counters(std::span<const std::byte> bytes) {
  return {at<std::uint32_t>(bytes, kBeginCounter), at<std::uint32_t>(bytes, kEndCounter)};
}

Rf2TelemetryCopy rf2_decode_telemetry(std::span<const std::byte> copy) {
  Rf2TelemetryCopy t;
  // In a complete copy both counters are equal, so begin alone serves as the version.
  t.version = at<std::uint32_t>(copy, kBeginCounter);
  const std::size_t n = car_count(at<std::int32_t>(copy, telemetry::num_vehicles));
  t.cars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    t.cars.push_back(telemetry_car(
        record(copy, telemetry::first_car + telemetry::car_size * i, telemetry::car_size)));
  }
  return t;
}

Rf2ScoringCopy rf2_decode_scoring(std::span<const std::byte> copy) {
  Rf2ScoringCopy s;
  s.version = at<std::uint32_t>(copy, kBeginCounter);
  Rf2Session& ses = s.session;
  ses.track_name = text_at(copy, scoring::track_name, scoring::track_name_size);
  ses.session = at<std::int32_t>(copy, scoring::session);
  ses.current_et = at<double>(copy, scoring::current_et);
  ses.end_et = at<double>(copy, scoring::end_et);
  ses.max_laps = at<std::int32_t>(copy, scoring::max_laps);
  ses.lap_dist = at<double>(copy, scoring::lap_dist);
  ses.game_phase = at<std::uint8_t>(copy, scoring::game_phase);
  ses.yellow_flag_state = at<std::int8_t>(copy, scoring::yellow_flag_state);
  ses.in_realtime = at<std::uint8_t>(copy, scoring::in_realtime);
  ses.player_name = text_at(copy, scoring::player_name, scoring::player_name_size);
  ses.player_file_name = text_at(copy, scoring::player_file_name, scoring::player_file_name_size);
  ses.raining = at<double>(copy, scoring::raining);
  ses.ambient_temp = at<double>(copy, scoring::ambient_temp);
  ses.track_temp = at<double>(copy, scoring::track_temp);
  ses.wind = vec_at(copy, scoring::wind);
  ses.server_name = text_at(copy, scoring::server_name, scoring::server_name_size);
  ses.avg_path_wetness = at<double>(copy, scoring::avg_path_wetness);
  // Scoring carries its own car count, read and bounded separately from the one in telemetry.
  const std::size_t n = car_count(at<std::int32_t>(copy, scoring::num_vehicles));
  s.cars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    s.cars.push_back(
        scoring_car(record(copy, scoring::first_car + scoring::car_size * i, scoring::car_size)));
  }
  return s;
}

Rf2VersionCopy rf2_decode_version(std::span<const std::byte> copy) {
  return {at<std::uint32_t>(copy, kBeginCounter)};
}

// No version is kept, since the client reads this buffer whenever another one has changed.
Rf2ForceFeedbackCopy rf2_decode_force_feedback(std::span<const std::byte> copy) {
  return {at<double>(copy, force_feedback::force)};
}

Rf2ExtendedCopy rf2_decode_extended(std::span<const std::byte> copy) {
  Rf2ExtendedCopy x;
  x.version = at<std::uint32_t>(copy, kBeginCounter);
  x.version_text = text_at(copy, extended::version, extended::version_size);
  x.traction_control = at<std::uint8_t>(copy, extended::traction_control);
  x.anti_lock_brakes = at<std::uint8_t>(copy, extended::anti_lock_brakes);
  x.auto_clutch = at<std::uint8_t>(copy, extended::auto_clutch);
  return x;
}

platform::Result<Rf2Counters> rf2_live_counters(const platform::SharedMemory& view) {
  // Reads 8 bytes at most, enough for both counters and cheap enough to poll; a smaller view
  // leaves the rest zero.
  std::array<std::byte, 8> head{};
  const auto n = std::min(view.size(), head.size());
  if (auto read = view.read(0, std::span(head).first(n)); !read) {
    return std::unexpected(read.error());
  }
  return rf2_counters(std::span(head).first(n));
}

// Returns true for a copy no write overlapped, false when each attempt met a write, and an error
// when the mapping cannot be read. After false, dest may hold a mix of old and new data that must
// not be decoded.
platform::Result<bool> rf2_copy_complete(const platform::SharedMemory& view,
                                         std::span<std::byte> dest, const Rf2CopyHooks& hooks) {
  const std::size_t n = std::min(view.size(), dest.size());
  // The caller reuses dest, so bytes the view cannot supply are cleared; otherwise they would
  // still show an older copy. Once is enough, as the reads below write only the first n bytes.
  if (n < dest.size()) std::memset(dest.data() + n, 0, dest.size() - n);
  for (int attempt = 1;; ++attempt) {
    if (auto read = view.read(0, dest.first(n)); !read) return std::unexpected(read.error());
    // The counters are judged in the copy, after the whole copy was taken. Both sit at the start
    // of the buffer, so a write that began after they were copied would go unseen: the begin
    // counter still standing in the mapping afterwards rules that out.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (hooks.after_copy) hooks.after_copy();
    const Rf2Counters c = rf2_counters(dest);
    auto live = rf2_live_counters(view);
    if (!live) return std::unexpected(live.error());
    // Copied counters 7 and 7 with a live begin of 7 pass. Copied 8 and 7 mean the copy caught a
    // write under way, and copied 7 and 7 with a live begin of 8 mean one started meanwhile; both
    // go round again.
    if (c.begin == c.end && live->begin == c.begin) return true;
    // Tested before the pause, so the last failed attempt returns at once.
    if (attempt >= kCopyAttempts) return false;
    if (hooks.pause) {
      hooks.pause();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

}  // namespace sim_bridge::rf2
