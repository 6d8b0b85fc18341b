/*
 * Turns session ids, lap numbers and times into folder and file names under one telemetry root,
 * writes imported laps there and removes session folders older than a cutoff. A session's folder
 * comes from session_folder, which refuses an id that could lead elsewhere or share another
 * session's folder. A lap import goes from samples to a file and then to a row that names the file
 * by its path relative to the root. Cleanup runs in the same direction, folders first and then
 * rows, and compares folder names with session ids to spare the ones it was told to keep.
 */
#include "activity_store/telemetry_file/layout.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "activity_store/telemetry_file/container.hpp"
#include "clock.hpp"
#include "file_io.hpp"
#include "platform/known_folders.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

// Lower-cases the variable in ASCII before comparing, so "DEV" and "Dev" both select the separate
// development folder. An unset variable and any other value give the normal one.
std::string maker_folder_name() {
  const char* value = std::getenv("DUNMAR_ENV");
  if (value != nullptr) {
    std::string v(value);
    for (char& c : v) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (v == "dev") return "DunmarDev";
  }
  return "Dunmar";
}

// Creates the folder on each call, so a path that comes back names an existing directory. A
// missing roaming folder is InvalidData; a failed creation passes on its own error.
std::expected<std::filesystem::path, StoreError> telemetry_root() {
  auto roaming = platform::known_folder(platform::KnownFolder::roaming_app_data);
  if (!roaming) return std::unexpected(StoreError::invalid_data("Could not find data directory"));
  std::filesystem::path root = *roaming / maker_folder_name() / "telemetry";
  if (auto r = fileio::create_dirs(root); !r) return std::unexpected(std::move(r.error()));
  return root;
}

