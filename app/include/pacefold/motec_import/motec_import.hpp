// MoTeC import: a parsed log turned into a session, its laps and their samples; the Assetto
// Corsa layout the laps were driven on; and the import command storing all of it.
#pragma once

#include <activity_store/db/database.hpp>
#include <activity_store/store/lap_time.hpp>
#include <activity_store/store/session.hpp>
#include <activity_store/store/telemetry_sample.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <shell/app.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pacefold/lib/commands.hpp"
#include "pacefold/motec_import/ld_file.hpp"

namespace pacefold::motec {

using LapSamples = std::map<std::int32_t, std::vector<activity_store::TelemetrySample>>;

struct MotecConversion {
  activity_store::RaceSession session;
  std::vector<activity_store::LapTime> laps;
  LapSamples lapSamples;
  std::uint64_t totalSamples = 0;
  std::uint16_t sampleRate = 0;
};

// Whether the conversion reads the channel of this name (case and surrounding blanks aside).
bool motec_channel_is_mapped(std::string_view name);

// "No telemetry data in .ld file" without channels or reference values, or with a zero rate.
std::expected<MotecConversion, std::string> convert_motec_channels(const LdFile& ld,
                                                                   const LdxSummary* ldx,
                                                                   std::string_view session_id);

struct TrackConfigMatch {
  std::string config;  // layout folder; empty for the base description
  std::string name;
  double length = 0;  // metres
};

std::optional<TrackConfigMatch> detect_ac_track_config(const std::filesystem::path& ac_dir,
                                                       std::string_view track,
                                                       const LapSamples& laps);
std::optional<std::pair<std::string, double>> read_ui_track(const std::filesystem::path& path);

// Where an import finds things; empty members take the application's own.
struct ImportContext {
  std::optional<activity_store::Database> store;  // none: "Activity store not initialized"
  std::optional<std::filesystem::path> ac_dir;
  // Called before each lap file (tests make one fail).
  std::function<bool(std::int32_t lap)> before_lap_file;
};

// The result record as JSON, or the error text. A failed import removes what it stored.
std::expected<shell::Json, std::string> import_motec(const std::filesystem::path& ld_path,
                                                     const std::optional<std::string>& ldx_path,
                                                     const ImportContext& context);

// The command table's handler for import_motec.
FeatureHandler motec_import_handler();

}  // namespace pacefold::motec
