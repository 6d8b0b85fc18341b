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
constexpr std::size_t kMinSnapshotSize = 4 + 8;

void put_string(Bytes& out, const std::string& s) {
  bin::put(out, static_cast<std::uint64_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void put_optional_string(Bytes& out, const std::optional<std::string>& s) {
  out.push_back(s ? 1 : 0);
  if (s) put_string(out, *s);
}

std::size_t optional_string_size(const std::optional<std::string>& s) {
  return 1 + (s ? 8 + s->size() : 0);
}

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : r_(bytes) {}

  template <class T>
  std::expected<T, std::string> number() {
    if (auto v = r_.read<T>()) return *v;
    return eof();
  }
  std::expected<bool, std::string> boolean() {
    auto b = number<std::uint8_t>();
    if (!b) return std::unexpected(b.error());
    if (*b > 1)
      return std::unexpected("invalid value: " + std::to_string(*b) + ", expected a boolean byte");
    return *b == 1;
  }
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
    if (*len > r_.remaining()) {
      return std::unexpected("unexpected end of input: a string of " + std::to_string(*len) +
                             " bytes, " + std::to_string(r_.remaining()) + " present");
    }
    auto bytes = r_.take(static_cast<std::size_t>(*len));
    std::string s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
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
    if (*n > r_.remaining() / min_element_size) {
      return std::unexpected("unexpected end of input: " + std::to_string(*n) + " " + what +
                             " cannot fit in the " + std::to_string(r_.remaining()) +
                             " bytes left");
    }
    return static_cast<std::size_t>(*n);
  }

 private:
  std::unexpected<std::string> eof() const {
    return std::unexpected("unexpected end of input at byte " + std::to_string(r_.position()));
  }
  bin::Reader r_;
};

#define PF_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

std::expected<StandingsDriver, std::string> decode_driver(Decoder& d) {
  StandingsDriver out;
  PF_TRY(car, d.number<std::uint8_t>());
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
  PF_TRY(has_rating, d.tag());
  if (*has_rating) {
    PF_TRY(rating, d.number<std::uint32_t>());
    out.skillRating = *rating;
  }
  PF_TRY(licence, d.optional_string());
  out.licenseLevel = std::move(*licence);
  return out;
}

std::expected<StandingsEntry, std::string> decode_entry(Decoder& d) {
  StandingsEntry e;
  PF_TRY(car, d.number<std::uint8_t>());
  e.carIdx = *car;
  PF_TRY(position, d.number<std::uint8_t>());
  e.position = *position;
  PF_TRY(in_class, d.number<std::uint8_t>());
  e.positionInClass = *in_class;
  PF_TRY(laps, d.number<std::uint16_t>());
  e.lapsCompleted = *laps;
  PF_TRY(last, d.number<std::uint32_t>());
  e.lastLapTimeMs = *last;
  PF_TRY(best, d.number<std::uint32_t>());
  e.bestLapTimeMs = *best;
  PF_TRY(gap, d.number<std::int32_t>());
  e.gapToLeaderMs = *gap;
  PF_TRY(pct, d.number<std::uint16_t>());
  e.trackPct = *pct;
  PF_TRY(flags, d.number<std::uint8_t>());
  e.flags = *flags;
  PF_TRY(stops, d.number<std::uint8_t>());
  e.pitStops = *stops;
  return e;
}

#undef PF_TRY

constexpr container::ReadTexts kTexts{"Failed to decompress standings: ",
                                      "Failed to deserialize standings: "};

}  // namespace

void merge_drivers(std::vector<StandingsDriver>& into, std::span<const StandingsDriver> drivers) {
  for (const auto& d : drivers) {
    bool known = false;
    for (const auto& existing : into) known = known || existing.carIdx == d.carIdx;
    if (!known) into.push_back(d);
  }
}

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

std::expected<StandingsData, std::string> decode_standings(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  StandingsData out;
  auto drivers = d.count(kMinDriverSize, "drivers");
  if (!drivers) return std::unexpected(drivers.error());
  out.drivers.reserve(*drivers);
  for (std::size_t i = 0; i < *drivers; ++i) {
    auto driver = decode_driver(d);
    if (!driver) return std::unexpected(driver.error());
    out.drivers.push_back(std::move(*driver));
  }
  auto snapshots = d.count(kMinSnapshotSize, "snapshots");
  if (!snapshots) return std::unexpected(snapshots.error());
  out.snapshots.reserve(*snapshots);
  for (std::size_t i = 0; i < *snapshots; ++i) {
    StandingsSnapshot snap;
    auto time = d.number<float>();
    if (!time) return std::unexpected(time.error());
    snap.sessionTime = *time;
    auto entries = d.count(kStandingsEntrySize, "entries");
    if (!entries) return std::unexpected(entries.error());
    snap.entries.reserve(*entries);
    for (std::size_t e = 0; e < *entries; ++e) {
      auto entry = decode_entry(d);
      if (!entry) return std::unexpected(entry.error());
      snap.entries.push_back(*entry);
    }
    out.snapshots.push_back(std::move(snap));
  }
  return out;
}

std::expected<void, StoreError> write_standings_file(const std::filesystem::path& root,
                                                     std::string_view session_id,
                                                     const StandingsData& data) {
  if (data.snapshots.empty()) return {};
  auto folder = session_folder(root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto r = fileio::create_dirs(*folder); !r) return r;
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

std::expected<std::optional<StandingsData>, StoreError> read_standings_file_at(
    const std::filesystem::path& root, std::string_view session_id) {
  auto payload = container::read_session_file(root, session_id, kStandingsFileName, kTexts);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::optional<StandingsData>();
  auto data = decode_standings(**payload);
  container::trim_buffers();
  if (!data) {
    return std::unexpected(
        StoreError::invalid_data(std::string(kTexts.deserialize) + data.error()));
  }
  return std::optional<StandingsData>(std::move(*data));
}

std::expected<std::optional<StandingsData>, StoreError> read_standings_file(
    std::string_view session_id) {
  auto root = telemetry_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return read_standings_file_at(*root, session_id);
}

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

void write_json(support::json::Writer& w, const StandingsData& data) {
  w.begin_object().field("drivers", data.drivers).field("snapshots", data.snapshots).end_object();
}

}  // namespace activity_store
