// Checkpoints: what a session gathered since the last one becomes one chunk of its journal.
#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/journal.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "activity_store/telemetry_file/telemetry_manager.hpp"
#include "file_io.hpp"
#include "manager_internal.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

using manager::lock;

namespace {

// Compresses the payload and appends it as one chunk; the counts move only when this succeeds.
std::expected<void, StoreError> append_payload(const std::filesystem::path& folder,
                                               const std::string& journal_name,
                                               const Bytes& payload, std::string_view compress_text,
                                               bool buffered) {
  // The folder is created before compressing, so a compression failure can leave an empty folder
  // behind but never a partial chunk.
  if (auto r = fileio::create_dirs(folder); !r) return r;
  auto frame = compress_payload(payload);
  if (!frame) {
    return std::unexpected(StoreError::invalid_data(std::string(compress_text) + frame.error()));
  }
  return append_journal_chunk(folder / journal_name, *frame, buffered);
}

// Shared by the sample and extended flushes; the member pointers choose which buffer and which
// count are used. Returns how many items were appended, or 0 when the session has no buffer or
// nothing new. With 160 items buffered and a count of 100, the last 60 are written and the count
// becomes 160; if the write fails it stays at 100 and the next call takes those 60 again.
template <class Item, class BufferMap, class Encode, class NameFn>
std::expected<std::size_t, StoreError> flush_buffer(
    TelemetrySlot& slot, std::string_view session_id, BufferMap TelemetryManager::*buffers_member,
    SharedMap<std::string, std::size_t> TelemetryManager::*counts_member, Encode encode,
    NameFn journal_name, std::string_view compress_text, std::string_view flushed_text) {
  // Held until the function returns, so anyone else who needs the slot waits through the
  // compression and the file write.
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto mp = manager::require(*guard);
  if (!mp) return std::unexpected(std::move(mp.error()));
  TelemetryManager& m = **mp;

  std::vector<Item> fresh;
  std::size_t new_count = 0;
  {
    // The map locks cover only the copy into fresh and are released before encoding and disk work.
    // The buffer map is locked before the counts, the same order as in flush_active_standings.
    auto buffers = lock(m.*buffers_member);
    auto it = buffers->find(session_id);
    if (it == buffers->end()) return std::size_t{0};
    // Sample buffers wrap their vector in a struct while the other kind is the vector itself. The
    // explicit reference return type avoids copying the whole buffer.
    const auto& items = [&]() -> const std::vector<Item>& {
      if constexpr (std::is_same_v<Item, TelemetrySample>) {
        return it->second.samples;
      } else {
        return it->second;
      }
    }();
    auto counts = lock(m.*counts_member);
    auto c = counts->find(session_id);
    // A session without an entry has nothing journaled yet, so its first checkpoint writes the
    // whole buffer.
    const std::size_t count = c == counts->end() ? 0 : c->second;
    // Also guards the iterator arithmetic below, which needs count to lie within items.
    if (items.size() <= count) return std::size_t{0};
    fresh.assign(items.begin() + static_cast<std::ptrdiff_t>(count), items.end());
    new_count = items.size();
  }
  // The slot stays held, so the buffer cannot change before the count is moved below.
  auto folder = session_folder(m.root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto r =
          append_payload(*folder, journal_name(session_id), encode(fresh), compress_text, true);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  (*lock(m.*counts_member))[std::string(session_id)] = new_count;
  std::string line(flushed_text);
  // The first placeholder takes the item count and the second the session id. flushed_text must
  // contain both, because replace throws when find returns npos.
  line.replace(line.find("{}"), 2, std::to_string(fresh.size()));
  line.replace(line.find("{}"), 2, std::string(session_id));
  tlog::debug(line);
  return fresh.size();
}

}  // namespace

// Each chunk is a full sequence with its own count, so it can be decoded without the chunks before
// it.
std::expected<std::size_t, StoreError> flush_active_samples(TelemetrySlot& slot,
                                                            std::string_view session_id) {
  return flush_buffer<TelemetrySample>(
      slot, session_id, &TelemetryManager::sample_buffers, &TelemetryManager::journaled_samples,
      [](const std::vector<TelemetrySample>& s) { return encode_sample_sequence(s); },
      samples_journal_name, "Failed to compress active samples: ",
      "Flushed {} active telemetry samples to disk for session {}");
}

std::expected<std::size_t, StoreError> flush_active_extended(TelemetrySlot& slot,
                                                             std::string_view session_id) {
  return flush_buffer<ExtendedSample>(
      slot, session_id, &TelemetryManager::extended_buffers, &TelemetryManager::journaled_extended,
      [](const std::vector<ExtendedSample>& s) { return encode_extended_samples(s); },
      extended_journal_name, "Failed to compress extended active samples: ",
      "Flushed {} active extended telemetry samples to disk for session {}");
}

// Works like flush_buffer, but keeps both map locks until it returns. That keeps the reference to
// the buffered snapshots valid through the file write, after which their number becomes the new
// count.
std::expected<std::size_t, StoreError> flush_active_standings(TelemetrySlot& slot,
                                                              std::string_view session_id) {
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto mp = manager::require(*guard);
  if (!mp) return std::unexpected(std::move(mp.error()));
  TelemetryManager& m = **mp;

  auto buffers = lock(m.standings_buffers);
  auto it = buffers->find(session_id);
  if (it == buffers->end()) return std::size_t{0};
  auto counts = lock(m.journaled_snapshots);
  auto c = counts->find(session_id);
  const std::size_t count = c == counts->end() ? 0 : c->second;
  const auto& snapshots = it->second.snapshots;
  if (snapshots.size() <= count) return std::size_t{0};

  StandingsData chunk;
  // Every chunk repeats the whole driver list, while the snapshots are only those added since the
  // last checkpoint.
  chunk.drivers = it->second.drivers;
  chunk.snapshots.assign(snapshots.begin() + static_cast<std::ptrdiff_t>(count), snapshots.end());
  // Encoded apart from the compression because the limit below applies to the uncompressed size,
  // which is what decompression has to reproduce.
  const Bytes payload = encode_standings(chunk);
  // Recovery decompresses a standings chunk into at most 16 MiB; a larger one could never be
  // read back.
  if (payload.size() > kMaxStandingsChunk) {
    // Returns before anything reaches the journal, so the count still matches what is on disk.
    return std::unexpected(StoreError::invalid_data(
        "Failed to serialize standings chunk: " + std::to_string(payload.size()) +
        " bytes exceed the limit of " + std::to_string(kMaxStandingsChunk) + " bytes"));
  }
  auto folder = session_folder(m.root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto r = append_payload(*folder, standings_journal_name(session_id), payload,
                              "Failed to compress standings chunk: ", false);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  (*counts)[std::string(session_id)] = snapshots.size();
  tlog::debug("Flushed " + std::to_string(chunk.snapshots.size()) +
              " standings snapshots to active file for session " + std::string(session_id));
  return chunk.snapshots.size();
}

}  // namespace activity_store
