/*
 * Turns what the recorder gathered about a lap into a LapTime row with JSON metadata. Each row
 * builder starts from base_row; completed and deferred laps then share fill_timed and
 * timed_metadata, which call the same lap_* rules so that columns and JSON agree. Forced and
 * incomplete laps get an untimed, invalid row instead. Sectors are worked out beforehand, by
 * assemble_ac_sectors or sectors_from_extras, and handed in.
 */
#include "pacefold/recorder/lap_record.hpp"

#include <cmath>

#include "pacefold/recorder/conversions.hpp"

namespace pacefold {

namespace as = activity_store;
using support::json::Value;

// JSON has no NaN or infinity, so such a value becomes null.
Value finite_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(); }

namespace {
Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// Can hold only for the first lap of a recording. Joining lap 4 at 30% of the track gives
// first_lap 4 and started_mid_lap true; lap 5 no longer matches first_lap.
bool joined_part_way(const LapSnapshot& lap, std::int32_t lap_number) {
  return lap.first_lap && *lap.first_lap == lap_number && lap.started_mid_lap;
}

// The id depends only on session and lap number, as in "abc_7", so a deferred row carries the same
// id as the forced row stored earlier for that lap and can replace it.
as::LapTime base_row(std::int32_t lap_number, const LapRowContext& ctx) {
  as::LapTime row;
  row.id = ctx.session_id + "_" + std::to_string(lap_number);
  row.sessionId = ctx.session_id;
  row.lapNumber = lap_number;
  // A position below 1 means none is known, and both columns stay unset.
  if (ctx.player_position >= 1) {
    row.position = ctx.player_position;
    row.classPosition = ctx.player_position;
  }
  row.completedAt = ctx.completed_at;
  return row;
}

// Sectors the list lacks stay unset. The columns hold three; further sectors reach only the
// metadata.
void apply_sectors(as::LapTime& row, const LapSectors& sectors) {
  auto at = [&](std::size_t i) -> std::optional<double> {
    return i < sectors.list.size() ? sectors.list[i] : std::nullopt;
  };
  row.sector1 = at(0);
  row.sector2 = at(1);
  row.sector3 = at(2);
}

// Missing sectors are skipped, not written as null, so {30.1, none, 28.4} becomes [30.1, 28.4] and
// an entry's place need not be its sector number.
Value sector_times_value(const LapSectors& sectors) {
  Value times = Value::array();
  for (const auto& t : sectors.list) {
    if (t) times.push(finite_or_null(*t));
  }
  return times.size() == 0 ? Value() : times;
}

// The members shared by completed and deferred laps.
Value timed_metadata(std::int32_t lap_number, std::optional<double> lap_time,
                     const LapSnapshot& lap, const LapEnd& end, const LapSectors& sectors,
                     const LapRowContext& ctx) {
  const std::int32_t delta = lap_incident_delta(lap, end);
  Value m = Value::object();
  m.set("cuttingPenalty", Value(lap.cutting));
  m.set("driverName", Value(ctx.driver_name));
  const auto fuel = lap_fuel_used(lap, end);
  m.set("fuelUsed", fuel ? finite_or_null(*fuel) : Value());
  m.set("incidentDelta", Value(std::int64_t{delta}));
  m.set("offTrack", Value(lap.off_track));
  Value events = Value::array();
  for (float pct : lap.off_track_events) events.push(finite_or_null(double(pct)));
  m.set("offTrackEvents", std::move(events));
  m.set("outLap", Value(lap_is_out_lap(lap, lap_number, lap_time)));
  m.set("sectorCount", sectors.count ? Value(*sectors.count) : Value());
  m.set("sectorTimes", sector_times_value(sectors));
  const DetectedSetup* setup = ctx.setup;
  m.set("setupData", setup && setup->data ? *setup->data : Value());
  m.set("setupFileContent", setup ? optional_text(setup->fileContent) : Value());
  m.set("setupName", setup ? Value(setup->name) : Value());
  m.set("startTrackPct", finite_or_null(double(lap.start_track_pct)));
  m.set("startedMidLap", Value(lap.started_mid_lap));
  m.set("missedFrames", Value(lap.frames_missed));
  // A lap the recording joined after its line holds only part of its telemetry: its time stays,
  // but it is the partial lap an unfinished one is.
  if (joined_part_way(lap, lap_number)) m.set("incomplete", Value(true));
  return m;
}

// Needs a row from base_row, because the validity and out-lap checks read row.lapNumber.
void fill_timed(as::LapTime& row, std::optional<double> lap_time, const LapSnapshot& lap,
                const LapEnd& end, const LapSectors& sectors, const LapRowContext& ctx) {
  const std::int32_t delta = lap_incident_delta(lap, end);
  row.lapTime = lap_time;
  apply_sectors(row, sectors);
  // A lap joined part way keeps its time but never counts as valid, matching the incomplete flag
  // in its metadata.
  row.isValid = lap_is_valid(lap, delta, lap_time) && !joined_part_way(lap, row.lapNumber);
  // The snapshot holds tenths of a litre: 453 becomes 45.3.
  if (lap.fuel_at_start_dl) row.fuelAtStart = *lap.fuel_at_start_dl / 10.0;
  row.tireCompound = ctx.tire_compound;
  row.pitted = lap.pitted;
  row.isOutLap = lap_is_out_lap(lap, row.lapNumber, lap_time);
  row.incidentCount = delta;
}
}  // namespace

