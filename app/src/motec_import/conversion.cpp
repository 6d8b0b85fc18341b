/*
 * Converts a decoded MoTeC log, with its optional .ldx summary, into a session, its laps and their
 * packed telemetry samples. Channels are indexed by name and read through Resampled at the rate of
 * the first channel, which sets the time base and length of the whole import. split_laps makes
 * half-open index ranges from beacons or from wraps of the track position, and
 * convert_motec_channels walks them in order, filling the samples and then the lap row of each
 * range. The index and the resampled views point into the LdFile, which must outlive them.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <support/json.hpp>
#include <support/log.hpp>
#include <support/time.hpp>
#include <unordered_map>

#include "pacefold/motec_import/motec_import.hpp"

namespace pacefold::motec {

namespace {

auto conversion_log() { return support::log::get("pacefold_lib::motec_import"); }

std::string conversion_lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using ChannelIndex = std::unordered_map<std::string, const LdChannel*>;

// Every channel the samples, the lap split and the lap rows read; the import decodes no other.
constexpr std::string_view kMappedChannels[] = {"throttle pos",
                                                "brake pos",
                                                "clutch pos",
                                                "steering angle",
                                                "gear",
                                                "ground speed",
                                                "engine rpm",
                                                "fuel level",
                                                "car coord x",
                                                "car coord y",
                                                "cg accel lateral",
                                                "cg accel longitudinal",
                                                "tire temp core fl",
                                                "tire temp core fr",
                                                "tire temp core rl",
                                                "tire temp core rr",
                                                "car pos norm",
                                                "in pit",
                                                "abs active",
                                                "tc active",
                                                "drs active",
                                                "engine limiter",
                                                "lap invalidated"};

// Trims as well as lowers, so " Ground Speed " is filed as "ground speed"; a blank name gives an
// empty key. kMappedChannels must hold names in this form to match.
std::string index_key(std::string_view name) {
  std::string key = conversion_lower(name);
  const auto a = key.find_first_not_of(" \t\r\n");
  const auto b = key.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : key.substr(a, b - a + 1);
}

// A channel seen at the reference channel's rate: sample j of the import (time j / reference
// rate) takes the value the channel last logged at or before that time, so a channel logged at
// another rate keeps its values at their own times. A channel without a rate of its own is taken
// value for value.
class Resampled {
 public:
  // Stands for a missing channel: it tests false, reads 0 everywhere and covers nothing.
  Resampled() = default;
  // Keeps a pointer to the channel's values, not a copy. The reference rate must not be 0, as it
  // is the divisor; convert_motec_channels refuses such a log before making any of these.
  Resampled(const LdChannel* ch, std::uint16_t reference_rate)
      : values_(ch ? &ch->values : nullptr),
        num_(ch && ch->rate != 0 ? ch->rate : reference_rate),
        den_(reference_rate) {}

  explicit operator bool() const { return values_ != nullptr; }
  // Most channels run at the reference rate: no division for them.
  std::uint64_t index(std::uint64_t j) const { return num_ == den_ ? j : j * num_ / den_; }
  // 0 for a missing channel and past the channel's last value.
  double operator[](std::uint64_t j) const {
    if (!values_) return 0.0;
    // With a reference of 50 Hz, sample 7 reads value 7 * 10 / 50 = 1 of a 10 Hz channel and value
    // 14 of a 100 Hz one.
    const std::uint64_t k = index(j);
    return k < values_->size() ? (*values_)[static_cast<std::size_t>(k)] : 0.0;
  }
  // How many samples of the import the channel's values cover.
  std::uint64_t covered() const {
    if (!values_) return 0;
    // Rounded up, so a last value that covers only part of its span still counts. Three values at
    // 20 Hz against 50 Hz give (150 + 19) / 20 = 8: sample 7 reads value 2, and sample 8 would
    // read past the end.
    return (static_cast<std::uint64_t>(values_->size()) * den_ + num_ - 1) / num_;
  }

 private:
  const std::vector<double>* values_ = nullptr;
  std::uint64_t num_ = 1;
  std::uint64_t den_ = 1;
};

// Only lowers the name, so callers must pass it without outer blanks. A name read here must also
// be in kMappedChannels, or the import will not have decoded that channel.
Resampled channel_values(const ChannelIndex& index, std::string_view name, std::uint16_t rate) {
  auto it = index.find(conversion_lower(name));
  return it == index.end() ? Resampled() : Resampled(it->second, rate);
}

double at_or_zero(const Resampled& v, std::uint64_t j) { return v[j]; }

template <class T>
T clamp_to(double v) {
  // NaN passes through std::clamp unchanged, and casting it or an out-of-range double to an
  // integer is undefined, so both are dealt with before the cast. The cast drops the fraction, so
  // 254.9 gives 254; callers that want the nearest value round first.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, static_cast<double>(std::numeric_limits<T>::min()),
                 static_cast<double>(std::numeric_limits<T>::max()));
  return static_cast<T>(v);
}

// Turns seconds into a sample index, rounding down: 12.5 s at 50 Hz is 625. NaN and negative times
// give 0.
std::uint64_t index_of_time(double t, double rate) {
  const double v = t * rate;
  if (std::isnan(v) || v <= 0) return 0;
  // As a double this constant is 2 to the 64th, the first value that no longer fits, so it has to
  // be caught before the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::string format_ld_time(const LdDateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string completed_at(const LdDateTime& t, std::uint64_t end, std::uint16_t rate) {
  using namespace std::chrono;
  // Counting from a calendar day lets the time carry over midnight, a month or a year. A log
  // started at 23:59:30 with a lap ending at sample 2250 of 50 Hz adds 45000 ms and gives 00:00:15
  // on the next day.
  const auto day = sys_days(year_month_day(year(t.year), month(static_cast<unsigned>(t.month)),
                                           std::chrono::day(static_cast<unsigned>(t.day))));
  const auto ms = static_cast<std::int64_t>(static_cast<double>(end) * 1000.0 / rate);
  const auto at = day + hours(t.hour) + minutes(t.minute) + seconds(t.second) + milliseconds(ms);
  // Part seconds are dropped, as format_ld_time writes whole seconds.
  const auto secs = floor<seconds>(at);
  const auto d = floor<days>(secs);
  const year_month_day ymd(d);
  const hh_mm_ss hms(secs - d);
  LdDateTime out{static_cast<int>(ymd.year()),
                 static_cast<int>(unsigned(ymd.month())),
                 static_cast<int>(unsigned(ymd.day())),
                 static_cast<int>(hms.hours().count()),
                 static_cast<int>(hms.minutes().count()),
                 static_cast<int>(hms.seconds().count())};
  return format_ld_time(out);
}

std::optional<std::string> tire_compound(const std::string& comment) {
  if (conversion_lower(comment).find("tires:") != std::string::npos) {
    // The match above includes a colon, so rfind finds one. The text after the last colon is taken
    // and trimmed: "Tires: Soft" gives "Soft".
    const auto colon = comment.rfind(':');
    std::string_view rest = std::string_view(comment).substr(colon + 1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back())))
      rest.remove_suffix(1);
    return std::string(rest);
  }
  // Without that marker the whole comment is the compound, and an empty comment means none.
  if (comment.empty()) return std::nullopt;
  return comment;
}

using Range = std::pair<std::uint64_t, std::uint64_t>;

// Ranges are [start, end) in reference samples. Two or more beacons win over the track position;
// with neither beacons nor a position channel, the whole log is one lap.
std::vector<Range> split_laps(const ChannelIndex& index, const LdxSummary* ldx, std::uint64_t n,
                              std::uint16_t rate) {
  std::vector<Range> ranges;
  if (ldx && ldx->beacons.size() >= 2) {
    // Each neighbouring pair of beacons makes a lap, so three beacons give two. At 50 Hz, beacons
    // at 10, 100 and 190 s give 500 to 5000 and 5000 to 9500. Samples before the first beacon and
    // after the last belong to no lap.
    for (std::size_t i = 0; i + 1 < ldx->beacons.size(); ++i)
      ranges.emplace_back(std::min(n, index_of_time(ldx->beacons[i], rate)),
                          std::min(n, index_of_time(ldx->beacons[i + 1], rate)));
    conversion_log()->debug("Using {} beacons from .ldx for lap detection", ldx->beacons.size());
    return ranges;
  }
  const auto p = channel_values(index, "Car Pos Norm", rate);
  if (!p) return {{0, n}};
  // Past its last value the position reads 0, which after a value above 0.95 would look like a
  // crossing, so the search stops where the channel ends.
  const std::uint64_t c = std::min(n, p.covered());
  std::uint64_t last = 0;
  for (std::uint64_t i = 1; i < c; ++i) {
    // The position must fall from near 1 to near 0 within one sample, as from 0.97 to 0.02. Sample
    // i then opens the new lap. A jump back in the middle of the track is not a crossing.
    if (p[i] < 0.05 && p[i - 1] > 0.95) {
      ranges.emplace_back(last, i);
      last = i;
    }
  }
  if (!ranges.empty()) {
    std::uint64_t sum = 0;
    for (auto [a, b] : ranges) sum += b - a;
    // The rest after the last crossing is kept only when longer than a fifth of the mean lap: laps
    // of 5000 and 4000 samples have a mean of 4500, so it needs more than 900.
    const std::uint64_t fifth = sum / ranges.size() / 5;
    if (c - last > fifth) ranges.emplace_back(last, c);
  } else if (c > static_cast<std::uint64_t>(rate) * 10) {
    // With no crossing at all, the log is one lap if it is longer than ten seconds, more than 500
    // samples at 50 Hz. A shorter one yields no laps.
    ranges.emplace_back(0, c);
  }
  conversion_log()->debug("Detected {} laps from track_pct crossings", ranges.size());
  return ranges;
}

}  // namespace

bool motec_channel_is_mapped(std::string_view name) {
  const std::string key = index_key(name);
  return std::find(std::begin(kMappedChannels), std::end(kMappedChannels), key) !=
         std::end(kMappedChannels);
}

std::expected<MotecConversion, std::string> convert_motec_channels(const LdFile& ld,
                                                                   const LdxSummary* ldx,
                                                                   std::string_view session_id) {
  // A zero reference rate would make every time of the import infinite: refused like no data.
  if (ld.channels.empty() || ld.channels.front().values.empty() || ld.channels.front().rate == 0)
    return std::unexpected(std::string("No telemetry data in .ld file"));
  ChannelIndex index;
  for (const auto& ch : ld.channels) {
    // When two channels share a key, the later one replaces the earlier.
    index[index_key(ch.name)] = &ch;
  }
  const std::uint16_t rate = ld.channels.front().rate;
  const std::uint64_t n = ld.channels.front().values.size();
  const auto ranges = split_laps(index, ldx, n, rate);

  MotecConversion out;
  out.sampleRate = rate;
  auto& s = out.session;
  s.id = std::string(session_id);
  s.sim = activity_store::Simulator::AssettoCorsa;
  s.source = activity_store::ActivitySource::Import;
  s.trackName = ld.venue;
  s.trackInternalId = ld.venue;
  s.sessionType = ld.session.empty() ? "practice" : conversion_lower(ld.session);
  s.carName = ld.vehicle;
  s.carInternalId = ld.vehicle;
  s.startedAt = ld.logStart ? format_ld_time(*ld.logStart)
                            : support::time::format_rfc3339(std::chrono::system_clock::now());
  const auto compound = tire_compound(ld.comment);
  {
    std::string meta;
    support::json::Writer w(meta);
    w.begin_object();
    // Counts all channels of the log, not just the mapped ones.
    w.key("channel_count").value(static_cast<std::uint64_t>(ld.channels.size()));
    w.key("driver").value(ld.driver);
    w.key("event").value(ld.eventName);
    w.key("import_source").value("motec");
    w.key("sample_rate").value(static_cast<std::uint64_t>(rate));
    w.key("tire_compound");
    if (compound)
      w.value(*compound);
    else
      w.null_value();
    w.end_object();
    s.metadata = std::move(meta);
  }

  const auto throttle = channel_values(index, "Throttle Pos", rate);
  const auto brake = channel_values(index, "Brake Pos", rate);
  const auto clutch = channel_values(index, "Clutch Pos", rate);
  const auto steering = channel_values(index, "Steering Angle", rate);
  const auto gear = channel_values(index, "Gear", rate);
  const auto speed = channel_values(index, "Ground Speed", rate);
  const auto rpm = channel_values(index, "Engine RPM", rate);
  const auto fuel = channel_values(index, "Fuel Level", rate);
  const auto x = channel_values(index, "Car Coord X", rate);
  const auto y = channel_values(index, "Car Coord Y", rate);
  const auto lat = channel_values(index, "CG Accel Lateral", rate);
  const auto lon = channel_values(index, "CG Accel Longitudinal", rate);
  const Resampled tyres[4] = {channel_values(index, "Tire Temp Core FL", rate),
                              channel_values(index, "Tire Temp Core FR", rate),
                              channel_values(index, "Tire Temp Core RL", rate),
                              channel_values(index, "Tire Temp Core RR", rate)};
  const auto pos = channel_values(index, "Car Pos Norm", rate);
  const auto pit = channel_values(index, "In Pit", rate);
  const auto abs = channel_values(index, "ABS Active", rate);
  const auto tc = channel_values(index, "TC Active", rate);
  const auto drs = channel_values(index, "DRS Active", rate);
  const auto limiter = channel_values(index, "Engine Limiter", rate);
  const auto invalid = channel_values(index, "Lap Invalidated", rate);

  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // A repeated or backward beacon can make end equal to or less than start. Such a range gets no
    // samples and is dropped below, but its number stays used, so lap numbers can have gaps.
    const auto [start, end] = ranges[i];
    const auto lap_number = static_cast<std::int32_t>(i + 1);
    std::vector<activity_store::TelemetrySample> samples;
    const std::uint64_t stop = std::min(end, n);
    // Beacons that go back in time make laps overlap. Together the laps never hold more samples
    // than the log has: a companion of repeated beacons would otherwise copy the whole log once
    // for each pair, far beyond what the two files could hold.
    if (start < stop && out.totalSamples + (stop - start) > n) {
      // With 1000 samples in the log and 600 already taken, a range of 500 is skipped whole, not
      // shortened; a later, smaller range may still fit.
      conversion_log()->warn(
          "Lap {} overlaps the laps before it beyond the log's {} samples; skipped", lap_number, n);
      continue;
    }
    if (start < stop) samples.reserve(static_cast<std::size_t>(stop - start));
    for (std::uint64_t j = start; j < stop; ++j) {
      activity_store::TelemetrySample t;
      // Counted from the start of the log, not of the lap.
      t.sessionTime = static_cast<float>(j) / static_cast<float>(rate);
      t.trackPct = static_cast<float>(at_or_zero(pos, j));
      t.lap = static_cast<std::uint16_t>(lap_number);
      // Percent becomes 0 to 255 with the fraction dropped: 50 gives 127.5 and is stored as 127.
      t.throttle = clamp_to<std::uint8_t>(at_or_zero(throttle, j) / 100 * 255);
      t.brake = clamp_to<std::uint8_t>(at_or_zero(brake, j) / 100 * 255);
      t.clutch = clamp_to<std::uint8_t>(at_or_zero(clutch, j) / 100 * 255);
      // 450 maps to 127, so 90 gives 25.4 and is stored as 25; larger angles stop at the ends of
      // int8_t.
      t.steering = clamp_to<std::int8_t>(at_or_zero(steering, j) / 450 * 127);
      // Stored one lower than logged: 0 becomes -1 and 1 becomes 0. The subtraction is done in 64
      // bits, so the smallest int32_t cannot overflow.
      const std::int64_t g =
          static_cast<std::int64_t>(clamp_to<std::int32_t>(at_or_zero(gear, j))) - 1;
      t.gear = static_cast<std::int8_t>(std::clamp<std::int64_t>(g, -1, 127));
      t.speedKmh = clamp_to<std::uint16_t>(std::round(at_or_zero(speed, j)));
      t.rpm = clamp_to<std::uint16_t>(std::round(at_or_zero(rpm, j)));
      // Stored in tenths and rounded: 43.27 becomes 433.
      t.fuelDl = clamp_to<std::uint16_t>(std::round(at_or_zero(fuel, j) * 10));
      t.worldX = static_cast<float>(-at_or_zero(x, j));
      t.worldY = static_cast<float>(at_or_zero(y, j));
      t.latG = clamp_to<std::int8_t>(at_or_zero(lat, j) * 10);
      t.lonG = clamp_to<std::int8_t>(at_or_zero(lon, j) * 10);
      double tyre_sum = 0;
      for (const auto& tyre : tyres) tyre_sum += tyre[j];
      // The mean of the four tyres is stored less 50, so 80 on each gives 30. A mean below 50 is
      // held at 0.
      t.tireTempAvg = clamp_to<std::uint8_t>(tyre_sum * 0.25 - 50);
      std::uint8_t f = 0;
      if (t.trackPct > 0) f |= 0x01;
      if (at_or_zero(pit, j) > 0.5) f |= 0x02;
      if (at_or_zero(abs, j) > 0.5) f |= 0x08;
      if (at_or_zero(tc, j) > 0.5) f |= 0x10;
      if (at_or_zero(drs, j) > 0.5) f |= 0x20;
      if (at_or_zero(limiter, j) > 0.5) f |= 0x40;
      if (at_or_zero(invalid, j) > 0.5) f |= 0x80;
      t.flags = f;
      samples.push_back(t);
    }
    if (samples.empty()) continue;

    activity_store::LapTime lap;
    lap.id = "lt_" + std::string(session_id) + "_" + std::to_string(lap_number);
    lap.sessionId = std::string(session_id);
    lap.lapNumber = lap_number;
    // The length comes from sample counts, so it is exact only to one sample: 4500 samples at 50
    // Hz give 90 s.
    lap.lapTime = static_cast<double>(end - start) / rate;
    lap.isValid = true;
    // One covered sample that is not below 0.5 makes the lap invalid, and the negated test lets
    // NaN count as such too. Without the channel the lap stays valid.
    if (invalid)
      for (std::uint64_t j = start; j < end && j < invalid.covered(); ++j)
        if (!(invalid[j] < 0.5)) {
          lap.isValid = false;
          break;
        }
    // Set only from a positive value really logged at the lap's first sample, so a missing channel
    // does not pass for an empty tank.
    if (fuel && start < fuel.covered() && fuel[start] > 0) lap.fuelAtStart = fuel[start];
    lap.tireCompound = compound;
    // Only the first range can be an out lap: when it starts below a speed of 10, or when no speed
    // was logged there.
    lap.isOutLap = i == 0 && (!speed || start >= speed.covered() || speed[start] < 10);
    if (ld.logStart) lap.completedAt = completed_at(*ld.logStart, end, rate);
    // Added before the samples are moved away; the overlap test of later laps relies on this
    // total.
    out.totalSamples += samples.size();
    out.laps.push_back(std::move(lap));
    out.lapSamples.emplace(lap_number, std::move(samples));
  }
  conversion_log()->info("MoTeC import: {} laps, {} total samples converted at {}Hz",
                         out.laps.size(), out.totalSamples, rate);
  return out;
}

}  // namespace pacefold::motec
