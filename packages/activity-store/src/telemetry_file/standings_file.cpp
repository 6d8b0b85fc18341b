/*
 * Encodes a session's standings into a binary payload, stores it compressed and reads it back,
 * either whole or one snapshot at a time. The payload holds the driver roster, then the snapshots
 * with their entries, each sequence behind its count. One set of decode functions serves both ways
 * of reading: Decoder runs over a buffer in memory or, through StreamReader, over pieces as they
 * inflate. Counts are checked before memory is reserved for them. The streamed way needs its calls
 * in order: open, then check, then next until it returns false.
 */
#include "activity_store/telemetry_file/standings_file.hpp"

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "byte_order.hpp"
#include "container_io.hpp"
#include "file_io.hpp"
#include "support/text.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

namespace {

// The fewest bytes an element can take; counts are checked against them before reserving.
constexpr std::size_t kMinDriverSize = 1 + 8 + 8 + 1 + 1 + 1 + 1 + 1 + 1 + 1;
// Both minimums follow from encode_standings: 24 bytes for a driver with empty names and no
// optional values, 12 for a snapshot without entries (a float and a 64-bit count). If one were
// larger than the encoder's real minimum, valid files would be refused.
constexpr std::size_t kMinSnapshotSize = 4 + 8;

// A 64-bit length and then the bytes, with no terminator: "Max" takes 8 + 3 = 11 bytes.
void put_string(Bytes& out, const std::string& s) {
  bin::put(out, static_cast<std::uint64_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// An absent value is the single byte 0. A present but empty string is 1 followed by a zero length,
// 9 bytes in all, so the two stay distinct when read back.
void put_optional_string(Bytes& out, const std::optional<std::string>& s) {
  out.push_back(s ? 1 : 0);
  if (s) put_string(out, *s);
}

// Has to mirror put_optional_string: 1 byte when absent, 1 + 8 + 3 = 12 for "GT3".
std::size_t optional_string_size(const std::optional<std::string>& s) {
  return 1 + (s ? 8 + s->size() : 0);
}

// A standings payload as it inflates, read with the same calls as a bin::Reader over the whole
// payload; `total` (measured by an earlier pass) makes remaining() what it would be there, so
// that every error text is the same. A failure of the source reads as the end of input and is
// kept for the caller.
class StreamReader {
 public:
  StreamReader(container::PayloadSource& source, std::uint64_t total)
      : source_(source), total_(total) {}

  // The subtraction cannot wrap: read and take_text compare with remaining() before they consume,
  // so pos_ does not pass total_.
  std::size_t remaining() const { return static_cast<std::size_t>(total_ - pos_); }
  std::size_t position() const { return static_cast<std::size_t>(pos_); }
  const std::optional<StoreError>& failure() const { return failure_; }

  template <class T>
  std::optional<T> read() {
    // A value that lies wholly in the current piece is read in place. Otherwise its bytes are
    // gathered below: with three bytes left in the piece, a four-byte value takes those three and
    // one from the next.
    if (remaining() >= sizeof(T) && piece_.size() >= sizeof(T)) {
      const T v = bin::get<T>(piece_.data());
      piece_ = piece_.subspan(sizeof(T));
      pos_ += sizeof(T);
      return v;
    }
    std::array<std::uint8_t, sizeof(T)> b{};
    // Too few bytes by the total returns nullopt with failure_ unset, while a source that fails or
    // ends early sets it. That difference is how the caller later tells a bad payload from a bad
    // source.
    if (remaining() < sizeof(T) || !copy(b.data(), sizeof(T))) return std::nullopt;
    return bin::get<T>(b.data());
  }
  // Grown as the bytes come, so that a length the payload does not hold costs nothing.
  std::optional<std::string> take_text(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    std::string s;
    while (s.size() < n) {
      const std::size_t had = s.size();
      // Grows by at most 64 KiB at a time: a text of 150,000 bytes arrives in steps of 65,536,
      // 65,536 and 18,928.
      const std::size_t k = std::min<std::size_t>(n - had, 64 * 1024);
      s.resize(had + k);
      if (!copy(reinterpret_cast<std::uint8_t*>(s.data() + had), k)) return std::nullopt;
    }
    return s;
  }

 private:
  // Callers have checked that n bytes should remain, so running out here is a failure of the
  // source. On failure, part of out may be filled and the position has moved, so the reader is not
  // meant to go on.
  bool copy(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      // The next piece is fetched only when the current one is used up, so no unread bytes are
      // dropped. With n at zero the source is not asked at all.
      if (piece_.empty()) {
        auto next = source_.next();
        if (!next) {
          failure_ = std::move(next.error());
          return false;
        }
        if (next->empty()) {
          // Shorter than the first pass measured: the file changed since.
          failure_ = StoreError::invalid_data("the file changed while it was read");
          return false;
        }
        piece_ = *next;
      }
      const std::size_t k = std::min(n, piece_.size());
      std::copy_n(piece_.begin(), k, out);
      piece_ = piece_.subspan(k);
      out += k;
      n -= k;
      pos_ += k;
    }
    return true;
  }

  container::PayloadSource& source_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
  // A view of the source's bytes, not a copy; it shrinks from the front as they are consumed.
  std::span<const std::uint8_t> piece_;
  std::optional<StoreError> failure_;
};

// The two overloads let Decoder::string treat both readers alike. This one copies out of the
// buffer, so the string outlives it.
std::optional<std::string> take_text(bin::Reader& r, std::size_t n) {
  auto bytes = r.take(n);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}
std::optional<std::string> take_text(StreamReader& r, std::size_t n) { return r.take_text(n); }

// Reads the payload's basic values from either reader and reports problems as plain text, to which
// the callers add their prefix. The requires clauses leave one constructor for each reader type.
// After an error the position is not restored, so decoding stops at the first one.
template <class R>
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) requires std::same_as<R, bin::Reader>
      : r_(bytes) {}
  Decoder(container::PayloadSource& source,
          std::uint64_t total) requires std::same_as<R, StreamReader> : r_(source, total) {}

