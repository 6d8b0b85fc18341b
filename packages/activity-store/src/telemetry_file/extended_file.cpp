/*
 * Turns a session's extended telemetry samples into a compressed file and back. The payload is a
 * 64-bit count followed by fixed-size records with no separators, so the field order in the
 * encoder and decoder is the format itself. Writing encodes, compresses and stores the samples in
 * one go. Reading either inflates the whole payload into a vector or goes through a stream that
 * hands out one record at a time. The stream has to be opened, then checked, then stepped: the
 * check walks the whole payload once, learns the count and rewinds.
 */
#include "activity_store/telemetry_file/extended_file.hpp"

#include <optional>
#include <string>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "byte_order.hpp"
#include "container_io.hpp"
#include "file_io.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

namespace {

// No length is written: N comes from the field's type, so changing an array's size changes the
// record layout.
template <class T, std::size_t N>
void put_all(Bytes& out, const std::array<T, N>& values) {
  for (T v : values) bin::put(out, v);
}

// The pointer is taken by reference, so it ends just past the array and the next read carries on
// from there.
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

// Field order here is the order on disk and has to match decode_one line for line. A field added,
// moved or widened in one but not the other shifts whatever follows it, and kExtendedRecordSize
// has to agree with the sum.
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
  // The braced list deduces one element type, so a field of another width does not compile here
  // and needs its own put.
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

// Reads without any bounds check: the caller must supply at least kExtendedRecordSize bytes at p.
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
  // Pointers, because the elements of a braced list are const copies and could not carry the value
  // back into s.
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

// Shared by the whole read and the stream, so both report the same failure under the same prefix.
constexpr container::ReadTexts kTexts{"Failed to decompress extended samples: ",
                                      "Failed to deserialize extended samples: "};

}  // namespace

Bytes encode_extended_samples(std::span<const ExtendedSample> samples) {
  Bytes out;
  out.reserve(8 + kExtendedRecordSize * samples.size());
  // Cast to a fixed width, so the prefix takes 8 bytes whatever the size of size_t.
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
  // The result of take() is dereferenced untested, so this loop relies on the count having been
  // accepted against the bytes by read_record_count.
  for (std::uint64_t i = 0; i < *count; ++i)
    out.push_back(decode_one(r.take(kExtendedRecordSize)->data()));
  return out;
}

namespace {

// A count beyond what a file may hold, told as such rather than as the bytes it lacks.
std::optional<StoreError> extended_over_bound(std::span<const std::uint8_t> bytes) {
  // Too short to hold a count: left to the caller, which reports the missing bytes in its own
  // words.
  if (bytes.size() < 8) return std::nullopt;
  const auto count = bin::get<std::uint64_t>(bytes.data());
  if (count <= kMaxSessionRecords) return std::nullopt;
  return over_bound_error(
      std::string(kTexts.deserialize) + "the file", count, kMaxSessionRecords,
      "samples of " + std::to_string(kMaxSessionHours) + " hours at one a second");
}

}  // namespace

