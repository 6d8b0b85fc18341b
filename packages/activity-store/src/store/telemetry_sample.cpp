/*
 * Converts telemetry samples between the struct, a packed little-endian record and JSON. A binary
 * sequence is a u64 count followed by the records back to back, written by the encoders and taken
 * apart one record at a time by fixed offsets. JSON is written as an object with a key per field,
 * and read back from such an object or from a plain array of values. The binary encoder and
 * decoder must agree on field order and widths, while the field table drives both JSON reading
 * forms.
 */
#include "activity_store/store/telemetry_sample.hpp"

#include <bit>
#include <cstring>

namespace activity_store {

namespace json = support::json;

namespace {

// Emits the low byte first whatever the host's byte order: a 16-bit 0x1234 goes out as 34 12.
// Shifting the unsigned form keeps negative values exact, so an int8 of -2 is written as FE.
template <class T>
void put_le(Bytes& out, T value) {
  using U = std::make_unsigned_t<T>;
  const U bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

void put_f32(Bytes& out, float v) { put_le(out, std::bit_cast<std::uint32_t>(v)); }

// Does no bounds check: the caller must guarantee sizeof(T) readable bytes at p. Reading byte by
// byte also means p needs no alignment.
template <class T>
T get_le(const std::uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  // The shift promotes types narrower than int, so its result is cast back to U before it is
  // merged.
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(U(p[i]) << (8 * i));
  // For a signed T this cast brings the sign back: FE read as int8 gives -2.
  return static_cast<T>(bits);
}

float get_f32(const std::uint8_t* p) { return std::bit_cast<float>(get_le<std::uint32_t>(p)); }

// One row per field: how it is read from a JSON member.
using FieldRead = std::expected<void, json::Error> (*)(const json::Value&, TelemetrySample&);

// The member is a template argument, so every instance has the same plain signature and fits in
// one table of function pointers, whatever the field's type.
template <auto Member>
std::expected<void, json::Error> read_member(const json::Value& v, TelemetrySample& s) {
  return json::read_into(v, s.*Member);
}

struct SampleField {
  std::string_view key;
  FieldRead read;
};

// Row order is the element order of the array form in deserialize, so moving a row changes what an
// array means. Keys must match those of write_json, and the number of rows is repeated in an error
// text of deserialize.
constexpr std::array<SampleField, 20> kFields = {{
    {"sessionTime", &read_member<&TelemetrySample::sessionTime>},
    {"trackPct", &read_member<&TelemetrySample::trackPct>},
    {"lap", &read_member<&TelemetrySample::lap>},
    {"replayFrame", &read_member<&TelemetrySample::replayFrame>},
    {"throttle", &read_member<&TelemetrySample::throttle>},
    {"brake", &read_member<&TelemetrySample::brake>},
    {"clutch", &read_member<&TelemetrySample::clutch>},
    {"steering", &read_member<&TelemetrySample::steering>},
    {"gear", &read_member<&TelemetrySample::gear>},
    {"speedKmh", &read_member<&TelemetrySample::speedKmh>},
    {"rpm", &read_member<&TelemetrySample::rpm>},
    {"fuelDl", &read_member<&TelemetrySample::fuelDl>},
    {"worldX", &read_member<&TelemetrySample::worldX>},
    {"worldY", &read_member<&TelemetrySample::worldY>},
    {"latG", &read_member<&TelemetrySample::latG>},
    {"lonG", &read_member<&TelemetrySample::lonG>},
    {"tireTempAvg", &read_member<&TelemetrySample::tireTempAvg>},
    {"flags", &read_member<&TelemetrySample::flags>},
    {"pathLateral", &read_member<&TelemetrySample::pathLateral>},
    {"trackEdge", &read_member<&TelemetrySample::trackEdge>},
}};

}  // namespace

bool TelemetrySample::same_bits(const TelemetrySample& o) const {
  auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  return bits(sessionTime) == bits(o.sessionTime) && bits(trackPct) == bits(o.trackPct) &&
         lap == o.lap && replayFrame == o.replayFrame && throttle == o.throttle &&
         brake == o.brake && clutch == o.clutch && steering == o.steering && gear == o.gear &&
         speedKmh == o.speedKmh && rpm == o.rpm && fuelDl == o.fuelDl &&
         bits(worldX) == bits(o.worldX) && bits(worldY) == bits(o.worldY) && latG == o.latG &&
         lonG == o.lonG && tireTempAvg == o.tireTempAvg && flags == o.flags &&
         pathLateral == o.pathLateral && trackEdge == o.trackEdge;
}

// Appends each field at the width of its member's type, without padding. Changing a type or the
// order shifts everything after it: lap takes 2 bytes at offset 8, which is why
// decode_sample_record looks for replayFrame at 10.
void encode_samples(Bytes& out, const TelemetrySample& s) {
  put_f32(out, s.sessionTime);
  put_f32(out, s.trackPct);
  put_le(out, s.lap);
  put_le(out, s.replayFrame);
  out.push_back(s.throttle);
  out.push_back(s.brake);
  out.push_back(s.clutch);
  put_le(out, s.steering);
  put_le(out, s.gear);
  put_le(out, s.speedKmh);
  put_le(out, s.rpm);
  put_le(out, s.fuelDl);
  put_f32(out, s.worldX);
  put_f32(out, s.worldY);
  put_le(out, s.latG);
  put_le(out, s.lonG);
  out.push_back(s.tireTempAvg);
  out.push_back(s.flags);
  put_le(out, s.pathLateral);
  put_le(out, s.trackEdge);
}

Bytes encode_sample_sequence(std::span<const TelemetrySample> samples) {
  Bytes out;
  out.reserve(kSampleCountSize + kSampleRecordSize * samples.size());
  // Widened to 64 bits so that the prefix is 8 bytes on every platform. Two samples of 41 bytes
  // each give 8 + 82 = 90 bytes.
  put_le(out, static_cast<std::uint64_t>(samples.size()));
  for (const auto& s : samples) encode_samples(out, s);
  return out;
}

// The fixed-extent span settles the length at the call, so no offset is checked here. The last
// field starts at 39 and takes 2 bytes, which makes 41 in total.
TelemetrySample decode_sample_record(std::span<const std::uint8_t, kSampleRecordSize> record) {
  const std::uint8_t* p = record.data();
  TelemetrySample s;
  s.sessionTime = get_f32(p + 0);
  s.trackPct = get_f32(p + 4);
  s.lap = get_le<std::uint16_t>(p + 8);
  s.replayFrame = get_le<std::uint32_t>(p + 10);
  s.throttle = p[14];
  s.brake = p[15];
  s.clutch = p[16];
  s.steering = get_le<std::int8_t>(p + 17);
  s.gear = get_le<std::int8_t>(p + 18);
  s.speedKmh = get_le<std::uint16_t>(p + 19);
  s.rpm = get_le<std::uint16_t>(p + 21);
  s.fuelDl = get_le<std::uint16_t>(p + 23);
  s.worldX = get_f32(p + 25);
  s.worldY = get_f32(p + 29);
  s.latG = get_le<std::int8_t>(p + 33);
  s.lonG = get_le<std::int8_t>(p + 34);
  s.tireTempAvg = p[35];
  s.flags = p[36];
  s.pathLateral = get_le<std::int16_t>(p + 37);
  s.trackEdge = get_le<std::uint16_t>(p + 39);
  return s;
}

void write_json(json::Writer& w, const TelemetrySample& s) {
  w.begin_object()
      .field("sessionTime", s.sessionTime)
      .field("trackPct", s.trackPct)
      .field("lap", s.lap)
      .field("replayFrame", s.replayFrame)
      .field("throttle", s.throttle)
      .field("brake", s.brake)
      .field("clutch", s.clutch)
      .field("steering", s.steering)
      .field("gear", s.gear)
      .field("speedKmh", s.speedKmh)
      .field("rpm", s.rpm)
      .field("fuelDl", s.fuelDl)
      .field("worldX", s.worldX)
      .field("worldY", s.worldY)
      .field("latG", s.latG)
      .field("lonG", s.lonG)
      .field("tireTempAvg", s.tireTempAvg)
      .field("flags", s.flags)
      .field("pathLateral", s.pathLateral)
      .field("trackEdge", s.trackEdge)
      .end_object();
}

std::string samples_to_json(std::vector<TelemetrySample> samples) {
  std::string out;
  // About 250 bytes per sample; one reservation keeps long laps from reallocating.
  out.reserve(2 + samples.size() * 256);
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : samples) write_json(w, s);
  w.end_array();
  return out;
}

// An object may hold its keys in any order and unknown keys are ignored, but every field in the
// table must be present. An array is matched by position and must have exactly one element per
// field.
std::expected<TelemetrySample, json::Error> TelemetrySample::deserialize(const json::Value& v) {
  TelemetrySample out;
  if (const auto* obj = v.as_object()) {
    // A parsed object may repeat a key; the value given last is the one that counts.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Index of the last member that carries each key. If lap appears at members 2 and 5, only 5 is
    // read, so a malformed value at 2 causes no error.
    std::array<std::size_t, kFields.size()> last{};
    last.fill(kNone);
    for (std::size_t m = 0; m < obj->size(); ++m) {
      for (std::size_t f = 0; f < kFields.size(); ++f) {
        if (kFields[f].key == (*obj)[m].key) last[f] = m;
      }
    }
    std::array<bool, kFields.size()> seen{};
    // Walks the members in document order, so of several bad values the earliest one that counts
    // is reported.
    for (std::size_t m = 0; m < obj->size(); ++m) {
      for (std::size_t f = 0; f < kFields.size(); ++f) {
        if (last[f] != m) continue;
        auto r = kFields[f].read((*obj)[m].value, out);
        if (!r) return std::unexpected(std::move(r.error()));
        seen[f] = true;
      }
    }
    // Runs after all values were read, so a bad value is reported ahead of a missing field.
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (!seen[f]) return std::unexpected(json::missing_field(kFields[f].key));
    }
    return out;
  }
  if (const auto* arr = v.as_array()) {
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      // Checked inside the loop so that a bad element wins over a short array: three elements with
      // the second one malformed give that element's error, not the length error.
      if (f >= arr->size()) {
        return std::unexpected(
            json::invalid_length(arr->size(), "struct TelemetrySample with 20 elements"));
      }
      auto r = kFields[f].read((*arr)[f], out);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    if (arr->size() > kFields.size()) {
      return std::unexpected(json::invalid_length(arr->size(), "fewer elements in array"));
    }
    return out;
  }
  return std::unexpected(json::invalid_type(v, "struct TelemetrySample"));
}

// Decodes into a separate sample first, so out keeps its old value on failure.
std::expected<void, json::Error> read_json(const json::Value& v, TelemetrySample& out) {
  auto s = TelemetrySample::deserialize(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = *s;
  return {};
}

}  // namespace activity_store
