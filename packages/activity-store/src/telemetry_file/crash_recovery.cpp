// Turning the journals a crashed session left behind into files, when that session opens again.
#include <algorithm>
#include <bit>
#include <initializer_list>
#include <map>
#include <unordered_map>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/extended_file.hpp"
#include "activity_store/telemetry_file/journal.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "activity_store/telemetry_file/standings_file.hpp"
#include "byte_order.hpp"
#include "clock.hpp"
#include "file_io.hpp"
#include "manager_internal.hpp"
#include "telemetry_log.hpp"

namespace activity_store::manager {

namespace {

struct ChunkTexts {
  std::string_view header_error;      // "Error reading active file chunk header: "
  std::string_view invalid_size;      // "Invalid chunk size "
  std::string_view invalid_size_end;  // " in active file, stopping recovery"
  std::string_view data_error;        // "Error reading active file chunk data: "
  std::string_view decompress_error;  // "Failed to decompress recovered chunk: "
  std::string_view decode_error;      // "Failed to deserialize recovered chunk: "
};

constexpr ChunkTexts kSampleTexts{
    "Error reading active file chunk header: ", "Invalid chunk size ",
    " in active file, stopping recovery",       "Error reading active file chunk data: ",
    "Failed to decompress recovered chunk: ",   "Failed to deserialize recovered chunk: "};
constexpr ChunkTexts kExtendedTexts{"Error reading extended active file chunk header: ",
                                    "Invalid chunk size ",
                                    " in extended active file, stopping recovery",
                                    "Error reading extended active file chunk data: ",
                                    "Failed to decompress recovered extended chunk: ",
                                    "Failed to deserialize recovered extended chunk: "};

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Equal as stored: floats compare by their bits, so a NaN the game sent matches itself.
bool same_record(const TelemetrySample& a, const TelemetrySample& b) { return a.same_bits(b); }
bool same_record(const ExtendedSample& a, const ExtendedSample& b) {
  return encode_extended_samples(std::span(&a, 1)) == encode_extended_samples(std::span(&b, 1));
}
bool same_record(const StandingsSnapshot& a, const StandingsSnapshot& b) {
  return std::bit_cast<std::uint32_t>(a.sessionTime) ==
             std::bit_cast<std::uint32_t>(b.sessionTime) &&
         a.entries == b.entries;
}

// The records of `journal` that `final_records` does not hold, each final record matching at most
// one journal record: a journal whose records were all written before the crash adds nothing.
template <class T>
std::vector<T> missing_from(const std::vector<T>& final_records, const std::vector<T>& journal) {
  std::unordered_multimap<std::uint32_t, std::size_t> by_time;
  by_time.reserve(final_records.size());
  for (std::size_t i = 0; i < final_records.size(); ++i) {
    by_time.emplace(std::bit_cast<std::uint32_t>(final_records[i].sessionTime), i);
  }
  std::vector<T> missing;
  for (const auto& record : journal) {
    auto [first, last] = by_time.equal_range(std::bit_cast<std::uint32_t>(record.sessionTime));
    auto match = std::find_if(
        first, last, [&](const auto& e) { return same_record(final_records[e.second], record); });
    if (match == last) {
      missing.push_back(record);
    } else {
      by_time.erase(match);
    }
  }
  return missing;
}

template <class T>
void sort_by_time(std::vector<T>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const T& a, const T& b) { return a.sessionTime < b.sessionTime; });
}

// An unreadable final file may still hold what a repair tool can get back: it is renamed out of
// every listing ("<name>.unreadable-<unix seconds>") instead of being overwritten.
std::expected<void, StoreError> move_aside(const std::filesystem::path& path, std::int64_t now,
                                           const StoreError& why) {
  // Something else in the file's place (a folder) is left alone: the write then fails and the
  // journal stays.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return {};
  std::filesystem::path aside = path;
  aside += ".unreadable-" + std::to_string(now);
  for (int n = 1; fileio::exists(aside); ++n) {
    aside = path;
    aside += ".unreadable-" + std::to_string(now) + "-" + std::to_string(n);
  }
  std::filesystem::rename(path, aside, ec);
  if (ec) return std::unexpected(fileio::io_error(ec));
  tlog::warn("Moved unreadable " + path.filename().string() + " aside to " +
             aside.filename().string() + ": " + why.text());
  return {};
}