  const R& reader() const { return r_; }

  template <class T>
  std::expected<T, std::string> number() {
    if (auto v = r_.template read<T>()) return *v;
    return eof();
  }
  // Accepts 0 and 1 only; a 2 is an error, not true, which also exposes a payload read out of
  // step.
  std::expected<bool, std::string> boolean() {
    auto b = number<std::uint8_t>();
    if (!b) return std::unexpected(b.error());
    if (*b > 1)
      return std::unexpected("invalid value: " + std::to_string(*b) + ", expected a boolean byte");
    return *b == 1;
  }
  // The same test as boolean(), kept apart so that the error says which kind of byte was wrong.
  std::expected<bool, std::string> tag() {
    auto b = number<std::uint8_t>();
    if (!b) return std::unexpected(b.error());
    if (*b > 1)
      return std::unexpected("invalid tag " + std::to_string(*b) + " of an optional value");
    return *b == 1;
  }
  std::expected<std::string, std::string> string() {
    auto len = number<std::uint64_t>();
    if (!len) return std::unexpected(len.error());
    // Compared at full width before the cast below, so a length too large for size_t is refused
    // and not cut down to a small one.
    if (*len > r_.remaining()) {
      return std::unexpected("unexpected end of input: a string of " + std::to_string(*len) +
                             " bytes, " + std::to_string(r_.remaining()) + " present");
    }
    auto text = take_text(r_, static_cast<std::size_t>(*len));
    if (!text) return eof();
    std::string s = std::move(*text);
    // Checked on the complete string, since a character may be split between two pieces.
    if (!support::text::is_valid_utf8(s))
      return std::unexpected(std::string("invalid UTF-8 in a string"));
    return s;
  }
  std::expected<std::optional<std::string>, std::string> optional_string() {
    auto present = tag();
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<std::string>();
    auto s = string();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
  }
  // A sequence count that cannot be larger than the bytes left allow.
  std::expected<std::size_t, std::string> count(std::size_t min_element_size, const char* what) {
    auto n = number<std::uint64_t>();
    if (!n) return std::unexpected(n.error());
    // Divides instead of multiplying, so a huge count cannot overflow its way past the check. With
    // 100 bytes left and 12 per element at least 8 is accepted and 9 refused. The minimum size
    // must not be zero.
    if (*n > r_.remaining() / min_element_size) {
      return std::unexpected("unexpected end of input: " + std::to_string(*n) + " " + what +
                             " cannot fit in the " + std::to_string(r_.remaining()) +
                             " bytes left");
    }
    return static_cast<std::size_t>(*n);
  }

