/*
 * Packs live simulator data into the compact records of the activity store: a telemetry sample, a
 * driver roster and a standings snapshot. The functions are pure conversions that keep no state.
 * Values are limited to a range first and scaled to small integers afterwards, so the limits and
 * the factors belong together: each upper limit is chosen to land on the largest value the target
 * field can hold. Missing inputs become 0 or 255 depending on the field, and a reader must know
 * which.
 */
#include "pacefold/recorder/side_channels.hpp"

#include <cmath>

#include "pacefold/recorder/conversions.hpp"

namespace pacefold {

namespace as = activity_store;
namespace sb = sim_bridge;

namespace {
// The order front left, front right, rear left, rear right fixes the index of the per-tyre arrays.
// The pointers refer into the argument and are valid only as long as it lives.
std::array<const sb::TireCorner*, 4> corners(const sb::TireData& t) {
  return {&t.frontLeft, &t.frontRight, &t.rearLeft, &t.rearRight};
}
std::uint8_t u8_clamped(double v, double lo, double hi) {
  return saturate<std::uint8_t>(clamp_d(v, lo, hi));
}
// Positive values only, limited to `hi`; 0 otherwise.
std::uint8_t positive_u8(double v) {
  return v > 0 ? saturate<std::uint8_t>(std::min(v, 255.0)) : 0;
}
}  // namespace

// The extended and frame pointers must be set, as they are dereferenced at once; extras and
// session may be null.
as::ExtendedSample build_extended_sample(const ExtendedInputs& in) {
  const sb::ExtendedTelemetry& x = *in.extended;
  const sb::TelemetryFrame& f = *in.frame;
  as::ExtendedSample s;
  s.sessionTime = static_cast<float>(f.sessionTime);
  // A lap number given by the caller takes precedence over the one in the frame; a negative lap is
  // stored as 0.
  const std::int32_t lap = in.lap.value_or(f.lap);
  s.lap = lap < 0 ? 0 : saturate<std::uint16_t>(lap);
  s.lapDeltaBest = f.lapDeltaBest.value_or(0.0f);
  const auto tyres = corners(x.tires);
  for (std::size_t i = 0; i < 4; ++i) {
    const sb::TireCorner& t = *tyres[i];
    s.tireTemps[i] = u8_clamped(t.tempAvg, 0, 255);
    s.tireTempsInner[i] = positive_u8(t.tempInner);
    s.tireTempsMiddle[i] = positive_u8(t.tempMiddle);
    s.tireTempsOuter[i] = positive_u8(t.tempOuter);
    // Stored in tenths: 150.5 becomes 1505. The cap of 6553.5 gives 65535, the most 16 bits hold.
    s.tirePressures[i] =
        t.pressure > 0 ? saturate<std::uint16_t>(std::min(double(t.pressure), 6553.5) * 10) : 0;
    // The fraction 0 to 1 is spread over a byte, so 0.2 becomes 51 and 1 becomes 255.
    s.tireWear[i] = saturate<std::uint8_t>(clamp_d(t.wear, 0, 1) * 255);
    // One step stands for four degrees: 600 is stored as 150, and the cap of 1020 gives 255.
    s.brakeTemps[i] = saturate<std::uint8_t>(clamp_d(x.brakeTemps[i], 0, 1020) * 0.25);
    const double travel = x.suspensionTravel[i];
    // Movement of 0.001 or less in either direction counts as zero. The rest is stored in signed
    // tenths, with 3276.7 giving 32767.
    s.suspensionTravel[i] = std::fabs(travel) > 0.001
                                ? saturate<std::int16_t>(clamp_d(travel, -3276.7, 3276.7) * 10)
                                : 0;
  }
  auto ride = [](double v) {
    return v > 0 ? saturate<std::uint16_t>(std::min(v, 6553.5) * 10) : std::uint16_t{0};
  };
  s.rideHeightFront = ride(x.rideHeightFront);
  s.rideHeightRear = ride(x.rideHeightRear);
  s.fuelDl = fuel_decilitres(f.fuelLiters);
  // Hundredths of a litre: 1.5 l is stored as 150, and the cap of 655.35 l gives 65535.
  s.fuelUsedCl = saturate<std::uint16_t>(std::round(clamp_d(in.fuel_used_l, 0, 655.35) * 100));
  s.waterTemp = u8_clamped(x.waterTemp, 0, 255);
  s.oilTemp = u8_clamped(x.oilTemp, 0, 255);
  s.oilPressure = x.oilPressure > 2550 ? 255 : saturate<std::uint8_t>(x.oilPressure / 10.0);
  // A negative value marks a missing brake bias until the extras have been looked at.
  double brake_bias = x.brakeBias ? double(*x.brakeBias) : -1;
  std::int64_t abs = x.absLevel.value_or(0), tc = x.tcLevel.value_or(0),
               energy = x.energyMode.value_or(0);
  if (in.extras) {
    if (auto* acc = std::get_if<sb::ACCExtras>(&in.extras->payload)) {
      // The simulator-specific extras override the general values only when they hold something
      // positive, so an unset 0 there does not wipe out a level found above.
      if (acc->brakeBias > 0) brake_bias = acc->brakeBias;
      if (acc->tcLevel >= 1) tc = acc->tcLevel;
      if (acc->absLevel >= 1) abs = acc->absLevel;
      if (acc->engineMap >= 1) energy = acc->engineMap;
    } else if (auto* rf = std::get_if<sb::RF2Extras>(&in.extras->payload)) {
      if (rf->energyMode >= 1) energy = rf->energyMode;
    }
  }
  // Stored in half percent steps: 56.5 becomes 113 and 100 becomes 200. That leaves 255 free to
  // mean unknown.
  s.brakeBias = brake_bias < 0 || std::isnan(brake_bias)
                    ? 255
                    : saturate<std::uint8_t>(clamp_d(brake_bias, 0, 100) * 2);
  s.absLevel = u8_clamped(double(abs), 0, 255);
  s.tcLevel = u8_clamped(double(tc), 0, 255);
  s.energyMode = u8_clamped(double(energy), 0, 255);
  s.incidents = f.incidents < 0 ? 0 : saturate<std::uint16_t>(f.incidents);
  s.incidentLimit = f.incidentLimit < 0 ? 0 : saturate<std::uint16_t>(f.incidentLimit);
  // Without a session the weather fields and the car count keep the defaults of a new sample.
  if (in.session) {
    const sb::WeatherInfo& w = in.session->weather;
    s.trackTemp = u8_clamped(w.trackTemp, 0, 255);
    // Shifted by 20 so that frost fits an unsigned byte: -20 is stored as 0 and 15 as 35. A reader
    // has to subtract 20 again.
    s.airTemp = saturate<std::uint8_t>(clamp_d(w.ambientTemp, -20, 235) + 20);
    s.humidity = u8_clamped(w.humidity, 0, 100);
    // Converts metres per second to kilometres per hour: 10 becomes 36.
    s.windSpeed = u8_clamped(double(w.windSpeed) * 3.6, 0, 255);
    // Two degrees per step, since 360 does not fit a byte: 90 is stored as 45, and anything above
    // 360 as 180.
    s.windDir = w.windDirection > 360 ? 180 : u8_clamped(double(w.windDirection) / 2.0, 0, 255);
    s.carsInSession = u8_clamped(in.session->carCount, 0, 255);
  }
  std::uint8_t damage = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    // Each damage entry owns the bit of its index: entries 0 and 2 above the threshold give 0x05.
    if (x.damage[i] > 0.05f) damage |= static_cast<std::uint8_t>(1u << i);
  }
  s.damageFlags = damage;
  // Three cases share one byte: unknown consumption gives 0, consumption that is not positive
  // gives 255, and otherwise laps are stored in tenths. With 30 l and 2.5 l per lap that is 12
  // laps, stored as 120; more than 25.5 laps also gives 255.
  if (!f.fuelPerLap) {
    s.fuelLapsRemaining = 0;
  } else if (!(*f.fuelPerLap > 0)) {
    s.fuelLapsRemaining = 255;
  } else {
    const double laps = double(f.fuelLiters) / double(*f.fuelPerLap);
    s.fuelLapsRemaining = laps > 25.5 ? 255 : saturate<std::uint8_t>(clamp_d(laps, 0, 25.5) * 10);
  }
  s.position = u8_clamped(in.player_position, 0, 255);
  return s;
}