// Prefers the start level in litres, falls back to the rounded decilitres, and gives no value when
// neither is known. Refuelling can leave more than at the start: 20 l rising to 45 l yields 0, not
// -25.
std::optional<double> lap_fuel_used(const LapSnapshot& lap, const LapEnd& end) {
  double start = 0;
  if (lap.fuel_at_start_liters) {
    start = *lap.fuel_at_start_liters;
  } else if (lap.fuel_at_start_dl) {
    start = *lap.fuel_at_start_dl / 10.0;
  } else {
    return std::nullopt;
  }
  const double used = start - double(end.fuel_liters);
  return used < 0 ? 0.0 : used;
}

// Subtracts in 64 bits so that extreme counters cannot overflow. A counter that fell, say from 5
// to 0, gives 0.
std::int32_t lap_incident_delta(const LapSnapshot& lap, const LapEnd& end) {
  const std::int64_t d = std::int64_t{end.incidents} - lap.incidents_at_start;
  return d > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(d, INT32_MAX)) : 0;
}

bool lap_is_valid(const LapSnapshot& lap, std::int32_t delta, std::optional<double> lap_time) {
  if (lap.lap_invalid || lap.cutting || lap.off_track || delta > 0) return false;
  return lap_time.has_value();
}

// A lap with a time is never an out lap, even if it was pitted.
bool lap_is_out_lap(const LapSnapshot& lap, std::int32_t lap_number,
                    std::optional<double> lap_time) {
  if (lap_time) return false;
  return lap.pitted || (lap.first_lap && *lap.first_lap == lap_number && lap.started_mid_lap);
}

// Closes the finished lap's table and starts the next one, so it must run once per lap. The extras
// are applied first to pick up the last crossing, and again after the clear to seed the new lap.
LapSectors assemble_ac_sectors(AcSectorTimes& table, const sim_bridge::ACExtras* extras,
                               std::optional<double> lap_time) {
  if (extras) {
    table.update_from_extras(extras->currentSector, extras->lastSectorTime, extras->splitTime,
                             extras->sectorCount);
  }
  const std::uint32_t n = table.sector_count.value_or(0);
  // The last sector may never be reported, so it is derived from the lap time. With three sectors,
  // 30.0 and 35.0 known, a split total of 65.0 and a lap of 95.5, sector 3 becomes 30.5. All
  // earlier sectors must be present, and the 0.001 s margin keeps out a zero or negative result.
  if (n != 0 && lap_time && std::isfinite(*lap_time) && *lap_time > 0 && table.split_total) {
    bool earlier_present = table.times.size() >= n;
    for (std::uint32_t i = 0; earlier_present && i + 1 < n; ++i) {
      earlier_present = table.times[i].has_value();
    }
    const bool last_missing = table.times.size() < n || !table.times[n - 1];
    const double s = *table.split_total;
    if (earlier_present && last_missing && *lap_time > s + 0.001) {
      table.record_sector(n, *lap_time - s, *lap_time);
    }
  }
  const bool known = table.sector_count.has_value() || !table.times.empty();
  // Without a reported sector count, the number of table slots stands in for it.
  const std::uint64_t c = table.sector_count ? *table.sector_count : table.times.size();
  LapSectors out;
  Value breakdown = Value::array();
  std::vector<std::optional<double>> produced;
  double cumulative = 0;
  for (std::size_t i = 0; i < table.times.size(); ++i) {
    if (!table.times[i]) continue;
    cumulative += *table.times[i];
    Value item = Value::object();
    item.set("cumulativeTime", finite_or_null(cumulative));
    item.set("index", Value(std::int64_t(i + 1)));
    item.set("time", finite_or_null(*table.times[i]));
    breakdown.push(std::move(item));
    produced.push_back(table.times[i]);
  }
  // Sectors are all or nothing: with a count of 3 and only two times, list and breakdown stay
  // empty and just the count is returned.
  if (known && c != 0 && produced.size() == c) {
    out.breakdown = std::move(breakdown);
    out.list = std::move(produced);
  }
  if (known) out.count = static_cast<std::int64_t>(c);
  // Must follow the copying above and precede the second update, or times would be lost or carried
  // into the next lap.
  table.clear();
  if (extras) {
    table.update_from_extras(extras->currentSector, extras->lastSectorTime, extras->splitTime,
                             extras->sectorCount);
  }
  return out;
}

