// Drivers from the session information and one standing per car from the per-car arrays.
#include <fmt/format.h>

#include <algorithm>
#include <support/log.hpp>

#include "sim_bridge/adapters/iracing/iracing_translate.hpp"
#include "yaml_values.hpp"

namespace sim_bridge::iracing {
namespace {

template <class T>
std::optional<T> element(const std::optional<std::vector<T>>& list, std::int32_t c) {
  // The test for a negative index must come before the cast, and an array that could not be read
  // is treated like one that is too short. Callers therefore need only one fallback.
  if (!list || c < 0 || static_cast<std::size_t>(c) >= list->size()) return std::nullopt;
  return (*list)[static_cast<std::size_t>(c)];
}

// As a non-template, this overload is preferred over the template above for lists of bool, and it
// turns the packed element into a plain bool.
std::optional<bool> element(const std::optional<std::vector<bool>>& list, std::int32_t c) {
  if (!list || c < 0 || static_cast<std::size_t>(c) >= list->size()) return std::nullopt;
  return bool((*list)[static_cast<std::size_t>(c)]);
}

// Treats zero and negative times as no time at all, so they cannot become the fastest lap in
// add_gaps. NaN fails the comparison too and is dropped.
std::optional<double> positive_time(std::optional<float> v) {
  if (v && *v > 0.0f) return double{*v};
  return std::nullopt;
}

// Per-car arrays, each read once per build.
struct CarArrays {
  // Each array is indexed by car index, not by the order of the driver list. An optional stays
  // empty if the variable is missing from the snapshot.
  std::optional<std::vector<std::int32_t>> position, class_position, lap, laps_completed, surface,
      compound;
  std::optional<std::vector<float>> last_lap, best_lap, est_time, lap_pct;
  std::optional<std::vector<bool>> on_pit_road;

  explicit CarArrays(const IRacingSimState& s)
      : position(s.read_array_i32("CarIdxPosition")),
        class_position(s.read_array_i32("CarIdxClassPosition")),
        lap(s.read_array_i32("CarIdxLap")),
        laps_completed(s.read_array_i32("CarIdxLapCompleted")),
        surface(s.read_array_i32("CarIdxTrackSurface")),
        compound(s.read_array_i32("CarIdxTireCompound")),
        last_lap(s.read_array_f32("CarIdxLastLapTime")),
        best_lap(s.read_array_f32("CarIdxBestLapTime")),
        est_time(s.read_array_f32("CarIdxEstTime")),
        lap_pct(s.read_array_f32("CarIdxLapDistPct")),
        on_pit_road(s.read_array_bool("CarIdxOnPitRoad")) {}
};

// Absent text becomes an empty string, so the fallback chain for the car class only has to test
// for empty.
std::string trimmed_text(const YamlNode* node) {
  return std::string(trim_unicode(yaml_text(node).value_or("")));
}

// Here c selects the car in the arrays, while i is its place in the driver list and serves only as
// a substitute position.
DriverStanding standing_for(const CarArrays& a, std::int32_t c, std::size_t i) {
  DriverStanding d;
  d.driverId = std::to_string(c);
  d.carIdx = c;
  // If the position array has no element for this car, list order stands in, counted from 1: entry
  // 4 gets position 5.
  d.position = element(a.position, c).value_or(static_cast<std::int32_t>(i + 1));
  d.positionInClass = element(a.class_position, c).value_or(0);
  d.lap = element(a.lap, c).value_or(0);
  d.lapsCompleted = element(a.laps_completed, c).value_or(0);
  d.lastLapTime = positive_time(element(a.last_lap, c));
  d.bestLapTime = positive_time(element(a.best_lap, c));
  if (auto e = element(a.est_time, c)) d.estTime = double{*e};
  d.trackPct = element(a.lap_pct, c).value_or(0.0f);
  d.inPits = element(a.on_pit_road, c).value_or(false);
  // An absent value compares unequal to 3, so a car without surface data is not on track.
  d.onTrack = element(a.surface, c) == 3;
  if (auto t = element(a.compound, c); t && *t >= 0) d.tireCompound = *t;
  return d;
}

// Needs at least two standings, already sorted by position, because it reads s[0] and s[1]
// directly and takes neighbours in the list as neighbours in the race.
void add_gaps(std::vector<DriverStanding>& s) {
  double reference = 0.0;
  bool found = false;
  // The reference lap is the fastest best lap in the field. With bests of 92.1, 91.4 and none, it
  // is 91.4.
  for (const auto& d : s) {
    if (d.bestLapTime && (!found || *d.bestLapTime < reference)) {
      reference = *d.bestLapTime;
      found = true;
    }
  }
  // Without a single valid best lap, 90 seconds stands in, so laps can still be converted to time.
  if (!found) reference = 90.0;
  // Dereferences both estTime values, so every call must first check that they are set, as the
  // ones below do.
  auto gap = [&](const DriverStanding& ahead, const DriverStanding& behind) {
    // Subtracting as unsigned wraps where signed arithmetic could overflow, which would be
    // undefined. Ordinary counts give the plain difference: 12 and 10 yield 2, 10 and 12 yield -2.
    const auto laps = static_cast<double>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(ahead.lapsCompleted) -
                                  static_cast<std::uint32_t>(behind.lapsCompleted)));
    return laps * reference + (*behind.estTime - *ahead.estTime);
  };
  if (s[0].estTime) {
    // The leader against itself gives 0, which marks the gap as known and not merely missing.
    s[0].gapToLeader = gap(s[0], s[0]);
    if (s[1].estTime) s[0].gapBehind = gap(s[0], s[1]);
  }
  // Starts at the second car because the leader has nobody ahead. If an estimated time is missing
  // on either side, that gap stays unset.
  for (std::size_t k = 1; k < s.size(); ++k) {
    if (s[0].estTime && s[k].estTime) s[k].gapToLeader = gap(s[0], s[k]);
    if (s[k - 1].estTime && s[k].estTime) s[k].gapAhead = gap(s[k - 1], s[k]);
    if (k + 1 < s.size() && s[k].estTime && s[k + 1].estTime) {
      s[k].gapBehind = gap(s[k], s[k + 1]);
    }
  }
}

}  // namespace