namespace {

// Windows opens the device, not a file, for these names in any case, with or without an
// extension and with spaces before it ("nul", "Com1.txt", "AUX .log").
bool names_a_device(std::string_view id) {
  // Cut at the first dot, not the last: "com1.tar.gz" leaves "com1". Without a dot, find gives
  // npos and substr takes the whole id.
  std::string_view stem = id.substr(0, id.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  // Exactly one port digit has to follow the prefix: "com1" is a device, while "com", "com0" and
  // "com10" are ordinary names.
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // Windows also takes the superscript digits one to three (UTF-8) as port numbers.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::expected<void, StoreError> validate_session_id(std::string_view id) {
  // Windows drops trailing dots and spaces from a path's last part: "s1." would be the folder
  // of "s1".
  // Nor does it tell case apart: "E6C7…" would be the folder of the session "e6c7…". The store
  // makes its ids in lower case, so an id with an upper-case letter names no folder of its own.
  const bool lower =
      std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  // The view is given its length of 4 so that the NUL belongs to the set; a plain C string would
  // end before it. Refusing a trailing dot also refuses "." and "..", which would lead to the root
  // or its parent. The empty test has to come before back(), and an empty id would name the root
  // itself.
  const bool plain = lower && !id.empty() && id.back() != '.' && id.back() != ' ' &&
                     id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
                     !names_a_device(id);
  if (plain) return {};
  return std::unexpected(
      StoreError::invalid_data("Invalid session id: " + quoted_path(std::filesystem::path(id))));
}

// Validates before joining, so callers need no check of their own. Nothing is created, and the
// folder need not exist.
std::expected<std::filesystem::path, StoreError> session_folder(const std::filesystem::path& root,
                                                                std::string_view session_id) {
  if (auto r = validate_session_id(session_id); !r) return std::unexpected(std::move(r.error()));
  return root / std::filesystem::path(std::string(session_id));
}

// Longer numbers stay whole: 1234 gives lap_1234.bin. The negation is done in 64 bits because the
// smallest 32-bit value has no positive counterpart in 32.
std::string lap_file_name(std::int32_t lap) {
  // Zero-filled after the sign to three characters: 7 -> 007, -1 -> -01.
  std::string digits = std::to_string(lap < 0 ? -static_cast<std::int64_t>(lap) : lap);
  // The sign takes one of the three characters, so a negative lap has two left for digits.
  const std::size_t width = lap < 0 ? 2 : 3;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return "lap_" + std::string(lap < 0 ? "-" : "") + digits + ".bin";
}

// The lap is not zero-filled here. The time keeps files of one lap apart when they are written in
// different seconds; within the same second the name is the same.
std::string incomplete_lap_file_name(std::int32_t lap, std::int64_t unix_seconds) {
  return "incomplete_lap" + std::to_string(lap) + "_" + std::to_string(unix_seconds) + ".bin";
}

std::string recovered_lap_file_name(std::int32_t lap, std::int64_t unix_seconds) {
  return "recovered_lap" + std::to_string(lap) + "_" + std::to_string(unix_seconds) + ".bin";
}

// The three journal names depend on the id alone, so a later run can find a session's journals
// again without any stored path.
std::string samples_journal_name(std::string_view id) {
  return "_active_" + std::string(id) + ".bin";
}
std::string extended_journal_name(std::string_view id) {
  return "_active_extended_" + std::string(id) + ".bin";
}
std::string standings_journal_name(std::string_view id) {
  return "_active_standings_" + std::string(id) + ".bin";
}

// Joined with a forward slash on every platform, since this text goes into the row and is not used
// as a native path here.
std::string relative_file_path(std::string_view session_id, std::string_view file_name) {
  return std::string(session_id) + "/" + std::string(file_name);
}

std::expected<std::filesystem::path, StoreError> lap_file_path(const std::filesystem::path& root,
                                                               std::string_view session_id,
                                                               std::int32_t lap) {
  auto folder = session_folder(root, session_id);
  if (!folder) return folder;
  return *folder / lap_file_name(lap);
}

// An empty lap succeeds without a file or a row. The row goes last, so it describes a file that is
// already written and measured; if the upsert fails, its error is returned with the file on disk.
std::expected<void, StoreError> write_imported_lap(const TelemetryFileRows& rows,
                                                   const std::filesystem::path& root,
                                                   std::string_view session_id, std::int32_t lap,
                                                   std::span<const TelemetrySample> samples,
                                                   std::uint16_t sample_rate) {
  if (samples.empty()) return {};
  auto folder = session_folder(root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto r = fileio::create_dirs(*folder); !r) return r;
  const std::string name = lap_file_name(lap);
  const auto path = *folder / name;
  // Clamped before narrowing to one byte: 360 becomes 255, where a bare cast would wrap it to 104.
  const auto rate = static_cast<std::uint8_t>(std::min<std::uint16_t>(sample_rate, 255));
  if (auto r = write_telemetry_file(path, samples, rate); !r) return r;
  auto size = fileio::size_of(path);
  if (!size) return std::unexpected(std::move(size.error()));

  TelemetryFileRecord row;
  // Holds no time, so importing the same lap of the same session again gives the same id and the
  // same path.
  row.id = "tf_" + std::string(session_id) + "_" + std::to_string(lap);
  row.sessionId = std::string(session_id);
  row.lap = lap;
  row.filePath = relative_file_path(session_id, name);
  row.fileSize = static_cast<std::int64_t>(*size);
  row.sampleCount = static_cast<std::int32_t>(samples.size());
  // Taken by position, not by searching for the smallest and largest time, so the samples have to
  // be in time order. The early return above guarantees that front and back exist.
  row.startTime = samples.front().sessionTime;
  row.endTime = samples.back().sessionTime;
  row.source = ActivitySource::Import;
  row.createdAt = clock::rfc3339_now(clock::or_real(nullptr));
  tlog::info("Wrote imported lap " + std::to_string(lap) + " to file: " +
             std::to_string(samples.size()) + " samples, " + std::to_string(*size) + " bytes");
  return rows.upsert_telemetry_file(row);
}

namespace {

// Whole seconds and the nanoseconds within the second, so that cutoffs far outside the range
// of a nanosecond clock still compare correctly.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  // The default comparison goes through the members in declaration order, so seconds must stay
  // ahead of nanos.
  auto operator<=>(const Instant&) const = default;
};

// Rounds down instead of toward zero, which keeps nanos between 0 and 999,999,999 before the epoch
// too: -1 ns becomes second -1 and 999,999,999 ns. Truncation would give negative nanos.
Instant instant_of(std::chrono::nanoseconds since_epoch) {
  auto s = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {s.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - s).count()};
}

}  // namespace

