#include "activity_store/telemetry_file/extended_file.hpp"

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "byte_order.hpp"
#include "container_io.hpp"
#include "file_io.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

namespace {

template <class T, std::size_t N>
void put_all(Bytes& out, const std::array<T, N>& values) {
  for (T v : values) bin::put(out, v);
}

template <class T, std::size_t N>
void get_all(const std::uint8_t*& p, std::array<T, N>& values) {
  for (T& v : values) {
    v = bin::get<T>(p);
    p += sizeof(T);
  }
}

template <class T>
void get_one(const std::uint8_t*& p, T& v) {
  v = bin::get<T>(p);
  p += sizeof(T);
}

void encode_one(Bytes& out, const ExtendedSample& s) {
  bin::put(out, s.sessionTime);
  bin::put(out, s.lap);
  bin::put(out, s.lapDeltaBest);
  put_all(out, s.tireTemps);
  put_all(out, s.tireTempsInner);
  put_all(out, s.tireTempsMiddle);
  put_all(out, s.tireTempsOuter);
  put_all(out, s.tirePressures);
  put_all(out, s.tireWear);
  put_all(out, s.brakeTemps);
  put_all(out, s.suspensionTravel);
  for (std::uint16_t v : {s.rideHeightFront, s.rideHeightRear, s.fuelDl, s.fuelUsedCl}) {
    bin::put(out, v);
  }
  for (std::uint8_t v :
       {s.waterTemp, s.oilTemp, s.oilPressure, s.brakeBias, s.absLevel, s.tcLevel, s.energyMode}) {
    out.push_back(v);
  }
  bin::put(out, s.incidents);
  bin::put(out, s.incidentLimit);
  for (std::uint8_t v : {s.trackTemp, s.airTemp, s.humidity, s.windSpeed, s.windDir, s.damageFlags,
                         s.fuelLapsRemaining, s.position, s.carsInSession}) {
    out.push_back(v);
  }
}

ExtendedSample decode_one(const std::uint8_t* p) {
  ExtendedSample s;
  get_one(p, s.sessionTime);
  get_one(p, s.lap);
  get_one(p, s.lapDeltaBest);
  get_all(p, s.tireTemps);
  get_all(p, s.tireTempsInner);
  get_all(p, s.tireTempsMiddle);
  get_all(p, s.tireTempsOuter);
  get_all(p, s.tirePressures);
  get_all(p, s.tireWear);
  get_all(p, s.brakeTemps);
  get_all(p, s.suspensionTravel);
  for (std::uint16_t* v : {&s.rideHeightFront, &s.rideHeightRear, &s.fuelDl, &s.fuelUsedCl}) {
    get_one(p, *v);
  }
  for (std::uint8_t* v : {&s.waterTemp, &s.oilTemp, &s.oilPressure, &s.brakeBias, &s.absLevel,
                          &s.tcLevel, &s.energyMode}) {
    get_one(p, *v);
  }
  get_one(p, s.incidents);
  get_one(p, s.incidentLimit);
  for (std::uint8_t* v : {&s.trackTemp, &s.airTemp, &s.humidity, &s.windSpeed, &s.windDir,
                          &s.damageFlags, &s.fuelLapsRemaining, &s.position, &s.carsInSession}) {
    get_one(p, *v);
  }
  return s;
}

constexpr container::ReadTexts kTexts{"Failed to decompress extended samples: ",
                                      "Failed to deserialize extended samples: "};

}  // namespace

Bytes encode_extended_samples(std::span<const ExtendedSample> samples) {
  Bytes out;
  out.reserve(8 + kExtendedRecordSize * samples.size());
  bin::put(out, static_cast<std::uint64_t>(samples.size()));
  for (const auto& s : samples) encode_one(out, s);
  return out;
}

std::expected<std::vector<ExtendedSample>, std::string> decode_extended_samples(
    std::span<const std::uint8_t> bytes) {
  bin::Reader r(bytes);
  auto count = bin::read_record_count(r, kExtendedRecordSize, "extended samples");
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<ExtendedSample> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i)
    out.push_back(decode_one(r.take(kExtendedRecordSize)->data()));
  return out;
}

std::expected<void, StoreError> write_extended_file(const std::filesystem::path& root,
                                                    std::string_view session_id,
                                                    std::span<const ExtendedSample> samples) {
  if (samples.empty()) return {};
  auto folder = session_folder(root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto r = fileio::create_dirs(*folder); !r) return r;
  auto payload = compress_payload(encode_extended_samples(samples));
  if (!payload) {
    return std::unexpected(
        StoreError::invalid_data("Failed to compress extended samples: " + payload.error()));
  }
  const auto header = build_file_header(static_cast<std::uint32_t>(samples.size()), 1);
  if (auto r = container::write_file(*folder / kExtendedFileName, header, *payload); !r) return r;
  tlog::info("Wrote " + std::to_string(samples.size()) +
             " extended telemetry samples for session " + std::string(session_id));
  return {};
}

std::expected<std::vector<ExtendedSample>, StoreError> read_extended_file(
    const std::filesystem::path& root, std::string_view session_id) {
  auto payload = container::read_session_file(root, session_id, kExtendedFileName, kTexts);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return {};
  auto samples = decode_extended_samples(**payload);
  container::trim_buffers();
  if (!samples) {
    return std::unexpected(
        StoreError::invalid_data(std::string(kTexts.deserialize) + samples.error()));
  }
  return std::move(*samples);
}

std::expected<std::vector<ExtendedSample>, StoreError> read_session_extended(
    std::string_view session_id) {
  auto root = telemetry_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return read_extended_file(*root, session_id);
}

}  // namespace activity_store