// A colour may arrive as text or as a number, since an unquoted 0xff0000 is parsed as an integer
// by the YAML layer. Anything else, including a missing node, falls back to white.
std::string iracing_colour(const YamlNode* node) {
  if (node != nullptr) {
    if (auto t = node->text()) {
      std::string_view rest = *t;
      while (rest.starts_with("0x")) rest.remove_prefix(2);
      // What follows the prefix is passed on as it stands, without a check for hex digits: the
      // text "0xff0000" becomes "#ff0000".
      return "#" + std::string(rest);
    }
    if (auto i = node->integer()) {
      // Only the low 24 bits are kept, and they are padded to six digits, so 65280 gives "#00ff00"
      // and not "#ff00".
      return fmt::format("#{:06x}", static_cast<std::uint64_t>(*i) & 0xFFFFFFu);
    }
  }
  return "#FFFFFF";
}

// Each accepted driver adds one entry to drivers and one to standings. Only standings is sorted
// afterwards, so the two lists must be matched by carIdx and not by index.
Standings iracing_build_standings(const IRacingLiveState& state, std::uint64_t now_ms) {
  Standings out;
  if (!state.sim_state) return out;
  auto log = support::log::get(kAdapterLogTarget);
  const IRacingSimState& s = *state.sim_state;
  const YamlNode& root = s.yaml();
  const std::int32_t player = s.read_i32("PlayerCarIdx").value_or(-1);
  const YamlNode* drivers = yaml_path(&root, {"DriverInfo", "Drivers"});
  if (drivers != nullptr && drivers->is_sequence() && drivers->size() > 0) {
    log->debug("Total drivers in YAML: {}", drivers->size());
    const CarArrays arrays(s);
    for (std::size_t i = 0; i < drivers->size(); ++i) {
      const YamlNode& e = drivers->children()[i];
      auto key = [&](std::string_view k) { return e.get(k); };
      Driver d;
      // The list index stands in for a missing CarIdx. The choice matters, because this number
      // selects the car's elements in all per-car arrays.
      d.carIdx = yaml_i32(key("CarIdx")).value_or(static_cast<std::int32_t>(i));
      d.id = std::to_string(d.carIdx);
      d.name = yaml_text(key("UserName")).value_or("Unknown");
      if (auto team = yaml_text(key("TeamName")); team && !team->empty()) d.team = std::move(team);
      // The path is kept because it serves twice: as the car id when there is no CarID, and as the
      // car name when there is no screen name.
      const auto path = yaml_text(key("CarPath"));
      if (auto car_id = yaml_i64(key("CarID"))) {
        d.car.id = std::to_string(*car_id);
      } else {
        d.car.id = path;
      }
      d.car.name = yaml_text(key("CarScreenName")).value_or(path.value_or("Unknown Car"));
      // The class falls back from its own short name to the car's short screen name and then to
      // the full car name, where blank text counts as missing.
      std::string car_class = trimmed_text(key("CarClassShortName"));
      if (car_class.empty()) car_class = trimmed_text(key("CarScreenNameShort"));
      if (car_class.empty()) car_class = d.car.name;
      d.car.carClass = car_class;
      d.car.classColor = iracing_colour(key("CarClassColor"));
      d.car.number = yaml_text(key("CarNumber")).value_or("");
      LicenseInfo license;
      license.level = yaml_text(key("LicString")).value_or("");
      license.color = iracing_colour(key("LicColor"));
      if (auto sub = yaml_i64(key("LicSubLevel"))) {
        license.safetyRating = static_cast<float>(*sub) / 100.0f;
      }
      license.skillRating = yaml_i32(key("IRating")).value_or(0);
      d.license = std::move(license);
      d.isPlayer = d.carIdx == player;
      d.isSpectator = yaml_i64(key("IsSpectator")).value_or(0) != 0;
      d.isAi = yaml_i64(key("CarIsAI")).value_or(0) != 0;
      if (auto club = yaml_text(key("ClubName")); club && !trim_unicode(*club).empty()) {
        d.clubName = std::move(club);
      }
      const auto pace_flag = yaml_i64(key("CarIsPaceCar"));
      bool pace = pace_flag && *pace_flag != 0;
      // The name is consulted whenever the flag is absent or zero, so a zero flag does not
      // overrule a car name containing "pace" or "safety".
      if (!pace) {
        const std::string lower = lower_unicode(d.car.name);
        pace = lower.find("pace") != std::string::npos || lower.find("safety") != std::string::npos;
      }
      // Only the first five entries are logged in detail, which keeps the log short with a full
      // field.
      if (i < 5) {
        log->debug(
            "Driver[{}] CarIdx={} Name='{}' CarName='{}' IsPaceCar={} ClassShortName='{}' "
            "ClassID={} ClassColor='{}' FinalClass='{}'",
            i, d.carIdx, d.name, d.car.name, pace, yaml_text(key("CarClassShortName")).value_or(""),
            yaml_i32(key("CarClassID")).value_or(0), *d.car.classColor, *d.car.carClass);
      }
      if (pace) {
        log->debug("Skipping pace car: CarIdx={} Name='{}' CarName='{}'", d.carIdx, d.name,
                   d.car.name);
        continue;
      }
      // This must run before the driver is moved into its list in the next line, because it still
      // reads d.carIdx.
      out.standings.push_back(standing_for(arrays, d.carIdx, i));
      out.drivers.push_back(std::move(d));
    }
  }
  // add_gaps reads the first two elements, so a field of one or none skips both the sort and the
  // gaps.
  if (out.standings.size() >= 2) {
    // A stable sort keeps cars with equal positions in driver list order, so the result does not
    // shuffle between builds.
    std::stable_sort(
        out.standings.begin(), out.standings.end(),
        [](const DriverStanding& a, const DriverStanding& b) { return a.position < b.position; });
    add_gaps(out.standings);
  }
  out.playerIdx = yaml_i32(yaml_path(&root, {"DriverInfo", "DriverCarIdx"})).value_or(0);
  if (!out.standings.empty()) out.leaderIdx = out.standings.front().carIdx;
  out.updatedAt = now_ms;
  return out;
}

}  // namespace sim_bridge::iracing
