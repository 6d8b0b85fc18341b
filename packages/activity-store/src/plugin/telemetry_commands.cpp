// Telemetry of a session through the shared telemetry manager: open, push, flush a lap, journal
// checkpoint, end; and the reads of live buffers, file rows and stored files; and retention.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "command_support.hpp"
#include "commands.hpp"

namespace activity_store::plugin_detail {
namespace {

// A 32-bit float as its writer shows it: the shortest text that reads back to the same float,
// kept as the double of that text; not finite is null.
Json float_value(float v) {
  if (!std::isfinite(v)) return Json();
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, v);
  double d = 0.0;
  std::from_chars(text, written.ptr, d);
  return Json(d);
}

void add(Json::Object& object, std::string_view key, Json value) {
  object.push_back(support::json::Member{std::string(key), std::move(value), std::nullopt});
}

// The sample's JSON object, keys in record order, built directly rather than through text: a
// time-window answer holds hundreds of thousands of samples.
Json sample_value(const TelemetrySample& s) {
  Json value = Json::object();
  Json::Object& o = *value.as_object();
  o.reserve(20);
  add(o, "sessionTime", float_value(s.sessionTime));
  add(o, "trackPct", float_value(s.trackPct));
  add(o, "lap", Json(static_cast<std::uint64_t>(s.lap)));
  add(o, "replayFrame", Json(static_cast<std::uint64_t>(s.replayFrame)));
  add(o, "throttle", Json(static_cast<std::uint64_t>(s.throttle)));
  add(o, "brake", Json(static_cast<std::uint64_t>(s.brake)));
  add(o, "clutch", Json(static_cast<std::uint64_t>(s.clutch)));
  add(o, "steering", Json(static_cast<std::int64_t>(s.steering)));
  add(o, "gear", Json(static_cast<std::int64_t>(s.gear)));
  add(o, "speedKmh", Json(static_cast<std::uint64_t>(s.speedKmh)));
  add(o, "rpm", Json(static_cast<std::uint64_t>(s.rpm)));
  add(o, "fuelDl", Json(static_cast<std::uint64_t>(s.fuelDl)));
  add(o, "worldX", float_value(s.worldX));
  add(o, "worldY", float_value(s.worldY));
  add(o, "latG", Json(static_cast<std::int64_t>(s.latG)));
  add(o, "lonG", Json(static_cast<std::int64_t>(s.lonG)));
  add(o, "tireTempAvg", Json(static_cast<std::uint64_t>(s.tireTempAvg)));
  add(o, "flags", Json(static_cast<std::uint64_t>(s.flags)));
  add(o, "pathLateral", Json(static_cast<std::int64_t>(s.pathLateral)));
  add(o, "trackEdge", Json(static_cast<std::uint64_t>(s.trackEdge)));
  return value;
}

InvokeResult samples_answer(const std::vector<TelemetrySample>& samples) {
  Json::Array list;
  list.reserve(samples.size());
  for (const TelemetrySample& s : samples) list.push_back(sample_value(s));
  return Json(std::move(list));
}

template <class T>
InvokeResult samples_answer(std::expected<std::vector<TelemetrySample>, T> result) {
  if (!result) return reject(result.error());
  return samples_answer(std::move(*result));
}

// The telemetry folder the handle's manager works in.
std::expected<std::filesystem::path, StoreError> telemetry_folder(const Database& db) {
  const TelemetryOptions& options = db.telemetry().options();
  return options.root ? options.root() : telemetry_root();
}

// Commands whose first argument is "sessionId"; `disk` ones refuse an id that is not one plain
// folder name before anything is touched.
template <class F>
shell::CommandTable::SyncBody on_session(F body, bool disk) {
  return [body, disk](shell::Invoke& call) -> InvokeResult {
    auto args = call.args();
    auto id = args.required<std::string>("sessionId");
    if (!id) return reject(std::move(id.error()));
    return body(call, args, *id, disk);
  };
}

// After the arguments: the store, then (for disk commands) the id check.
std::expected<Database, InvokeResult> store_and_check(const shell::Invoke& call,
                                                      std::string_view id, bool disk) {
  auto db = store_for(call);
  if (!db) return std::unexpected(reject(std::move(db.error())));
  if (disk) {
    if (auto valid = validate_session_id(id); !valid) {
      return std::unexpected(reject(valid.error()));
    }
  }
  return std::move(*db);
}

// Lap, incomplete-lap and recovered-lap files hold samples; extended.bin, standings.bin and the
// journals hold other records and are never read as samples.
bool is_sample_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.ends_with(".bin") || name.size() <= 4) return false;
  return name.starts_with("lap_") || name.starts_with("incomplete_lap") ||
         name.starts_with("recovered_lap");
}