// Holds what describes a driver and car, while the changing values go into the snapshots. Both
// limit carIdx in the same way, so entries can be matched by it.
std::vector<as::StandingsDriver> build_standings_roster(const sb::Standings& standings) {
  std::vector<as::StandingsDriver> roster;
  roster.reserve(standings.drivers.size());
  for (const sb::Driver& d : standings.drivers) {
    as::StandingsDriver r;
    r.carIdx = u8_clamped(d.carIdx, 0, 255);
    r.name = d.name;
    r.carName = d.car.name;
    r.carClass = d.car.carClass;
    r.carNumber = d.car.number;
    r.team = d.team;
    r.isPlayer = d.isPlayer;
    r.isAi = d.isAi;
    if (d.license) {
      if (d.license->skillRating) {
        r.skillRating = saturate<std::uint32_t>(double(*d.license->skillRating));
      }
      r.licenseLevel = d.license->level;
    }
    roster.push_back(std::move(r));
  }
  return roster;
}

namespace {
// A missing time and a time of zero both become 0, so 0 has to be read as no time. For example,
// 83.5 s becomes 83500.
std::uint32_t millis_u32(const std::optional<double>& seconds) {
  if (!seconds) return 0;
  return saturate<std::uint32_t>(clamp_d(*seconds * 1000.0, 0, 4294967295.0));
}
}  // namespace