 private:
  // StreamReader compares lengths before it consumes a number, so for a payload that is too short
  // the position is where that number would have begun.
  std::unexpected<std::string> eof() const {
    return std::unexpected("unexpected end of input at byte " + std::to_string(r_.position()));
  }
  R r_;
};

// Declares var in the surrounding scope, so it stands for several statements: it cannot be the
// body of an unbraced if, and a scope needs a different name for each use. The variable is the
// whole expected, hence the dereference after each call.
#define PF_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

// The order of the reads is the format. The payload has no field names to find the way back by, so
// a field moved here but not in encode_standings shifts everything after it.
template <class D>
std::expected<StandingsDriver, std::string> decode_driver(D& d) {
  StandingsDriver out;
  PF_TRY(car, d.template number<std::uint8_t>());
  out.carIdx = *car;
  PF_TRY(name, d.string());
  out.name = std::move(*name);
  PF_TRY(car_name, d.string());
  out.carName = std::move(*car_name);
  PF_TRY(car_class, d.optional_string());
  out.carClass = std::move(*car_class);
  PF_TRY(number, d.optional_string());
  out.carNumber = std::move(*number);
  PF_TRY(team, d.optional_string());
  out.team = std::move(*team);
  PF_TRY(player, d.boolean());
  out.isPlayer = *player;
  PF_TRY(ai, d.boolean());
  out.isAi = *ai;
  // The number follows only when the tag is 1; otherwise the rating stays empty and the next byte
  // already belongs to the licence.
  PF_TRY(has_rating, d.tag());
  if (*has_rating) {
    PF_TRY(rating, d.template number<std::uint32_t>());
    out.skillRating = *rating;
  }
  PF_TRY(licence, d.optional_string());
  out.licenseLevel = std::move(*licence);
  return out;
}

// An entry has no optional parts: its fields add up to 21 bytes. kStandingsEntrySize has to agree
// with that sum, as the count check and the size calculation both build on it.
template <class D>
std::expected<StandingsEntry, std::string> decode_entry(D& d) {
  StandingsEntry e;
  PF_TRY(car, d.template number<std::uint8_t>());
  e.carIdx = *car;
  PF_TRY(position, d.template number<std::uint8_t>());
  e.position = *position;
  PF_TRY(in_class, d.template number<std::uint8_t>());
  e.positionInClass = *in_class;
  PF_TRY(laps, d.template number<std::uint16_t>());
  e.lapsCompleted = *laps;
  PF_TRY(last, d.template number<std::uint32_t>());
  e.lastLapTimeMs = *last;
  PF_TRY(best, d.template number<std::uint32_t>());
  e.bestLapTimeMs = *best;
  PF_TRY(gap, d.template number<std::int32_t>());
  e.gapToLeaderMs = *gap;
  PF_TRY(pct, d.template number<std::uint16_t>());
  e.trackPct = *pct;
  PF_TRY(flags, d.template number<std::uint8_t>());
  e.flags = *flags;
  PF_TRY(stops, d.template number<std::uint8_t>());
  e.pitStops = *stops;
  return e;
}

#undef PF_TRY

// The second text also starts the errors about exceeded bounds, for data in memory as well as for
// files, so both read the same.
constexpr container::ReadTexts kTexts{"Failed to decompress standings: ",
                                      "Failed to deserialize standings: "};

}  // namespace

// The first driver seen for a car index wins; a later one with the same index is ignored even if
// its name differs. Additions count at once, so merging 4, 7, 7 into a list holding 4 gives 4, 7.
// The order of arrival is kept.
void merge_drivers(std::vector<StandingsDriver>& into, std::span<const StandingsDriver> drivers) {
  for (const auto& d : drivers) {
    bool known = false;
    for (const auto& existing : into) known = known || existing.carIdx == d.carIdx;
    if (!known) into.push_back(d);
  }
}

// Has to match encode_standings byte for byte, because standings_over_bound judges the size by it
// without encoding. The first 16 bytes are the two counts, the 2 stands for the two flags, and a
// rating takes a tag plus four bytes. One driver "Max" with car "X", no optional values and no
// snapshots gives 16 + 28 = 44.
std::size_t encoded_standings_size(const StandingsData& data) {
  std::size_t size = 8 + 8;
  for (const auto& d : data.drivers) {
    size += 1 + 8 + d.name.size() + 8 + d.carName.size() + optional_string_size(d.carClass) +
            optional_string_size(d.carNumber) + optional_string_size(d.team) + 2 +
            (d.skillRating ? 5 : 1) + optional_string_size(d.licenseLevel);
  }
  for (const auto& s : data.snapshots)
    size += kMinSnapshotSize + kStandingsEntrySize * s.entries.size();
  return size;
}