// Only an RF2Extras payload yields sectors here. Its list has three slots even when all are empty,
// but the count is set only if at least one time is present.
LapSectors sectors_from_extras(const sim_bridge::SimExtras* extras) {
  LapSectors out;
  if (!extras) return out;
  if (auto* rf = std::get_if<sim_bridge::RF2Extras>(&extras->payload)) {
    out.list = {rf->sector1Time, rf->sector2Time, rf->sector3Time};
    if (rf->sector1Time || rf->sector2Time || rf->sector3Time) {
      out.count = 3;
    }
  }
  return out;
}

as::LapTime completed_lap_row(std::int32_t lap_number, std::optional<double> lap_time,
                              const LapSnapshot& lap, const LapEnd& end, const LapSectors& sectors,
                              bool /*ac_breakdown_fields*/, const LapRowContext& ctx) {
  as::LapTime row = base_row(lap_number, ctx);
  fill_timed(row, lap_time, lap, end, sectors, ctx);
  Value m = timed_metadata(lap_number, lap_time, lap, end, sectors, ctx);
  m.set("sectorBreakdown", sectors.breakdown ? *sectors.breakdown : Value());
  // The source is named only when a full breakdown exists; otherwise both members are null.
  m.set("sectorSource", sectors.breakdown ? Value("ac-reconstructed") : Value());
  row.metadata = json_text(m);
  return row;
}

as::LapTime deferred_lap_row(std::int32_t lap_number, std::optional<double> lap_time,
                             const LapSnapshot& lap, const LapEnd& end, const LapSectors& sectors,
                             std::uint64_t deferred_frames, const LapRowContext& ctx) {
  as::LapTime row = base_row(lap_number, ctx);
  fill_timed(row, lap_time, lap, end, sectors, ctx);
  Value m = timed_metadata(lap_number, lap_time, lap, end, sectors, ctx);
  m.set("deferredFrames", Value(deferred_frames));
  row.metadata = json_text(m);
  return row;
}

// Stands for a lap whose own time is not known, so time and sectors stay unset. The deferred path
// also stores it at the line as a placeholder.
as::LapTime forced_lap_row(std::int32_t lap_number, const LapSnapshot& lap, const LapEnd& end,
                           const LapRowContext& ctx) {
  as::LapTime row = base_row(lap_number, ctx);
  row.isValid = false;
  if (lap.fuel_at_start_dl) row.fuelAtStart = *lap.fuel_at_start_dl / 10.0;
  row.tireCompound = ctx.tire_compound;
  row.pitted = lap.pitted;
  row.isOutLap = lap.pitted;
  row.incidentCount = lap_incident_delta(lap, end);
  Value m = Value::object();
  m.set("driverName", Value(ctx.driver_name));
  // The lap tracker later searches the stored text for exactly "forcedAtSessionEnd":true and reads
  // fuelUsed back, so renaming either member or adding a space after the colon would break picking
  // up a waiting lap.
  m.set("forcedAtSessionEnd", Value(true));
  m.set("missedFrames", Value(lap.frames_missed));
  const auto fuel = lap_fuel_used(lap, end);
  m.set("fuelUsed", fuel ? finite_or_null(*fuel) : Value());
  row.metadata = json_text(m);
  return row;
}

// Takes no LapEnd, so fuel used cannot be worked out and incidents are written as 0.
as::LapTime incomplete_lap_row(std::int32_t lap_number, const LapSnapshot& lap,
                               const LapRowContext& ctx) {
  as::LapTime row = base_row(lap_number, ctx);
  row.isValid = false;
  if (lap.fuel_at_start_dl) row.fuelAtStart = *lap.fuel_at_start_dl / 10.0;
  row.tireCompound = ctx.tire_compound;
  row.pitted = lap.pitted;
  row.isOutLap = false;
  row.incidentCount = 0;
  row.metadata = std::string(as::kIncompleteLapMetadata);
  return row;
}

// Adds the flag and keeps the members already there. Metadata that is absent, unparsable or not an
// object is replaced by one holding just the flag. The lap time and isValid are left as they were.
void mark_incomplete(as::LapTime& row) {
  Value m = Value::object();
  if (row.metadata) {
    if (auto parsed = support::json::parse(*row.metadata); parsed && parsed->is_object()) {
      m = support::json::normalized(*parsed);
    }
  }
  m.set("incomplete", Value(true));
  row.metadata = json_text(support::json::normalized(m));
}

}  // namespace pacefold