std::expected<std::vector<TelemetrySample>, StoreError> read_time_range(const Database& db,
                                                                        std::string_view id,
                                                                        double start, double end) {
  auto root = telemetry_folder(db);
  if (!root) return std::unexpected(std::move(root.error()));
  auto folder = session_folder(*root, id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  auto status = std::filesystem::status(*folder, ec);
  std::vector<TelemetrySample> kept;
  if (ec || status.type() != std::filesystem::file_type::directory) return kept;
  std::filesystem::directory_iterator it(*folder, ec);
  if (ec) return std::unexpected(StoreError::io(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(StoreError::io(ec));
    if (!is_sample_file(it->path())) continue;
    auto samples = read_telemetry_file(it->path());
    if (!samples) continue;  // a damaged file costs only itself
    for (const TelemetrySample& s : *samples) {
      const double t = static_cast<double>(s.sessionTime);
      if (!std::isnan(t) && start <= t && t <= end) kept.push_back(s);
    }
  }
  if (ec) return std::unexpected(StoreError::io(ec));
  std::stable_sort(kept.begin(), kept.end(),
                   [](const TelemetrySample& a, const TelemetrySample& b) {
                     return a.sessionTime < b.sessionTime;
                   });
  return kept;
}

}  // namespace

void add_telemetry_commands(shell::CommandTable& table) {
  table.async("activity_init_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args&, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(init_session_telemetry(db->telemetry(), id));
                  },
                  true));
  table.async("activity_push_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto sample = args.required<TelemetrySample>("sample");
                    if (!sample) return reject(std::move(sample.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(push_sample(db->telemetry(), id, *sample));
                  },
                  false));
  table.async("activity_push_telemetry_batch",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    // Every sample is decoded before the buffer is touched.
                    auto samples = args.required<std::vector<TelemetrySample>>("samples");
                    if (!samples) return reject(std::move(samples.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(push_samples(db->telemetry(), id, *samples));
                  },
                  false));
  table.async("activity_flush_lap_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto lap = args.required<std::int32_t>("lap");
                    if (!lap) return reject(std::move(lap.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(flush_lap_file(db->telemetry(), *db, id, *lap));
                  },
                  true));
  table.async("activity_end_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args&, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(end_session_telemetry(db->telemetry(), *db, id));
                  },
                  true));
  table.async("activity_flush_active_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args&, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    auto flushed = flush_active_samples(db->telemetry(), id);
                    if (!flushed) return reject(flushed.error());
                    return Json(static_cast<std::uint64_t>(*flushed));
                  },
                  true));

  table.async("activity_get_live_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto max = args.required<std::uint64_t>("maxSamples");
                    if (!max) return reject(std::move(max.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return samples_answer(
                        live_samples(db->telemetry(), id, static_cast<std::size_t>(*max)));
                  },
                  false));
  table.async("activity_get_session_telemetry_files",
              on_session(
                  [](shell::Invoke& call, const shell::Args&, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return answer(db->list_telemetry_files(id));
                  },
                  false));
  table.async("activity_read_lap_telemetry",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto lap = args.required<std::int32_t>("lap");
                    if (!lap) return reject(std::move(lap.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    auto root = telemetry_folder(*db);
                    if (!root) return reject(root.error());
                    return samples_answer(read_lap_telemetry_at(*root, id, *lap));
                  },
                  true));
  table.async("activity_read_telemetry_time_range",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto start = args.required<double>("startTime");
                    if (!start) return reject(std::move(start.error()));
                    auto end = args.required<double>("endTime");
                    if (!end) return reject(std::move(end.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    return samples_answer(read_time_range(*db, id, *start, *end));
                  },
                  true));
  table.async("activity_read_telemetry_at_position",
              on_session(
                  [](shell::Invoke& call, const shell::Args& args, const std::string& id,
                     bool disk) -> InvokeResult {
                    auto lap = args.required<std::int32_t>("lap");
                    if (!lap) return reject(std::move(lap.error()));
                    auto start = args.required<float>("startPct");
                    if (!start) return reject(std::move(start.error()));
                    auto end = args.required<float>("endPct");
                    if (!end) return reject(std::move(end.error()));
                    auto db = store_and_check(call, id, disk);
                    if (!db) return std::move(db.error());
                    auto root = telemetry_folder(*db);
                    if (!root) return reject(root.error());
                    auto samples = read_lap_telemetry_at(*root, id, *lap);
                    if (!samples) return reject(samples.error());
                    std::vector<TelemetrySample> kept;
                    for (const TelemetrySample& s : *samples) {
                      // NaN fails both comparisons and is dropped.
                      if (*start <= s.trackPct && s.trackPct <= *end) kept.push_back(s);
                    }
                    return samples_answer(std::move(kept));
                  },
                  true));

  table.async("activity_cleanup_telemetry", [](shell::Invoke& call) -> InvokeResult {
    auto days = call.args().required<std::int32_t>("daysToKeep");
    if (!days) return reject(std::move(days.error()));
    auto db = store_for(call);
    if (!db) return reject(std::move(db.error()));
    // Refuses a negative window; never removes the folder of a session still being recorded.
    if (*days < 0) return reject(negative_days_error(*days));
    return answer(cleanup_old_telemetry(db->telemetry(), *db, *days));
  });
}

}  // namespace activity_store::plugin_detail