// Writes the layout that decode_driver and decode_entry read, so a change here needs the same
// change there and in encoded_standings_size. Counts go ahead of their elements, which lets a
// reader check them first.
Bytes encode_standings(const StandingsData& data) {
  Bytes out;
  out.reserve(encoded_standings_size(data));
  bin::put(out, static_cast<std::uint64_t>(data.drivers.size()));
  for (const auto& d : data.drivers) {
    out.push_back(d.carIdx);
    put_string(out, d.name);
    put_string(out, d.carName);
    put_optional_string(out, d.carClass);
    put_optional_string(out, d.carNumber);
    put_optional_string(out, d.team);
    out.push_back(d.isPlayer ? 1 : 0);
    out.push_back(d.isAi ? 1 : 0);
    out.push_back(d.skillRating ? 1 : 0);
    if (d.skillRating) bin::put(out, *d.skillRating);
    put_optional_string(out, d.licenseLevel);
  }
  bin::put(out, static_cast<std::uint64_t>(data.snapshots.size()));
  for (const auto& s : data.snapshots) {
    bin::put(out, s.sessionTime);
    bin::put(out, static_cast<std::uint64_t>(s.entries.size()));
    // Fixed-size fields without tags, in the order decode_entry reads them.
    for (const auto& e : s.entries) {
      out.push_back(e.carIdx);
      out.push_back(e.position);
      out.push_back(e.positionInClass);
      bin::put(out, e.lapsCompleted);
      bin::put(out, e.lastLapTimeMs);
      bin::put(out, e.bestLapTimeMs);
      bin::put(out, e.gapToLeaderMs);
      bin::put(out, e.trackPct);
      out.push_back(e.flags);
      out.push_back(e.pitStops);
    }
  }
  return out;
}

namespace {

// What a standings file may hold, checked on each count as it is read: a crafted count is
// refused before anything is decoded for it.
struct CountBounds {
  std::uint64_t drivers;
  std::uint64_t snapshots;
  std::uint64_t entries;
};
// Used for files and by standings_over_bound. The error texts below name the same constants on
// their own, so a bound changed here has to be changed there too.
constexpr CountBounds kFileBounds{kMaxSnapshotEntries, kMaxSessionRecords, kMaxSnapshotEntries};

std::string over_text(std::string_view what, std::uint64_t count, std::uint64_t bound,
                      std::string_view reason) {
  return std::string(what) + " holds " + std::to_string(count) + ", more than the " +
         std::to_string(bound) + " " + std::string(reason);
}
// Shared, like its two neighbours, by the decoder and by standings_over_bound, so that data
// refused before writing gets the words a reader would give.
std::string drivers_over(std::uint64_t n) {
  return over_text("the file", n, kMaxSnapshotEntries, "drivers of one per car index");
}
std::string snapshots_over(std::uint64_t n) {
  return over_text("the file", n, kMaxSessionRecords,
                   "snapshots of " + std::to_string(kMaxSessionHours) + " hours at one a second");
}
std::string entries_over(std::uint64_t n) {
  return over_text("the file has a snapshot that", n, kMaxSnapshotEntries,
                   "entries of one per car index");
}

// The driver roster and the snapshot count that follows it.
template <class D>
std::expected<std::size_t, std::string> decode_head(D& d, const CountBounds* bounds,
                                                    std::vector<StandingsDriver>& drivers_out) {
  // Two checks come before the reserve: the drivers must fit in the bytes left at 24 each, and a
  // file's count must also be within the bound. Null bounds skip the second check only.
  auto drivers = d.count(kMinDriverSize, "drivers");
  if (!drivers) return std::unexpected(drivers.error());
  if (bounds && *drivers > bounds->drivers) return std::unexpected(drivers_over(*drivers));
  drivers_out.reserve(*drivers);
  for (std::size_t i = 0; i < *drivers; ++i) {
    auto driver = decode_driver(d);
    if (!driver) return std::unexpected(driver.error());
    drivers_out.push_back(std::move(*driver));
  }
  // This count lies behind the roster, whose length varies, so it can be reached only by decoding
  // all the drivers. On return the reader stands at the first snapshot.
  auto snapshots = d.count(kMinSnapshotSize, "snapshots");
  if (!snapshots) return std::unexpected(snapshots.error());
  if (bounds && *snapshots > bounds->snapshots) return std::unexpected(snapshots_over(*snapshots));
  return *snapshots;
}

// Overwrites snap, so a caller can pass the same object for one snapshot after another; clearing
// the entries keeps their allocation. After an error snap may be partly filled.
template <class D>
std::expected<void, std::string> decode_snapshot(D& d, const CountBounds* bounds,
                                                 StandingsSnapshot& snap) {
  auto time = d.template number<float>();
  if (!time) return std::unexpected(time.error());
  snap.sessionTime = *time;
  auto entries = d.count(kStandingsEntrySize, "entries");
  if (!entries) return std::unexpected(entries.error());
  if (bounds && *entries > bounds->entries) return std::unexpected(entries_over(*entries));
  snap.entries.clear();
  snap.entries.reserve(*entries);
  for (std::size_t e = 0; e < *entries; ++e) {
    auto entry = decode_entry(d);
    if (!entry) return std::unexpected(entry.error());
    snap.entries.push_back(*entry);
  }
  return {};
}

// Decodes the whole payload or nothing: an error in the last snapshot discards the earlier ones.
// Bytes that follow the last snapshot are not treated as an error.
std::expected<StandingsData, std::string> decode_within(std::span<const std::uint8_t> bytes,
                                                        const CountBounds* bounds) {
  Decoder<bin::Reader> d(bytes);
  StandingsData out;
  auto snapshots = decode_head(d, bounds, out.drivers);
  if (!snapshots) return std::unexpected(snapshots.error());
  out.snapshots.reserve(*snapshots);
  for (std::size_t i = 0; i < *snapshots; ++i) {
    StandingsSnapshot snap;
    if (auto r = decode_snapshot(d, bounds, snap); !r) return std::unexpected(r.error());
    out.snapshots.push_back(std::move(snap));
  }
  return out;
}

}  // namespace