std::expected<void, StoreError> write_extended_file(const std::filesystem::path& root,
                                                    std::string_view session_id,
                                                    std::span<const ExtendedSample> samples) {
  // No samples means success with nothing created, not even the folder; the reader in turn gives
  // an empty vector when there is no file.
  if (samples.empty()) return {};
  auto folder = session_folder(root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The folder has to exist before the file is written into it below.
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
  // Inflated no further than the records the file may hold: a few kilobytes that would inflate
  // to the whole 64 MiB are refused without holding them.
  constexpr std::size_t kLimit = 8 + kExtendedRecordSize * kMaxSessionRecords;
  auto payload = container::read_session_file(root, session_id, kExtendedFileName, kTexts, kLimit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // A session without this file is not an error: it reads as no samples.
  if (!*payload) return {};
  // Has to come before decoding, which would otherwise describe an oversized count as missing
  // bytes.
  if (auto over = extended_over_bound(**payload)) {
    container::trim_buffers();
    return std::unexpected(std::move(*over));
  }
  auto samples = decode_extended_samples(**payload);
  container::trim_buffers();
  if (!samples) {
    return std::unexpected(
        StoreError::invalid_data(std::string(kTexts.deserialize) + samples.error()));
  }
  // Moved out because the error types differ: the decoder's plain string has already been turned
  // into a StoreError above.
  return std::move(*samples);
}

std::expected<std::vector<ExtendedSample>, StoreError> read_session_extended(
    std::string_view session_id) {
  auto root = telemetry_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return read_extended_file(*root, session_id);
}

}  // namespace activity_store

namespace activity_store {

// Reading position of the stream. `piece` is the part of the current payload chunk not yet
// consumed, `count` the records promised by the prefix, `handed` those already given out. Until
// check() has run, `count` is 0 and next() reports the end at once.
struct ExtendedFileStream::State {
  explicit State(container::PayloadSource s) : source(std::move(s)) {}
  container::PayloadSource source;
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  std::uint64_t handed = 0;
  std::span<const std::uint8_t> piece;
  std::array<std::uint8_t, kExtendedRecordSize> record{};

  // The next `n` payload bytes into `out`.
  std::expected<void, StoreError> copy(std::uint8_t* out, std::size_t n) {
    // Chunks need not line up with records, so one request may span several. With n = 8 and 5
    // bytes left in `piece`, the first turn copies 5, the second fetches a new chunk and copies
    // the other 3, and its rest stays for the next call.
    while (n > 0) {
      if (piece.empty()) {
        auto next = source.next();
        if (!next) return std::unexpected(std::move(next.error()));
        // An empty chunk marks the end of the payload. Once check() has counted the bytes, running
        // out here means the content differs from what was checked.
        if (next->empty()) {
          return std::unexpected(StoreError::invalid_data(std::string(kTexts.deserialize) +
                                                          "the file changed while it was read"));
        }
        piece = *next;
      }
      const std::size_t k = std::min(n, piece.size());
      std::copy_n(piece.begin(), k, out);
      piece = piece.subspan(k);
      out += k;
      n -= k;
    }
    return {};
  }
};

ExtendedFileStream::ExtendedFileStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here rather than in the class, because destroying the owned State needs its full
// definition. A moved-from stream has no State and must not be used until assigned again.
ExtendedFileStream::ExtendedFileStream(ExtendedFileStream&&) noexcept = default;
ExtendedFileStream& ExtendedFileStream::operator=(ExtendedFileStream&&) noexcept = default;
ExtendedFileStream::~ExtendedFileStream() = default;

std::expected<std::optional<ExtendedFileStream>, StoreError> ExtendedFileStream::open(
    const std::filesystem::path& root, std::string_view session_id) {
  using Opened = std::optional<ExtendedFileStream>;
  auto file = container::find_session_file(root, session_id, kExtendedFileName);
  if (!file) return std::unexpected(std::move(file.error()));
  // An empty optional stands for a missing file, kept apart from a failure to look for or open it.
  if (!*file) return Opened();
  constexpr std::size_t kLimit = 8 + kExtendedRecordSize * kMaxSessionRecords;
  auto source = container::PayloadSource::open((*file)->path, (*file)->size, kTexts, kLimit);
  if (!source) return std::unexpected(std::move(source.error()));
  auto state = std::make_unique<State>(std::move(*source));
  return Opened(ExtendedFileStream(std::move(state)));
}

std::optional<std::uint64_t> ExtendedFileStream::declared_size() const {
  return s_->source.declared_size();
}

// Reads the payload to its end, keeping just the 8 prefix bytes, so damage late in the file shows
// up before the first sample is handed out.
std::expected<void, StoreError> ExtendedFileStream::check() {
  State& s = *s_;
  s.total = 0;
  std::array<std::uint8_t, 8> head{};
  for (;;) {
    auto piece = s.source.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (piece->empty()) break;
    // The prefix may itself be split. With chunks of 3 and 10 bytes, the first fills head[0..2],
    // the second starts at total = 3 and fills head[3..7], and its last 5 bytes are merely
    // counted.
    for (std::size_t i = 0; i < piece->size() && s.total + i < head.size(); ++i) {
      head[static_cast<std::size_t>(s.total) + i] = (*piece)[i];
    }
    s.total += piece->size();
  }
  // The same checks, in the same order, as the whole read: the bound, then the bytes present.
  std::span<const std::uint8_t> shown(head.data(), std::min<std::uint64_t>(s.total, head.size()));
  if (auto over = extended_over_bound(shown)) return std::unexpected(std::move(*over));
  if (s.total < 8) {
    return std::unexpected(StoreError::invalid_data(
        std::string(kTexts.deserialize) + "unexpected end of input: " + std::to_string(s.total) +
        " bytes, the sample count needs 8"));
  }
  s.count = bin::get<std::uint64_t>(head.data());
  // Dividing keeps a huge count from overflowing a product, and the test above keeps total - 8
  // from wrapping. Room for two and a half records gives 2, so a count of 3 is refused and 2
  // passes.
  if (s.count > (s.total - 8) / kExtendedRecordSize) {
    return std::unexpected(StoreError::invalid_data(
        std::string(kTexts.deserialize) + "unexpected end of input: " + std::to_string(s.count) +
        " extended samples need " + std::to_string(s.count * kExtendedRecordSize) + " bytes, " +
        std::to_string(s.total - 8) + " present"));
  }
  return restart();
}

std::uint64_t ExtendedFileStream::count() const { return s_->count; }

// Drops the leftover chunk, which belongs to the old position, and reads past the 8-byte count so
// that next() starts on a record boundary.
std::expected<void, StoreError> ExtendedFileStream::restart() {
  State& s = *s_;
  if (auto r = s.source.rewind(); !r) return r;
  s.piece = {};
  s.handed = 0;
  std::array<std::uint8_t, 8> head{};
  return s.copy(head.data(), head.size());
}

// False means all records were given out; a failure comes back as an error instead, leaving `out`
// and the position count untouched.
std::expected<bool, StoreError> ExtendedFileStream::next(ExtendedSample& out) {
  State& s = *s_;
  if (s.handed == s.count) return false;
  if (auto r = s.copy(s.record.data(), s.record.size()); !r) return std::unexpected(r.error());
  out = decode_one(s.record.data());
  ++s.handed;
  return true;
}

}  // namespace activity_store