as::StandingsSnapshot build_standings_snapshot(const sb::Standings& standings,
                                               double session_time) {
  as::StandingsSnapshot snap;
  snap.sessionTime = static_cast<float>(session_time);
  snap.entries.reserve(standings.standings.size());
  for (const sb::DriverStanding& d : standings.standings) {
    as::StandingsEntry e;
    e.carIdx = u8_clamped(d.carIdx, 0, 255);
    e.position = u8_clamped(d.position, 0, 255);
    // Class position 0 means not known; a reported value below 1 is treated the same.
    e.positionInClass = d.positionInClass && *d.positionInClass >= 1
                            ? u8_clamped(*d.positionInClass, 0, 255)
                            : std::uint8_t{0};
    e.lapsCompleted = saturate<std::uint16_t>(clamp_d(d.lapsCompleted, 0, 65535));
    e.lastLapTimeMs = millis_u32(d.lastLapTime);
    e.bestLapTimeMs = millis_u32(d.bestLapTime);
    // Signed, unlike the lap times, so a negative gap keeps its sign.
    e.gapToLeaderMs = d.gapToLeader ? saturate<std::int32_t>(*d.gapToLeader * 1000.0) : 0;
    // The lap fraction fills the 16-bit range: 0.2 becomes 13107 and 1 becomes 65535.
    e.trackPct = saturate<std::uint16_t>(clamp_d(d.trackPct, 0, 1) * 65535);
    // The states are independent bits and can be combined: a car that is both in the pits and on
    // track gives 0x11. Stored snapshots depend on these bit values.
    std::uint8_t flags = 0;
    if (d.inPits) flags |= 0x01;
    if (d.hasFinished) flags |= 0x02;
    if (d.dnf) flags |= 0x04;
    if (d.dsq) flags |= 0x08;
    if (d.onTrack) flags |= 0x10;
    e.flags = flags;
    e.pitStops = u8_clamped(d.pitStops, 0, 255);
    snap.entries.push_back(e);
  }
  return snap;
}

// Searches by car index, as the place in the list need not match it. The result is 0 when the
// player is unknown or has no entry.
std::int32_t player_position_of(const sb::Standings& standings) {
  if (!standings.playerIdx) return 0;
  for (const auto& d : standings.standings) {
    if (d.carIdx == *standings.playerIdx) return d.position;
  }
  return 0;
}

}  // namespace pacefold