// The files of a lap other than its lap file whose names begin with one of `prefixes`.
std::vector<std::filesystem::path> files_of_lap(const std::filesystem::path& folder,
                                                std::uint16_t lap,
                                                std::initializer_list<std::string_view> prefixes) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".bin")) continue;
    for (std::string_view prefix : prefixes) {
      if (name.starts_with(std::string(prefix) + std::to_string(lap) + "_")) {
        found.push_back(it->path());
        break;
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<TelemetrySample> samples_of(const std::vector<std::filesystem::path>& files) {
  std::vector<TelemetrySample> samples;
  for (const auto& path : files) {
    if (auto read = read_lap_file(path)) {
      samples.insert(samples.end(), read->begin(), read->end());
    }
  }
  return samples;
}

// Every readable file of a lap other than its lap file: incomplete-lap files written at a session
// end and recovered-lap files of an earlier recovery.
std::vector<TelemetrySample> other_files_of_lap(const std::filesystem::path& folder,
                                                std::uint16_t lap) {
  return samples_of(files_of_lap(folder, lap, {"incomplete_lap", "recovered_lap"}));
}

// The lap's own file made whole from its pieces: what the file held, recovered-lap files of
// earlier recoveries and the journal's samples, each sample once, in time order, with its row.
// A recovered lap then is a lap like any other to everything that reads lap files by number.
std::expected<bool, StoreError> recover_into_lap_file(
    TelemetryManager& m, const TelemetryFileRows& rows, const std::filesystem::path& folder,
    std::string_view session_id, std::uint16_t lap, const std::vector<TelemetrySample>& journal,
    std::int64_t now) {
  const auto lap_path = folder / lap_file_name(lap);
  std::vector<TelemetrySample> content;
  if (fileio::exists(lap_path)) {
    if (auto existing = read_lap_file(lap_path)) {
      content = std::move(*existing);
    } else if (auto r = move_aside(lap_path, now, existing.error()); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  const std::size_t held = content.size();
  const auto pieces = files_of_lap(folder, lap, {"recovered_lap"});
  for (const auto& source : {journal, samples_of(pieces)}) {
    auto missing = missing_from(content, source);
    content.insert(content.end(), missing.begin(), missing.end());
  }
  if (content.size() == held) return false;
  // Never a file that could not be read back: the journal keeps such a lap.
  if (content.size() > kMaxLapFileSamples) {
    return std::unexpected(over_bound_error("The lap", content.size(), kMaxLapFileSamples,
                                            "samples of two hours at 60 Hz"));
  }
  sort_by_time(content);
  if (auto r = write_telemetry_file(lap_path, content, kLapSampleRate); !r) {
    return std::unexpected(std::move(r.error()));
  }
  for (const auto& piece : pieces) remove_quietly(piece);
  auto size = fileio::size_of(lap_path);
  if (!size) return std::unexpected(std::move(size.error()));
  const std::string name = lap_file_name(lap);
  const auto row = manager::file_row("tf_" + std::string(session_id) + "_" + std::to_string(lap),
                                     session_id, lap, relative_file_path(session_id, name), *size,
                                     content, rows.source(), clock::or_real(m.clock));
  if (auto r = rows.upsert_telemetry_file(row); !r) return std::unexpected(std::move(r.error()));
  return true;
}

// Streams the chunks of a samples or extended journal, handing each decompressed payload to
// `decode`, which appends what it decodes or returns its error text. Returns the Io error of an
// open failure; every later problem is logged and ends or skips as the format allows.
template <class Decode>
std::expected<void, StoreError> read_chunks(const std::filesystem::path& path,
                                            const ChunkTexts& texts, Decode decode) {
  auto file = fileio::open(path, "rb");
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);
  std::uint64_t position = 0;
  for (;;) {
    std::array<std::uint8_t, 4> prefix{};
    errno = 0;
    const std::size_t got = std::fread(prefix.data(), 1, prefix.size(), file->get());
    if (got < prefix.size()) {
      if (std::ferror(file->get())) {
        tlog::warn(std::string(texts.header_error) + fileio::last_io_error().detail());
      }
      return {};  // end of the journal, a few stray bytes included
    }
    position += prefix.size();
    const std::uint32_t length = bin::get<std::uint32_t>(prefix.data());
    if (length == 0 || length > kMaxJournalChunk) {
      tlog::warn(std::string(texts.invalid_size) + std::to_string(length) +
                 std::string(texts.invalid_size_end));
      return {};
    }
    // A chunk cut short by the crash is known before anything is allocated for it.
    if (!ec && length > file_size - std::min(position, file_size)) {
      tlog::warn(std::string(texts.data_error) + "failed to fill whole buffer");
      return {};
    }
    Bytes data(length);
    if (auto r = fileio::read_exact(file->get(), data); !r) {
      tlog::warn(std::string(texts.data_error) + r.error().detail());
      return {};
    }
    position += length;
    auto payload = decompress_payload(data, kMaxDecompressedSize);
    if (!payload) {
      tlog::warn(std::string(texts.decompress_error) + payload.error());
      continue;
    }
    if (auto err = decode(*payload); !err.empty()) {
      tlog::warn(std::string(texts.decode_error) + err);
    }
  }
}

std::expected<void, StoreError> recover_active_samples(TelemetryManager& m,
                                                       const std::filesystem::path& folder,
                                                       std::string_view session_id,
                                                       const TelemetryFileRows* rows) {
  const auto journal = folder / samples_journal_name(session_id);
  if (!fileio::exists(journal)) return {};
  tlog::info("Recovering active telemetry file for session " + std::string(session_id));
  std::vector<TelemetrySample> recovered;
  // A session's journal holds at most what its laps' files may: beyond that it is not the
  // recorder's, and it is left as it is rather than held whole.
  constexpr std::uint64_t kMaxJournalSamples = kMaxSessionRecords * kLapSampleRate;
  bool over = false;
  auto read = read_chunks(journal, kSampleTexts, [&](const Bytes& payload) -> std::string {
    if (over) return {};
    auto samples = decode_samples(payload);
    if (!samples) return samples.error();
    if (samples->size() > kMaxJournalSamples - recovered.size()) {
      over = true;
      return {};
    }
    recovered.insert(recovered.end(), samples->begin(), samples->end());
    return {};
  });
  if (!read) return read;
  if (over) {
    return std::unexpected(over_bound_error("The journal", recovered.size() + 1, kMaxJournalSamples,
                                            "samples a session may hold"));
  }
  if (recovered.empty()) {
    remove_quietly(journal);
    return {};
  }
  tlog::info("Recovered " + std::to_string(recovered.size()) +
             " telemetry samples from crashed session " + std::string(session_id));
  std::map<std::uint16_t, std::vector<TelemetrySample>> laps;
  for (const auto& s : recovered) laps[s.lap].push_back(s);
  const std::int64_t now = clock::unix_seconds(clock::or_real(m.clock));
  bool all_kept = true;
  for (const auto& [lap, samples] : laps) {
    if (rows) {
      // A session end that wrote the lap's leftovers before the crash already kept them.
      if (missing_from(samples_of(files_of_lap(folder, lap, {"incomplete_lap"})), samples)
              .empty()) {
        tlog::debug("Lap " + std::to_string(lap) + " already has a file, skipping recovery");
        continue;
      }
      auto merged = recover_into_lap_file(m, *rows, folder, session_id, lap, samples, now);
      if (!merged) {
        all_kept = false;
        tlog::warn("Failed to write recovered lap " + std::to_string(lap) + ": " +
                   merged.error().text());
      } else if (!*merged) {
        tlog::debug("Lap " + std::to_string(lap) + " already has a file, skipping recovery");
      } else {
        tlog::info("Recovered lap " + std::to_string(lap) + " with " +
                   std::to_string(samples.size()) + " samples for session " +
                   std::string(session_id));
      }
      continue;
    }
    // A lap counts as saved only when its lap file reads back; a file cut short by the crash
    // leaves the lap to the journal.
    const auto lap_path = folder / lap_file_name(lap);
    if ((fileio::exists(lap_path) && read_lap_file(lap_path).has_value()) ||
        missing_from(other_files_of_lap(folder, lap), samples).empty()) {
      tlog::debug("Lap " + std::to_string(lap) + " already has a file, skipping recovery");
      continue;
    }
    const auto target = folder / recovered_lap_file_name(lap, now);
    std::vector<TelemetrySample> content = samples;
    std::expected<void, StoreError> written;
    if (fileio::exists(target)) {
      // A recovery earlier in the same second: keep what that file holds beside the journal's.
      if (auto earlier = read_lap_file(target)) {
        content = std::move(*earlier);
        auto missing = missing_from(content, samples);
        content.insert(content.end(), missing.begin(), missing.end());
      } else {
        written = move_aside(target, now, earlier.error());
      }
    }
    // Never a file that could not be read back: the journal keeps such a lap.
    if (written && content.size() > kMaxLapFileSamples) {
      written = std::unexpected(over_bound_error("The lap", content.size(), kMaxLapFileSamples,
                                                 "samples of two hours at 60 Hz"));
    }
    if (written) written = write_telemetry_file(target, content, kLapSampleRate);
    if (written) {
      tlog::info("Recovered lap " + std::to_string(lap) + " with " +
                 std::to_string(samples.size()) + " samples for session " +
                 std::string(session_id));
    } else {
      all_kept = false;
      tlog::warn("Failed to write recovered lap " + std::to_string(lap) + ": " +
                 written.error().text());
    }
  }
  // The journal is the only copy of a lap whose file could not be written.
  if (all_kept) remove_quietly(journal);
  return {};
}

std::expected<void, StoreError> recover_active_extended(const std::filesystem::path& root,
                                                        const std::filesystem::path& folder,
                                                        std::string_view session_id,
                                                        std::int64_t now) {
  const auto journal = folder / extended_journal_name(session_id);
  if (!fileio::exists(journal)) return {};
  tlog::info("Recovering active extended telemetry for session " + std::string(session_id));
  std::vector<ExtendedSample> recovered;
  bool over = false;
  auto read = read_chunks(journal, kExtendedTexts, [&](const Bytes& payload) -> std::string {
    if (over) return {};
    auto samples = decode_extended_samples(payload);
    if (!samples) return samples.error();
    if (samples->size() > kMaxSessionRecords - recovered.size()) {
      over = true;
      return {};
    }
    recovered.insert(recovered.end(), samples->begin(), samples->end());
    return {};
  });
  if (!read) return read;
  if (over) {
    return std::unexpected(over_bound_error("The extended journal", recovered.size() + 1,
                                            kMaxSessionRecords,
                                            "samples an extended file may hold"));
  }
  if (recovered.empty()) {
    remove_quietly(journal);
    return {};
  }
  tlog::info("Recovered " + std::to_string(recovered.size()) +
             " extended telemetry samples from crashed session " + std::string(session_id));
  std::vector<ExtendedSample> result;
  const auto final_path = folder / kExtendedFileName;
  if (fileio::exists(final_path)) {
    auto existing = read_extended_file(root, session_id);
    if (!existing) {
      if (auto r = move_aside(final_path, now, existing.error()); !r) return r;
    } else if (!existing->empty()) {
      // A crash after the session end wrote the file leaves a journal that is already in it.
      auto missing = missing_from(*existing, recovered);
      if (missing.empty()) {
        tlog::debug("Extended samples of session " + std::string(session_id) + " are already in " +
                    std::string(kExtendedFileName));
        remove_quietly(journal);
        return {};
      }
      result = std::move(*existing);
      result.insert(result.end(), missing.begin(), missing.end());
      sort_by_time(result);
    }
  }
  if (result.empty()) result = std::move(recovered);
  // What is written must read back; the file and the journal stay as they are otherwise.
  if (result.size() > kMaxSessionRecords) {
    return std::unexpected(over_bound_error("The recovered extended file", result.size(),
                                            kMaxSessionRecords, "samples a file may hold"));
  }
  if (auto r = write_extended_file(root, session_id, result); !r) return r;
  remove_quietly(journal);
  return {};
}

std::expected<void, StoreError> recover_active_standings(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder,
                                                         std::string_view session_id,
                                                         std::int64_t now) {
  const auto journal = folder / standings_journal_name(session_id);
  if (!fileio::exists(journal)) return {};
  tlog::info("Recovering standings active file for session " + std::string(session_id));
  auto size = fileio::size_of(journal);
  if (!size) return std::unexpected(std::move(size.error()));
  auto file = fileio::open(journal, "rb");
  if (!file) return std::unexpected(std::move(file.error()));
  auto image = fileio::read_to_end(file->get(), static_cast<std::size_t>(*size));
  if (!image) return std::unexpected(std::move(image.error()));
  file->reset();
  if (image->empty()) {
    remove_quietly(journal);
    return {};
  }
  StandingsData merged;
  std::uint32_t k = 0;
  std::size_t p = 0;
  while (image->size() - p >= 4) {
    const std::uint32_t length = bin::get<std::uint32_t>(image->data() + p);
    if (length > image->size() - p - 4) {
      tlog::warn("Standings active file truncated at chunk " + std::to_string(k) + " for session " +
                 std::string(session_id));
      break;
    }
    std::span<const std::uint8_t> frame(image->data() + p + 4, length);
    auto payload = decompress_payload(frame, kMaxStandingsChunk);
    if (!payload) {
      tlog::warn("Failed to decompress standings chunk " + std::to_string(k) + ": " +
                 payload.error());
      break;
    }
    auto chunk = decode_standings(*payload);
    if (!chunk) {
      tlog::warn("Failed to deserialize standings chunk " + std::to_string(k) + ": " +
                 chunk.error());
      break;
    }
    merge_drivers(merged.drivers, chunk->drivers);
    for (auto& s : chunk->snapshots) merged.snapshots.push_back(std::move(s));
    ++k;
    p += 4 + static_cast<std::size_t>(length);
  }
  if (merged.snapshots.empty()) {
    remove_quietly(journal);
    return {};
  }
  // A readable standings.bin keeps every snapshot it holds; the journal only adds what it lacks.
  const std::size_t journal_drivers = merged.drivers.size();
  const std::size_t journal_snapshots = merged.snapshots.size();
  StandingsData result = merged;
  if (fileio::exists(folder / kStandingsFileName)) {
    auto existing = read_standings_file_at(root, session_id);
    if (!existing) {
      if (auto r = move_aside(folder / kStandingsFileName, now, existing.error()); !r) return r;
    } else if (*existing) {
      result = std::move(**existing);
      const std::size_t known_drivers = result.drivers.size();
      merge_drivers(result.drivers, merged.drivers);
      auto missing = missing_from(result.snapshots, merged.snapshots);
      if (missing.empty() && result.drivers.size() == known_drivers) {
        tlog::debug("Standings of session " + std::string(session_id) + " are already in " +
                    std::string(kStandingsFileName));
        remove_quietly(journal);
        return {};
      }
      result.snapshots.insert(result.snapshots.end(), std::make_move_iterator(missing.begin()),
                              std::make_move_iterator(missing.end()));
      sort_by_time(result.snapshots);
    }
  }
  if (auto over = standings_over_bound(result)) return std::unexpected(std::move(*over));
  if (auto r = write_standings_file(root, session_id, result); !r) return r;
  tlog::info("Recovered " + std::to_string(journal_snapshots) + " standings snapshots (" +
             std::to_string(journal_drivers) + " drivers) for session " + std::string(session_id));
  remove_quietly(journal);
  return {};
}

}  // namespace

void recover_session_files(TelemetryManager& m, std::string_view session_id,
                           const TelemetryFileRows* rows) {
  const std::string id(session_id);
  auto folder = session_folder(m.root, session_id);
  if (folder) {
    if (auto r = recover_active_samples(m, *folder, session_id, rows); !r) {
      tlog::warn("Failed to recover active telemetry files for session " + id + ": " +
                 r.error().text());
    }
    const std::int64_t now = clock::unix_seconds(clock::or_real(m.clock));
    if (auto r = recover_active_extended(m.root, *folder, session_id, now); !r) {
      tlog::warn("Failed to recover active extended telemetry for session " + id + ": " +
                 r.error().text());
    }
    if (auto r = recover_active_standings(m.root, *folder, session_id, now); !r) {
      tlog::warn("Failed to recover active standings for session " + id + ": " + r.error().text());
    }
  }
}

void start_session_recovery(TelemetryManager& m, std::string_view session_id,
                            const TelemetryFileRows* rows) {
  recover_session_files(m, session_id, rows);
  open_session_entries(m, session_id);
  tlog::debug("Started telemetry buffer for session " + std::string(session_id));
}

}  // namespace activity_store::manager

namespace activity_store {

std::expected<void, StoreError> recover_closed_session(TelemetrySlot& slot,
                                                       std::string_view session_id,
                                                       const TelemetryFileRows* rows) {
  if (auto r = validate_session_id(session_id); !r) return r;
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (**guard) {
    // A session open in this process still owns its journals.
    if (manager::lock((**guard)->sample_buffers)->contains(session_id)) return {};
    manager::recover_session_files(***guard, session_id, rows);
    return {};
  }
  // The slot stays empty until a session opens: a manager of its own does the recovery.
  const auto& options = slot.options();
  auto root = options.root ? options.root() : telemetry_root();
  if (!root) return std::unexpected(std::move(root.error()));
  TelemetryManager m;
  m.root = std::move(*root);
  m.clock = options.clock;
  manager::recover_session_files(m, session_id, rows);
  return {};
}

}  // namespace activity_store