// Without the file bounds, a count is limited only by the bytes that are there to hold its
// elements.
std::expected<StandingsData, std::string> decode_standings(std::span<const std::uint8_t> bytes) {
  return decode_within(bytes, nullptr);
}

// Without snapshots it succeeds and writes nothing, even when drivers are present, so a reader may
// later find no file.
std::expected<void, StoreError> write_standings_file(const std::filesystem::path& root,
                                                     std::string_view session_id,
                                                     const StandingsData& data) {
  if (data.snapshots.empty()) return {};
  auto folder = session_folder(root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto r = fileio::create_dirs(*folder); !r) return r;
  // The payload is built and compressed in memory before the file is touched, so a failed
  // compression leaves an existing file alone.
  auto payload = compress_payload(encode_standings(data));
  if (!payload) {
    return std::unexpected(
        StoreError::invalid_data("Failed to compress standings: " + payload.error()));
  }
  const auto header = build_file_header(static_cast<std::uint32_t>(data.snapshots.size()), 1);
  if (auto r = container::write_file(*folder / kStandingsFileName, header, *payload); !r) return r;
  tlog::info("Wrote standings data (" + std::to_string(data.drivers.size()) + " drivers, " +
             std::to_string(data.snapshots.size()) + " snapshots) for session " +
             std::string(session_id));
  return {};
}

// Applies a file reader's limits to data still in memory; nullopt means that it is within all of
// them. The counts are tested first, and the total size last, because many snapshots within their
// own bounds can still add up to too many bytes.
std::optional<StoreError> standings_over_bound(const StandingsData& data) {
  auto refused = [](const std::string& why) {
    return StoreError::invalid_data(std::string(kTexts.deserialize) + why);
  };
  if (data.drivers.size() > kFileBounds.drivers) return refused(drivers_over(data.drivers.size()));
  if (data.snapshots.size() > kFileBounds.snapshots) {
    return refused(snapshots_over(data.snapshots.size()));
  }
  for (const auto& snap : data.snapshots) {
    if (snap.entries.size() > kFileBounds.entries)
      return refused(entries_over(snap.entries.size()));
  }
  if (const std::size_t size = encoded_standings_size(data); size > kMaxDecompressedSize) {
    return refused(
        over_text("the file encoded", size, kMaxDecompressedSize, "bytes a file may inflate to"));
  }
  return std::nullopt;
}

