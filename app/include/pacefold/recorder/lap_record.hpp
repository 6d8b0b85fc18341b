// The lap_times row of each kind of lap the recorder stores (completed, deferred, forced,
// incomplete), the values derived for a lap, and the assembly of its sector times.
#pragma once

#include <activity_store/store/lap_time.hpp>
#include <cstdint>
#include <optional>
#include <sim_bridge/types/extras.hpp>
#include <string>
#include <support/json.hpp>
#include <vector>

#include "pacefold/recorder/ac_sector_times.hpp"
#include "pacefold/recorder/setup_detection.hpp"

namespace pacefold {

// What the tracker kept of a lap from its start, plus its sticky flags.
struct LapSnapshot {
  // Both absent when the game reports no fuel. The litres keep the frame's precision for the
  // lap's fuel used; the decilitres are what a row stores.
  std::optional<std::uint16_t> fuel_at_start_dl;
  std::optional<double> fuel_at_start_liters;
  std::int32_t incidents_at_start = 0;
  float start_track_pct = 0.0f;
  bool started_mid_lap = false;
  std::optional<std::int32_t> first_lap;
  bool lap_invalid = false;
  bool cutting = false;
  bool off_track = false;
  bool pitted = false;
  std::vector<float> off_track_events;
  // Game frames the capture missed while the lap was driven.
  std::uint64_t frames_missed = 0;
};

// The frame values on the frame the lap ended.
struct LapEnd {
  float fuel_liters = 0.0f;
  std::int32_t incidents = 0;
};

struct LapSectors {
  std::vector<std::optional<double>> list;  // sector 1, 2, 3, ...
  std::optional<std::int64_t> count;        // "sectorCount"
  std::optional<support::json::Value> breakdown;
};

// Session values every row carries.
struct LapRowContext {
  std::string session_id;
  std::string driver_name;
  std::optional<std::string> tire_compound;
  std::int32_t player_position = 0;
  const DetectedSetup* setup = nullptr;
  std::string completed_at;  // RFC 3339
};

std::optional<double> lap_fuel_used(const LapSnapshot& lap, const LapEnd& end);
std::int32_t lap_incident_delta(const LapSnapshot& lap, const LapEnd& end);
bool lap_is_valid(const LapSnapshot& lap, std::int32_t incident_delta,
                  std::optional<double> lap_time);
bool lap_is_out_lap(const LapSnapshot& lap, std::int32_t lap_number,
                    std::optional<double> lap_time);

// Assetto Corsa: completes the last sector from the lap time, takes the lap's sectors, clears the
// table and opens the next lap's table with the same extras.
LapSectors assemble_ac_sectors(AcSectorTimes& table, const sim_bridge::ACExtras* extras,
                               std::optional<double> lap_time);
// Every other simulator: the rFactor 2 kind of extras carries three sector times.
LapSectors sectors_from_extras(const sim_bridge::SimExtras* extras);

activity_store::LapTime completed_lap_row(std::int32_t lap_number, std::optional<double> lap_time,
                                          const LapSnapshot& lap, const LapEnd& end,
                                          const LapSectors& sectors, bool ac_breakdown_fields,
                                          const LapRowContext& ctx);
activity_store::LapTime deferred_lap_row(std::int32_t lap_number, std::optional<double> lap_time,
                                         const LapSnapshot& lap, const LapEnd& end,
                                         const LapSectors& sectors, std::uint64_t deferred_frames,
                                         const LapRowContext& ctx);
activity_store::LapTime forced_lap_row(std::int32_t lap_number, const LapSnapshot& lap,
                                       const LapEnd& end, const LapRowContext& ctx);
activity_store::LapTime incomplete_lap_row(std::int32_t lap_number, const LapSnapshot& lap,
                                           const LapRowContext& ctx);
// The row with "incomplete": true in its metadata: a lap whose samples do not cover it (a
// recording died during it), whatever its time.
void mark_incomplete(activity_store::LapTime& row);

// A JSON number, or null when not finite.
support::json::Value finite_or_null(double value);

}  // namespace pacefold
