/*
 * Stores a finished lap as two files with a common stem, a .bin with the samples and a .json that
 * describes them, and prints where they went. write_clean_lap drives the rest: it builds the stem
 * from cleaned-up names, the lap number and the time, writes the telemetry, then fills the
 * metadata from the session, player and lap. A single UnixTime feeds both the file name and the
 * creation time, so the two agree.
 */
#include "pacefold/pitgrab/lap_output.hpp"

#include <algorithm>
#include <chrono>

#include "pacefold/pitgrab/capture_file.hpp"
#include "path_text.hpp"

namespace pacefold::pitgrab {
namespace {

// Length of the UTF-8 sequence starting with `lead`; a stray byte counts as one character.
std::size_t sequence_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// False for empty text and for ASCII whitespace alone; bytes outside ASCII count as visible.
bool has_visible_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f');
  });
}

// Keeps ASCII letters and digits, lowercased, and turns a run of other characters between them
// into one hyphen: " Lap  No. 7!" gives "lap-no-7".
std::string slugify_file_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool separator_pending = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char kept = 0;
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      kept = static_cast<char>(b);
    } else if (b >= 'A' && b <= 'Z') {
      kept = static_cast<char>(b - 'A' + 'a');
    } else {
      // The min keeps a sequence cut off at the end from stepping past the text.
      length = std::min(sequence_length(b), text.size() - i);  // one character, one separator
    }
    if (kept != 0) {
      // A hyphen is written only when a kept character follows and something stands before it, so
      // the result never opens or closes with one.
      if (separator_pending && !out.empty()) out += '-';
      separator_pending = false;
      out += kept;
    } else {
      separator_pending = true;
    }
    i += length;
  }
  return out;
}

UnixTime unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A time before the epoch is negative and would wrap to a huge number in the unsigned cast
  // below.
  if (since.count() < 0) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below one second: 1.25 s gives 1 and 250000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

// Prefix "Test", track "Spa", car "Car 7", lap 4 and second 100 give "test-spa-car-7-lap4-100".
// The seconds keep captures of the same lap number apart.
std::string capture_file_stem(std::string_view prefix, const sim_bridge::SessionInfo& session,
                              const sim_bridge::Driver& player, std::int32_t lap_number,
                              std::uint64_t unix_seconds) {
  const std::string& track = has_visible_character(session.track.displayName)
                                 ? session.track.displayName
                                 : session.track.name;
  const std::string car = has_visible_character(player.car.name)
                              ? slugify_file_part(player.car.name)
                              : slugify_file_part("unknown-car");
  return slugify_file_part(prefix) + "-" + slugify_file_part(track) + "-" + car + "-lap" +
         std::to_string(lap_number) + "-" + std::to_string(unix_seconds);
}

LapMetadata build_lap_metadata(const sim_bridge::SessionInfo& session,
                               const sim_bridge::Driver& player, const CleanLap& lap,
                               std::string file_name, support::time::SystemTime now) {
  LapMetadata m;
  m.track_name = session.track.name;
  m.track_id = session.track.id;
  m.track_config = session.track.config;
  m.track_length_m = session.track.length;
  m.car_name = player.car.name;
  m.car_id = player.car.id;
  m.car_class = player.car.carClass;
  m.driver_name = player.name;
  m.session_type = session_type_name(session.sessionType);
  m.session_id = session.sessionId;
  m.lap_number = lap.lap.lap_number;
  m.lap_time_seconds = lap.lap_time;
  m.sample_count = lap.samples.size();
  m.file_name = std::move(file_name);
  m.created_at = created_at_text(now);
  m.start_track_pct = lap.lap.start.track_pct;
  m.started_mid_lap = lap.lap.start.started_mid_lap;
  // The start fuel is held in tenths of a litre, so 423 gives 42.3.
  if (lap.lap.start.fuel_dl) m.fuel_at_start_liters = *lap.lap.start.fuel_dl / 10.0;
  m.fuel_at_end_liters = static_cast<double>(lap.lap.end_fuel);
  if (m.fuel_at_start_liters) {
    // The start was cut to tenths and the end was not, so 42.39 at both ends would come out
    // slightly below zero, as would refuelling during the lap. Both are reported as 0.
    m.fuel_used_liters = std::max(0.0, *m.fuel_at_start_liters - m.fuel_at_end_liters);
  }
  // Subtracting in 64 bits avoids overflow of a 32-bit difference, and a counter that went down
  // gives 0.
  m.incident_delta = static_cast<std::int32_t>(
      std::max<std::int64_t>(std::int64_t{lap.lap.end_incidents} - lap.lap.start.incidents, 0));
  m.notes = {std::string(kNoteRawOnly), std::string(kNoteDeferredScoring)};
  return m;
}

std::expected<void, CaptureError> write_clean_lap(const CaptureOptions& options,
                                                  const sim_bridge::SessionInfo& session,
                                                  const sim_bridge::Driver& player,
                                                  const CleanLap& lap, UnixTime now,
                                                  std::ostream& out) {
  const std::string stem =
      capture_file_stem(options.prefix, session, player, lap.lap.lap_number, now.seconds);
  const std::filesystem::path telemetry_path = options.output_dir / (stem + ".bin");
  const std::filesystem::path metadata_path = options.output_dir / (stem + ".json");

  // The telemetry goes first, so the metadata is begun only once the samples have been written and
  // closed. If the metadata then fails, the .bin file is not removed here.
  if (auto written = encode_unsigned_telemetry_file(telemetry_path, lap.samples); !written) {
    return std::unexpected(CaptureError(written.error()));
  }
  const support::time::SystemTime created{std::chrono::seconds(now.seconds) +
                                          std::chrono::nanoseconds(now.nanos)};
  const LapMetadata metadata = build_lap_metadata(session, player, lap, stem + ".bin", created);
  if (auto written = write_lap_metadata(metadata_path, metadata); !written) {
    return std::unexpected(message_error(written.error()));
  }
  out << "Captured clean lap " << lap.lap.lap_number << "\n"
      << "Telemetry: " << path_text(telemetry_path) << "\n"
      << "Metadata:  " << path_text(metadata_path) << "\n"
      << std::flush;
  return {};
}

}  // namespace pacefold::pitgrab