// A missing file is a success with an empty optional, which callers have to tell apart from an
// error.
std::expected<std::optional<StandingsData>, StoreError> read_standings_file_at(
    const std::filesystem::path& root, std::string_view session_id) {
  auto payload = container::read_session_file(root, session_id, kStandingsFileName, kTexts,
                                              kMaxDecompressedSize);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<StandingsData>();
  auto data = decode_within(**payload, &kFileBounds);
  // Called after the decoding, which still reads the payload, and before the result is looked at,
  // so that success and failure both pass through it.
  container::trim_buffers();
  if (!data) {
    return std::unexpected(
        StoreError::invalid_data(std::string(kTexts.deserialize) + data.error()));
  }
  return std::optional<StandingsData>(std::move(*data));
}

// Finding the root also creates it, so even a read can fail because a folder could not be made.
std::expected<std::optional<StandingsData>, StoreError> read_standings_file(
    std::string_view session_id) {
  auto root = telemetry_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return read_standings_file_at(*root, session_id);
}

// The keys are spelled out, so renaming a struct member leaves the JSON unchanged, and a new
// member stays out of it until it is added here.
void write_json(support::json::Writer& w, const StandingsDriver& d) {
  w.begin_object()
      .field("carIdx", d.carIdx)
      .field("name", d.name)
      .field("carName", d.carName)
      .field("carClass", d.carClass)
      .field("carNumber", d.carNumber)
      .field("team", d.team)
      .field("isPlayer", d.isPlayer)
      .field("isAi", d.isAi)
      .field("skillRating", d.skillRating)
      .field("licenseLevel", d.licenseLevel)
      .end_object();
}

void write_json(support::json::Writer& w, const StandingsEntry& e) {
  w.begin_object()
      .field("carIdx", e.carIdx)
      .field("position", e.position)
      .field("positionInClass", e.positionInClass)
      .field("lapsCompleted", e.lapsCompleted)
      .field("lastLapTimeMs", e.lastLapTimeMs)
      .field("bestLapTimeMs", e.bestLapTimeMs)
      .field("gapToLeaderMs", e.gapToLeaderMs)
      .field("trackPct", e.trackPct)
      .field("flags", e.flags)
      .field("pitStops", e.pitStops)
      .end_object();
}

void write_json(support::json::Writer& w, const StandingsSnapshot& s) {
  w.begin_object().field("sessionTime", s.sessionTime).field("entries", s.entries).end_object();
}

// Nested like the binary layout: the roster once, then the snapshots, whose entries refer to
// drivers by carIdx.
void write_json(support::json::Writer& w, const StandingsData& data) {
  w.begin_object().field("drivers", data.drivers).field("snapshots", data.snapshots).end_object();
}

}  // namespace activity_store

namespace activity_store {

// Lives on the heap behind the stream's unique_ptr. The decoder holds a reference to source, so
// the state must stay at one address, and moving the stream moves only the pointer.
struct StandingsFileStream::State {
  explicit State(container::PayloadSource s) : source(std::move(s)) {}
  container::PayloadSource source;
  // The measured inflated size. It stays zero when check() succeeds at its first attempt, which
  // needs no measurement.
  std::uint64_t total = 0;
  std::vector<StandingsDriver> drivers;
  std::uint64_t snapshots = 0;
  // Snapshots given out by next() since the last check(); it does not exceed snapshots.
  std::uint64_t handed = 0;
  // Empty until check() runs. Declared after source, so it is destroyed before the object it
  // refers to.
  std::optional<Decoder<StreamReader>> decoder;

