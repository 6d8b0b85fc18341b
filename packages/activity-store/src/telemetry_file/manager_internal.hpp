// Shared steps of the telemetry manager's operations: taking the slot, the manager's root and
// clock, and opening a session's entries.
#pragma once

#include <expected>
#include <string_view>

#include "activity_store/telemetry_file/telemetry_manager.hpp"

namespace activity_store::manager {

using SlotGuard = support::Mutex<std::unique_ptr<TelemetryManager>>::Guard;

// The slot lock, or "Lock poisoned: ..." as InvalidData.
std::expected<SlotGuard, StoreError> lock_slot(TelemetrySlot& slot);
// The manager in a locked slot, or "Telemetry manager not initialized".
std::expected<TelemetryManager*, StoreError> require(const SlotGuard& guard);

// Map locks are short steps that cannot fail half-way; a poisoned one is used as it is.
template <class M>
auto lock(M& map) {
  return map.lock_ignoring_poison();
}

// Replaces the session's six entries with empty ones (buffer reserved at the limit, counts 0).
void open_session_entries(TelemetryManager& m, std::string_view session_id);

// Recounts the buffered samples of laps already written to lap files.
void count_written_samples(SessionSampleBuffer& buffer);

// Reads the session's journals back into files, then deletes them; never fails. With `rows`, a
// recovered lap's samples go into the lap's own file (merged with what it holds) and its row;
// without, into a recovered-lap file beside it.
void recover_session_files(TelemetryManager& m, std::string_view session_id,
                           const TelemetryFileRows* rows = nullptr);
// The recovery above, then fresh entries for the session.
void start_session_recovery(TelemetryManager& m, std::string_view session_id,
                            const TelemetryFileRows* rows = nullptr);

// A row for a file just written: times and frames of its first and last sample.
TelemetryFileRecord file_row(std::string id, std::string_view session_id, std::int32_t lap,
                             std::string relative_path, std::uint64_t size,
                             std::span<const TelemetrySample> samples, ActivitySource source,
                             const support::time::SystemClock& clock);

}  // namespace activity_store::manager
