// The telemetry of the sessions being recorded: per session a buffer of 60 Hz samples,
// the extended samples and standings gathered so far, and how much of each the crash journals
// already hold. One manager serves every session; it lives in a slot that the database handle
// carries and that stays empty until the first session opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "activity_store/store/store_error.hpp"
#include "activity_store/store/telemetry_file_record.hpp"
#include "activity_store/store/telemetry_sample.hpp"
#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/extended_file.hpp"
#include "activity_store/telemetry_file/standings_file.hpp"
#include "activity_store/telemetry_file/telemetry_file_rows.hpp"
#include "support/sync.hpp"
#include "support/time.hpp"

namespace activity_store {

inline constexpr std::size_t kMaxBufferedSamples = 18000;  // five minutes at 60 Hz
// Against runaway memory only: 100 minutes at 60 Hz, about 15 MB.
inline constexpr std::size_t kHardLimitSamples = 20 * kMaxBufferedSamples;

struct TelemetryOptions {
  // The telemetry root; telemetry_root() unless a test points it elsewhere.
  std::function<std::expected<std::filesystem::path, StoreError>()> root;
  // Wall clock for file names, createdAt and retention; the real clock when null.
  const support::time::SystemClock* clock = nullptr;
  // Above this many samples, samples of laps already written to lap files are dropped.
  std::size_t max_buffered_samples = kMaxBufferedSamples;
  // At this many samples the oldest are dropped whatever they are, with a WARN.
  std::size_t hard_limit_samples = kHardLimitSamples;
};

// A lap's samples stay until its lap file is written, however long the lap: only samples of
// laps already written (pushed after their file) count against max_samples; hard_limit guards
// memory.
struct SessionSampleBuffer {
  std::vector<TelemetrySample> samples;  // oldest first, never more than hard_limit
  std::size_t max_samples = kMaxBufferedSamples;
  std::size_t hard_limit = kHardLimitSamples;
  std::set<std::uint16_t> written_laps;  // laps whose lap file was written
  std::size_t written_samples = 0;       // buffered samples of those laps
};

template <class K, class V>
using SharedMap = support::Mutex<std::map<K, V, std::less<>>>;

// Map locks are always taken inside the slot lock, in the order of the members below.
struct TelemetryManager {
  std::filesystem::path root;
  SharedMap<std::string, SessionSampleBuffer> sample_buffers;
  SharedMap<std::string, std::vector<ExtendedSample>> extended_buffers;
  SharedMap<std::string, StandingsData> standings_buffers;
  SharedMap<std::string, std::size_t> journaled_samples;
  SharedMap<std::string, std::size_t> journaled_extended;
  SharedMap<std::string, std::size_t> journaled_snapshots;
  std::size_t max_buffered_samples = kMaxBufferedSamples;
  std::size_t hard_limit_samples = kHardLimitSamples;
  const support::time::SystemClock* clock = nullptr;
};

class TelemetrySlot {
 public:
  explicit TelemetrySlot(TelemetryOptions options = {});
  TelemetrySlot(const TelemetrySlot&) = delete;
  TelemetrySlot& operator=(const TelemetrySlot&) = delete;

  const TelemetryOptions& options() const { return options_; }
  // The slot lock: held for the whole of every telemetry operation.
  support::Mutex<std::unique_ptr<TelemetryManager>>& manager() { return manager_; }

 private:
  TelemetryOptions options_;
  support::Mutex<std::unique_ptr<TelemetryManager>> manager_;
};

using SharedTelemetrySlot = std::shared_ptr<TelemetrySlot>;

// Creates the manager when the slot is empty, recovers the session's journals, then opens fresh
// buffers for it (an open session starts again).
std::expected<void, StoreError> init_session_telemetry(TelemetrySlot& slot,
                                                       std::string_view session_id);
// The same, with each recovered lap written into the lap's own file (merged with what that file
// holds) and given its `telemetry_files` row, so that nothing recovered sits beside the lap files.
std::expected<void, StoreError> init_session_telemetry(TelemetrySlot& slot,
                                                       const TelemetryFileRows& rows,
                                                       std::string_view session_id);

// A session that is not open drops what is pushed.
std::expected<void, StoreError> push_sample(TelemetrySlot& slot, std::string_view session_id,
                                            const TelemetrySample& sample);
std::expected<void, StoreError> push_samples(TelemetrySlot& slot, std::string_view session_id,
                                             std::span<const TelemetrySample> samples);
std::expected<void, StoreError> push_extended_sample(TelemetrySlot& slot,
                                                     std::string_view session_id,
                                                     const ExtendedSample& sample);
std::expected<void, StoreError> push_standings(TelemetrySlot& slot, std::string_view session_id,
                                               std::span<const StandingsDriver> drivers,
                                               StandingsSnapshot snapshot);

// The newest min(buffered, max_count) samples, oldest first. Empty before any session opened.
std::expected<std::vector<TelemetrySample>, StoreError> live_samples(TelemetrySlot& slot,
                                                                     std::string_view session_id,
                                                                     std::size_t max_count);

// Cuts the lap's samples out of the buffer and writes them as its lap file with its row. A lap
// file whose samples all come before them (the lap's head, recovered after a crash of the
// recording) keeps them in front. Nothing when the lap has no samples.
std::expected<std::optional<TelemetryFileRecord>, StoreError> flush_lap_file(
    TelemetrySlot& slot, const TelemetryFileRows& rows, std::string_view session_id,
    std::int32_t lap);

// The samples of a stored lap file; no session needs to be open.
std::expected<std::vector<TelemetrySample>, StoreError> read_lap_telemetry(
    std::string_view session_id, std::int32_t lap);
std::expected<std::vector<TelemetrySample>, StoreError> read_lap_telemetry_at(
    const std::filesystem::path& root, std::string_view session_id, std::int32_t lap);
// Keeping at most `max_samples` of them (read_telemetry_file with a bound).
std::expected<BoundedSamples, StoreError> read_lap_telemetry_at(const std::filesystem::path& root,
                                                                std::string_view session_id,
                                                                std::int32_t lap,
                                                                std::uint64_t max_samples);

// Checkpoints: append what is new since the last one to the session's journal; the number of
// items appended (0: nothing new, nothing written).
std::expected<std::size_t, StoreError> flush_active_samples(TelemetrySlot& slot,
                                                            std::string_view session_id);
std::expected<std::size_t, StoreError> flush_active_extended(TelemetrySlot& slot,
                                                             std::string_view session_id);
std::expected<std::size_t, StoreError> flush_active_standings(TelemetrySlot& slot,
                                                              std::string_view session_id);

// Closes the session: leftover samples become incomplete-lap files with rows, then
// extended.bin and standings.bin, then the journals go. The rows written, in file order.
std::expected<std::vector<TelemetryFileRecord>, StoreError> end_session_telemetry(
    TelemetrySlot& slot, const TelemetryFileRows& rows, std::string_view session_id);

// Turns the journals of a session that was closed without its end (a crash) into files and
// deletes them, without opening the session; a session open in this process is left alone.
// With `rows`, recovered laps go into their lap files with rows, as init_session_telemetry does.
std::expected<void, StoreError> recover_closed_session(TelemetrySlot& slot,
                                                       std::string_view session_id,
                                                       const TelemetryFileRows* rows = nullptr);

// Retention over the slot's telemetry root; never removes the folder of an open session.
std::expected<std::int32_t, StoreError> cleanup_old_telemetry(TelemetrySlot& slot,
                                                              const TelemetryFileRows& rows,
                                                              std::int32_t days_to_keep);

}  // namespace activity_store