  StoreError refused(const std::string& why) const {
    return StoreError::invalid_data(std::string(kTexts.deserialize) + why);
  }
  // The decoder's own failure, or the source's when that is what ended the input.
  StoreError failed(const std::string& why) const {
    if (decoder && decoder->reader().failure()) return *decoder->reader().failure();
    return refused(why);
  }
};

StandingsFileStream::StandingsFileStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
StandingsFileStream::StandingsFileStream(StandingsFileStream&&) noexcept = default;
StandingsFileStream& StandingsFileStream::operator=(StandingsFileStream&&) noexcept = default;
// Defined here with the moves because State is complete at this point; unique_ptr cannot delete an
// incomplete type.
StandingsFileStream::~StandingsFileStream() = default;

// Finds the file and opens its payload without decoding any of it. Until check() has succeeded
// there are no drivers, the snapshot count is zero and next() returns false. A session without a
// file gives an empty optional.
std::expected<std::optional<StandingsFileStream>, StoreError> StandingsFileStream::open(
    const std::filesystem::path& root, std::string_view session_id) {
  using Opened = std::optional<StandingsFileStream>;
  auto file = container::find_session_file(root, session_id, kStandingsFileName);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return Opened();
  auto source =
      container::PayloadSource::open((*file)->path, (*file)->size, kTexts, kMaxDecompressedSize);
  if (!source) return std::unexpected(std::move(source.error()));
  return Opened(StandingsFileStream(std::make_unique<State>(std::move(*source))));
}

std::optional<std::uint64_t> StandingsFileStream::declared_size() const {
  return s_->source.declared_size();
}

// Decodes the file twice: once to the end, to prove it readable before anything is handed out, and
// once through the head only, which leaves the decoder at the first snapshot for next(). If that
// fails, the inflated size is measured and the decoding repeated with it, to get the exact error.
// Calling it again starts over from the first snapshot.
std::expected<void, StoreError> StandingsFileStream::check() {
  State& s = *s_;
  // Decodes the head, then every snapshot when `all`, one snapshot held at a time.
  auto decode = [&s](std::uint64_t total, bool all) -> std::expected<void, std::string> {
    if (auto r = s.source.rewind(); !r) return std::unexpected(std::string());
    // A rewound source needs a new reader as well: the old one would keep its position and the
    // rest of its last piece.
    s.decoder.emplace(s.source, total);
    s.drivers.clear();
    auto count = decode_head(*s.decoder, &kFileBounds, s.drivers);
    if (!count) return std::unexpected(count.error());
    s.snapshots = *count;
    s.handed = 0;
    // One object serves the whole pass, so memory is bounded by the largest snapshot and not by
    // their number.
    StandingsSnapshot snap;
    for (std::uint64_t i = 0; all && i < s.snapshots; ++i) {
      if (auto r = decode_snapshot(*s.decoder, &kFileBounds, snap); !r) {
        return std::unexpected(r.error());
      }
    }
    return {};
  };
  // A file that decodes whole without knowing its size decodes whole at any size: every count
  // it holds had its elements present. Only a failure needs the size, which its text names.
  if (decode(kMaxDecompressedSize, true) && decode(kMaxDecompressedSize, false)) return {};
  // The inflation's own errors come first, as in the whole read; then the decoder's.
  if (auto r = s.source.rewind(); !r) return r;
  s.total = 0;
  for (;;) {
    auto piece = s.source.next();
    if (!piece) return std::unexpected(std::move(piece.error()));
    // An empty piece marks the end: pieces of 4,000, 4,000 and 500 bytes and then an empty one
    // give a total of 8,500.
    if (piece->empty()) break;
    s.total += piece->size();
  }
  // The same two passes as above, now with the real size, so remaining() and the texts that quote
  // it are exact. If both succeed this time, the stream is ready for next() all the same.
  if (auto r = decode(s.total, true); !r) return std::unexpected(s.failed(r.error()));
  if (auto r = decode(s.total, false); !r) return std::unexpected(s.failed(r.error()));
  return {};
}

// Filled by check(), which clears and rebuilds the list, so a reference obtained earlier sees its
// contents change.
const std::vector<StandingsDriver>& StandingsFileStream::drivers() const { return s_->drivers; }

std::uint64_t StandingsFileStream::snapshot_count() const { return s_->snapshots; }

// Returns false both at the end and when check() has not run. The checks made while decoding still
// apply, because the file is read again here and may have changed since check(). After an error,
// out may be partly filled and the snapshot is not counted as handed out.
std::expected<bool, StoreError> StandingsFileStream::next(StandingsSnapshot& out) {
  State& s = *s_;
  if (!s.decoder || s.handed == s.snapshots) return false;
  if (auto r = decode_snapshot(*s.decoder, &kFileBounds, out); !r) {
    return std::unexpected(s.failed(r.error()));
  }
  ++s.handed;
  return true;
}

}  // namespace activity_store
