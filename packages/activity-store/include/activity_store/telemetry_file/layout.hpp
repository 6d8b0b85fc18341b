// Where telemetry files live: the telemetry root in the maker's data folder, one folder per
// session named by its id, and the names of the files inside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_sample.hpp"
#include "activity_store/telemetry_file/telemetry_file_rows.hpp"
#include "support/time.hpp"

namespace activity_store {

// "DunmarDev" when DUNMAR_ENV is "dev" (any ASCII case), else "Dunmar".
std::string maker_folder_name();
// Roaming application data / maker folder / "telemetry", created when missing.
// Errors: InvalidData "Could not find data directory"; Io.
std::expected<std::filesystem::path, StoreError> telemetry_root();

// A session id names a folder only when it is one plain component on every system: not empty,
// no "/" or "\", no ":" (drive prefixes and alternate streams), no NUL, no trailing "." or " "
// (which Windows drops, so "." and ".." too), and no Windows device name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9 in any case, with or without an extension). Anything else is InvalidData
// "Invalid session id: " + the id quoted.
std::expected<void, StoreError> validate_session_id(std::string_view session_id);
// root / session_id, after validate_session_id. Creates nothing.
std::expected<std::filesystem::path, StoreError> session_folder(const std::filesystem::path& root,
                                                                std::string_view session_id);

// "lap_007.bin", "lap_1234.bin", "lap_-01.bin".
std::string lap_file_name(std::int32_t lap);
// "incomplete_lap7_1718000000.bin"
std::string incomplete_lap_file_name(std::int32_t lap, std::int64_t unix_seconds);
// "recovered_lap7_1718000000.bin"
std::string recovered_lap_file_name(std::int32_t lap, std::int64_t unix_seconds);
// "_active_<id>.bin", "_active_extended_<id>.bin", "_active_standings_<id>.bin"
std::string samples_journal_name(std::string_view session_id);
std::string extended_journal_name(std::string_view session_id);
std::string standings_journal_name(std::string_view session_id);
// The row path: session id + "/" + file name, always with a forward slash.
std::string relative_file_path(std::string_view session_id, std::string_view file_name);

// root / session_id / lap_file_name(lap). Creates nothing.
std::expected<std::filesystem::path, StoreError> lap_file_path(const std::filesystem::path& root,
                                                               std::string_view session_id,
                                                               std::int32_t lap);

// Stores one imported lap as its lap file (rate capped at 255) with an "import" row. A lap
// without samples is skipped.
std::expected<void, StoreError> write_imported_lap(const TelemetryFileRows& rows,
                                                   const std::filesystem::path& root,
                                                   std::string_view session_id, std::int32_t lap,
                                                   std::span<const TelemetrySample> samples,
                                                   std::uint16_t sample_rate);

// Removes the session folders under `root` last modified before now - days_to_keep days, except
// those of the sessions in `keep` (open in the manager), then the rows older than that. Returns
// the number of folders removed. A negative days_to_keep is refused before anything is touched.
std::expected<std::int32_t, StoreError> cleanup_old_telemetry_at(
    const TelemetryFileRows& rows, const std::filesystem::path& root, std::int32_t days_to_keep,
    const support::time::SystemClock& clock, std::span<const std::string> keep = {});

}  // namespace activity_store
