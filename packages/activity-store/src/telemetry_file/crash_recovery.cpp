// Turning the journals a crashed session left behind into files, when that session opens again.
#include <map>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/journal.hpp"
#include "activity_store/telemetry_file/layout.hpp"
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
                                                       std::string_view session_id) {
  const auto journal = folder / samples_journal_name(session_id);
  if (!fileio::exists(journal)) return {};
  tlog::info("Recovering active telemetry file for session " + std::string(session_id));
  std::vector<TelemetrySample> recovered;
  auto read = read_chunks(journal, kSampleTexts, [&](const Bytes& payload) -> std::string {
    auto samples = decode_samples(payload);
    if (!samples) return samples.error();
    recovered.insert(recovered.end(), samples->begin(), samples->end());
    return {};
  });
  if (!read) return read;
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
    // A lap counts as saved only when its lap file reads back; a file cut short by the crash
    // leaves the lap to the journal.
    const auto lap_path = folder / lap_file_name(lap);
    if (fileio::exists(lap_path) && read_telemetry_file(lap_path).has_value()) {
      tlog::debug("Lap " + std::to_string(lap) + " already has a file, skipping recovery");
      continue;
    }
    auto written =
        write_telemetry_file(folder / recovered_lap_file_name(lap, now), samples, kLapSampleRate);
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
                                                        std::string_view session_id) {
  const auto journal = folder / extended_journal_name(session_id);
  if (!fileio::exists(journal)) return {};
  tlog::info("Recovering active extended telemetry for session " + std::string(session_id));
  std::vector<ExtendedSample> recovered;
  auto read = read_chunks(journal, kExtendedTexts, [&](const Bytes& payload) -> std::string {
    auto samples = decode_extended_samples(payload);
    if (!samples) return samples.error();
    recovered.insert(recovered.end(), samples->begin(), samples->end());
    return {};
  });
  if (!read) return read;
  if (recovered.empty()) {
    remove_quietly(journal);
    return {};
  }
  tlog::info("Recovered " + std::to_string(recovered.size()) +
             " extended telemetry samples from crashed session " + std::string(session_id));
  std::vector<ExtendedSample> result;
  if (fileio::exists(folder / kExtendedFileName)) {
    auto existing = read_extended_file(root, session_id);
    if (existing && !existing->empty()) {
      result = std::move(*existing);
      result.insert(result.end(), recovered.begin(), recovered.end());
      std::stable_sort(result.begin(), result.end(),
                       [](const ExtendedSample& a, const ExtendedSample& b) {
                         return a.sessionTime < b.sessionTime;
                       });
    }
  }
  if (result.empty()) result = std::move(recovered);
  if (auto r = write_extended_file(root, session_id, result); !r) return r;
  remove_quietly(journal);
  return {};
}

std::expected<void, StoreError> recover_active_standings(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder,
                                                         std::string_view session_id) {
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
  if (auto r = write_standings_file(root, session_id, merged); !r) return r;
  tlog::info("Recovered " + std::to_string(merged.snapshots.size()) + " standings snapshots (" +
             std::to_string(merged.drivers.size()) + " drivers) for session " +
             std::string(session_id));
  remove_quietly(journal);
  return {};
}

}  // namespace

void recover_session_files(TelemetryManager& m, std::string_view session_id) {
  const std::string id(session_id);
  auto folder = session_folder(m.root, session_id);
  if (folder) {
    if (auto r = recover_active_samples(m, *folder, session_id); !r) {
      tlog::warn("Failed to recover active telemetry files for session " + id + ": " +
                 r.error().text());
    }
    if (auto r = recover_active_extended(m.root, *folder, session_id); !r) {
      tlog::warn("Failed to recover active extended telemetry for session " + id + ": " +
                 r.error().text());
    }
    if (auto r = recover_active_standings(m.root, *folder, session_id); !r) {
      tlog::warn("Failed to recover active standings for session " + id + ": " + r.error().text());
    }
  }
}

void start_session_recovery(TelemetryManager& m, std::string_view session_id) {
  recover_session_files(m, session_id);
  open_session_entries(m, session_id);
  tlog::debug("Started telemetry buffer for session " + std::string(session_id));
}

}  // namespace activity_store::manager

namespace activity_store {

std::expected<void, StoreError> recover_closed_session(TelemetrySlot& slot,
                                                       std::string_view session_id) {
  if (auto r = validate_session_id(session_id); !r) return r;
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (**guard) {
    // A session open in this process still owns its journals.
    if (manager::lock((**guard)->sample_buffers)->contains(session_id)) return {};
    manager::recover_session_files(***guard, session_id);
    return {};
  }
  // The slot stays empty until a session opens: a manager of its own does the recovery.
  const auto& options = slot.options();
  auto root = options.root ? options.root() : telemetry_root();
  if (!root) return std::unexpected(std::move(root.error()));
  TelemetryManager m;
  m.root = std::move(*root);
  m.clock = options.clock;
  manager::recover_session_files(m, session_id);
  return {};
}

}  // namespace activity_store