// Returns the number of folders removed, not of rows. A folder that cannot be deleted is logged
// and skipped, but a listing that fails ends the call before the rows are touched. With no folder
// at the root, only the rows are cleaned.
std::expected<std::int32_t, StoreError> cleanup_old_telemetry_at(
    const TelemetryFileRows& rows, const std::filesystem::path& root, std::int32_t days_to_keep,
    const support::time::SystemClock& clock, std::span<const std::string> keep) {
  // A negative count would put the cutoff in the future and select every folder.
  if (days_to_keep < 0) {
    return std::unexpected(StoreError::invalid_data("daysToKeep must not be negative, got " +
                                                    std::to_string(days_to_keep)));
  }
  Instant cutoff = instant_of(clock.now().time_since_epoch());
  // Widened first, as a 32-bit product would overflow from 24,856 days on. Thirty days move the
  // cutoff back by 2,592,000 seconds; zero leaves it at the present.
  cutoff.seconds -= static_cast<std::int64_t>(days_to_keep) * 86'400;

  std::int32_t count = 0;
  std::error_code ec;
  // Follows a link, so the root itself may be one, unlike the entries inside it.
  if (std::filesystem::status(root, ec).type() == std::filesystem::file_type::directory) {
    const std::set<std::string, std::less<>> open(keep.begin(), keep.end());
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return std::unexpected(fileio::io_error(ec));
    // The code ec belongs to the listing alone. Calls on a single entry use their own codes, so
    // one unreadable entry is not taken for a failed listing.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(fileio::io_error(ec));
      const auto& entry = *it;
      // Links are not followed: only real folders of the tree are candidates. An entry whose
      // metadata cannot be read (gone since the listing, say) counts as no folder.
      std::error_code entry_ec;
      const auto type = entry.symlink_status(entry_ec).type();
      if (entry_ec || type != std::filesystem::file_type::directory) continue;
      if (open.contains(entry.path().filename().string())) continue;
      // This is the folder's own time, which moves when entries are added or removed but need not
      // move when a file inside grows. An old time therefore does not prove a session idle, and
      // the keep list is consulted before it.
      const auto written = entry.last_write_time(entry_ec);
      if (entry_ec) continue;
      // The file clock may count from another epoch than the system clock, so the time is
      // converted before it meets the cutoff.
      const auto sys = std::chrono::file_clock::to_sys(written);
      // Strictly older: a folder written exactly at the cutoff stays.
      if (!(instant_of(std::chrono::duration_cast<std::chrono::nanoseconds>(
                sys.time_since_epoch())) < cutoff))
        continue;
      std::error_code remove_ec;
      std::filesystem::remove_all(entry.path(), remove_ec);
      if (remove_ec) {
        tlog::warn("Failed to delete old telemetry dir " + quoted_path(entry.path()) + ": " +
                   io_error_text(remove_ec));
      } else {
        ++count;
      }
    }
    // A failed increment can leave the iterator at the end, which stops the loop before the check
    // in its body runs; this one catches that case.
    if (ec) return std::unexpected(fileio::io_error(ec));
    tlog::info("Cleaned up " + std::to_string(count) + " old telemetry directories");
  }
  if (auto r = rows.delete_old_telemetry_rows(days_to_keep); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return count;
}

}  // namespace activity_store
