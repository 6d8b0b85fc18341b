/*
 * Buffers live telemetry in memory per session, turns a lap into a file plus a row, and removes
 * old telemetry. A session has to be opened first: the first open builds the one manager behind
 * the slot, and pushes and flushes fail without it. Pushes append to the session's buffers,
 * live_samples copies the newest samples out, and flush_lap_file writes a lap's file before it
 * takes the lap out of the buffer. Code that touches the manager holds the slot's lock, then the
 * locks of single maps inside it. A session's journaled count is a position in its sample buffer,
 * so whatever removes samples has to move it too.
 */
#include "activity_store/telemetry_file/telemetry_manager.hpp"

#include <algorithm>

#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "clock.hpp"
#include "file_io.hpp"
#include "manager_internal.hpp"
#include "telemetry_log.hpp"

namespace activity_store {

namespace manager {

// The returned guard owns the lock, so the slot stays held until the caller lets the guard go.
// Success says nothing about the manager inside, which is null until a session has been opened.
std::expected<SlotGuard, StoreError> lock_slot(TelemetrySlot& slot) {
  auto guard = slot.manager().lock();
  if (!guard) return std::unexpected(StoreError::poisoned(guard.error()));
  return std::move(*guard);
}

// The pointer is borrowed from the guarded slot, which keeps ownership; use it only while the
// guard is alive.
std::expected<TelemetryManager*, StoreError> require(const SlotGuard& guard) {
  if (!*guard)
    return std::unexpected(StoreError::invalid_data("Telemetry manager not initialized"));
  return guard->get();
}

// Assigns fresh entries, so buffers and journaled counts already held under this id are discarded.
// Pushes look a session up by these entries and ignore one that has none.
void open_session_entries(TelemetryManager& m, std::string_view session_id) {
  const std::string id(session_id);
  {
    // The block ends this lock before the other maps are locked, each for a single statement.
    auto buffers = lock(m.sample_buffers);
    SessionSampleBuffer buffer;
    buffer.max_samples = m.max_buffered_samples;
    buffer.hard_limit = m.hard_limit_samples;
    buffer.samples.reserve(m.max_buffered_samples);
    (*buffers)[id] = std::move(buffer);
  }
  (*lock(m.extended_buffers))[id] = {};
  (*lock(m.standings_buffers))[id] = {};
  (*lock(m.journaled_samples))[id] = 0;
  (*lock(m.journaled_extended))[id] = 0;
  (*lock(m.journaled_snapshots))[id] = 0;
}

TelemetryFileRecord file_row(std::string id, std::string_view session_id, std::int32_t lap,
                             std::string relative_path, std::uint64_t size,
                             std::span<const TelemetrySample> samples, ActivitySource source,
                             const support::time::SystemClock& clock) {
  // Needs at least one sample, as front() and back() are read unchecked. Start and end come from
  // the first and last elements rather than a search for extremes, so the samples must be in
  // recording order.
  TelemetryFileRecord row;
  row.id = std::move(id);
  row.sessionId = std::string(session_id);
  row.lap = lap;
  row.filePath = std::move(relative_path);
  row.fileSize = static_cast<std::int64_t>(size);
  row.sampleCount = static_cast<std::int32_t>(samples.size());
  row.startTime = samples.front().sessionTime;
  row.endTime = samples.back().sessionTime;
  row.startFrame = samples.front().replayFrame;
  row.endFrame = samples.back().replayFrame;
  row.source = source;
  row.createdAt = clock::rfc3339_now(clock);
  return row;
}

void count_written_samples(SessionSampleBuffer& buffer) {
  // Counts from scratch, for callers that cannot tell by subtraction how many samples of written
  // laps are left.
  buffer.written_samples = static_cast<std::size_t>(
      std::count_if(buffer.samples.begin(), buffer.samples.end(),
                    [&](const TelemetrySample& s) { return buffer.written_laps.contains(s.lap); }));
}

}  // namespace manager

using manager::lock;

TelemetrySlot::TelemetrySlot(TelemetryOptions options) : options_(std::move(options)) {}

namespace {

std::expected<void, StoreError> open_session_telemetry(TelemetrySlot& slot,
                                                       std::string_view session_id,
                                                       const TelemetryFileRows* rows) {
  // An id that cannot name a folder never opens: recovery and every later write would build
  // paths from it.
  if (auto r = validate_session_id(session_id); !r) return r;
  // The slot stays locked from here through the start of recovery, so no push or flush sees a
  // session halfway open.
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Only the first open builds the manager; later sessions share its root, limits and clock. It
  // goes into the slot after the root is resolved and its folder created, so a failure leaves the
  // slot empty and the next open tries again.
  if (!**guard) {
    const auto& options = slot.options();
    auto root = options.root ? options.root() : telemetry_root();
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto r = fileio::create_dirs(*root); !r) return r;
    auto m = std::make_unique<TelemetryManager>();
    m->root = std::move(*root);
    // A limit of 0 becomes 1, and the hard limit is never below the soft one: options of 100 and
    // 50 give 100 and 100.
    m->max_buffered_samples = std::max<std::size_t>(options.max_buffered_samples, 1);
    m->hard_limit_samples = std::max(options.hard_limit_samples, m->max_buffered_samples);
    m->clock = options.clock;
    **guard = std::move(m);
  }
  TelemetryManager& m = ***guard;
  manager::start_session_recovery(m, session_id, rows);
  tlog::write(support::log::Level::Info, tlog::kStoreTarget,
              "Telemetry recording initialized for session " + std::string(session_id));
  return {};
}

}  // namespace

std::expected<void, StoreError> init_session_telemetry(TelemetrySlot& slot,
                                                       std::string_view session_id) {
  return open_session_telemetry(slot, session_id, nullptr);
}

std::expected<void, StoreError> init_session_telemetry(TelemetrySlot& slot,
                                                       const TelemetryFileRows& rows,
                                                       std::string_view session_id) {
  // The rows are passed by pointer so that both overloads share one path; null stands for an open
  // without rows.
  return open_session_telemetry(slot, session_id, &rows);
}

namespace {

// Removes up to `limit` of the oldest samples for which `drop` holds, keeping the others in
// order; the journaled count, a position in the buffer, moves with them. Answers how many went.
template <class Drop>
std::size_t drop_oldest(TelemetryManager& m, std::string_view session_id,
                        SessionSampleBuffer& buffer, std::size_t limit, Drop drop) {
  // The caller already holds the sample_buffers lock, and this one is taken second. flush_lap_file
  // nests the two in the same order; reversing it in one place could deadlock.
  auto journaled = lock(m.journaled_samples);
  auto j = journaled->find(session_id);
  std::size_t count = j != journaled->end() ? j->second : 0;
  std::size_t removed = 0;
  std::size_t removed_journaled = 0;
  auto& samples = buffer.samples;
  std::size_t out = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (removed < limit && drop(samples[i])) {
      ++removed;
      // Indexes below count are the journaled ones. With a count of 5 and indexes 0, 1 and 6
      // removed, two of them were journaled and the count becomes 3.
      if (i < count) ++removed_journaled;
      continue;
    }
    // Compacts in place: out never passes i, so no unread sample is overwritten, and nothing is
    // copied until the first removal.
    if (out != i) samples[out] = samples[i];
    ++out;
  }
  samples.resize(out);
  if (j != journaled->end()) j->second = count - removed_journaled;
  return removed;
}

// One push with the slot held.
void append_sample(TelemetryManager& m, std::string_view session_id,
                   const TelemetrySample& sample) {
  auto buffers = lock(m.sample_buffers);
  auto it = buffers->find(session_id);
  // A session without an entry is skipped silently, and the push still reports success.
  if (it == buffers->end()) return;
  auto& buffer = it->second;
  // Removing a tenth at a time spares a full buffer from being compacted on each push: a maximum
  // of 1000 frees up to 100. The floor of 1 keeps small buffers from freeing nothing.
  const std::size_t k = std::max<std::size_t>(buffer.max_samples / 10, 1);
  const auto written = [&](const TelemetrySample& s) {
    return buffer.written_laps.contains(s.lap);
  };
  // The soft limit gives up only samples of laps already in a file. When there are none, the
  // buffer grows past max_samples towards the hard limit.
  if (buffer.samples.size() >= buffer.max_samples && buffer.written_samples > 0) {
    buffer.written_samples -= drop_oldest(m, session_id, buffer, k, written);
  }
  // At the hard limit the oldest samples go whatever their lap, which is why it warns. Some of
  // them may belong to written laps, so the count is taken anew. With limits of 1000 and 5000, a
  // buffer of 5000 falls to 4900 before the new sample is added.
  if (buffer.samples.size() >= buffer.hard_limit) {
    const std::size_t n = drop_oldest(m, session_id, buffer, k, [](const auto&) { return true; });
    manager::count_written_samples(buffer);
    tlog::write(support::log::Level::Warn, tlog::kStoreTarget,
                "Telemetry buffer of session " + std::string(session_id) + " reached " +
                    std::to_string(buffer.hard_limit) + " samples; dropped the oldest " +
                    std::to_string(n));
  }
  buffer.samples.push_back(sample);
  // A sample can arrive for a lap that has already been flushed; counting it here lets the soft
  // limit find it.
  if (written(sample)) ++buffer.written_samples;
}

}  // namespace

std::expected<void, StoreError> push_sample(TelemetrySlot& slot, std::string_view session_id,
                                            const TelemetrySample& sample) {
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto m = manager::require(*guard);
  if (!m) return std::unexpected(std::move(m.error()));
  append_sample(**m, session_id, sample);
  return {};
}

std::expected<void, StoreError> push_samples(TelemetrySlot& slot, std::string_view session_id,
                                             std::span<const TelemetrySample> samples) {
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto m = manager::require(*guard);
  if (!m) return std::unexpected(std::move(m.error()));
  // One hold of the slot covers the whole batch, so a flush cannot fall between two of its
  // samples.
  for (const auto& s : samples) append_sample(**m, session_id, s);
  return {};
}

std::expected<void, StoreError> push_extended_sample(TelemetrySlot& slot,
                                                     std::string_view session_id,
                                                     const ExtendedSample& sample) {
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto m = manager::require(*guard);
  if (!m) return std::unexpected(std::move(m.error()));
  auto buffers = lock((*m)->extended_buffers);
  if (auto it = buffers->find(session_id); it != buffers->end()) it->second.push_back(sample);
  return {};
}

std::expected<void, StoreError> push_standings(TelemetrySlot& slot, std::string_view session_id,
                                               std::span<const StandingsDriver> drivers,
                                               StandingsSnapshot snapshot) {
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto m = manager::require(*guard);
  if (!m) return std::unexpected(std::move(m.error()));
  auto buffers = lock((*m)->standings_buffers);
  if (auto it = buffers->find(session_id); it != buffers->end()) {
    // Drivers are merged into one list per session, while each snapshot is appended on its own.
    merge_drivers(it->second.drivers, drivers);
    it->second.snapshots.push_back(std::move(snapshot));
  }
  return {};
}

std::expected<std::vector<TelemetrySample>, StoreError> live_samples(TelemetrySlot& slot,
                                                                     std::string_view session_id,
                                                                     std::size_t max_count) {
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Before any open this answers with an empty list, where the pushes report an error.
  if (!**guard) return std::vector<TelemetrySample>{};
  auto buffers = lock((**guard)->sample_buffers);
  auto it = buffers->find(session_id);
  if (it == buffers->end()) return std::vector<TelemetrySample>{};
  const auto& samples = it->second.samples;
  // Keeps the newest max_count samples: 500 held and 120 asked for start at index 380. The
  // comparison comes first because the unsigned subtraction would wrap when fewer are held.
  const std::size_t first = samples.size() > max_count ? samples.size() - max_count : 0;
  return std::vector<TelemetrySample>(samples.begin() + static_cast<std::ptrdiff_t>(first),
                                      samples.end());
}

std::expected<std::optional<TelemetryFileRecord>, StoreError> flush_lap_file(
    TelemetrySlot& slot, const TelemetryFileRows& rows, std::string_view session_id,
    std::int32_t lap) {
  // Held until the return, file work included. Pushes wait meanwhile, so no sample of the lap can
  // arrive between the copy below and its removal from the buffer.
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto mp = manager::require(*guard);
  if (!mp) return std::unexpected(std::move(mp.error()));
  TelemetryManager& m = **mp;

  // Without the range check the cast would wrap, and lap 65536 would match the samples of lap 0. A
  // lap out of range matches nothing and ends in an empty result.
  const bool in_range = lap >= 0 && lap <= 65535;
  const auto of_lap = [&](const TelemetrySample& s) {
    return in_range && s.lap == static_cast<std::uint16_t>(lap);
  };
  // The lap's samples leave the buffer only once their file is written: a write that fails (a
  // full disk, a folder made read-only) keeps them for the next attempt.
  std::vector<TelemetrySample> lap_samples;
  {
    auto buffers = lock(m.sample_buffers);
    auto it = buffers->find(session_id);
    if (it == buffers->end()) return std::optional<TelemetryFileRecord>();
    for (const auto& s : it->second.samples) {
      if (of_lap(s)) lap_samples.push_back(s);
    }
  }
  auto take_out = [&] {
    auto buffers = lock(m.sample_buffers);
    auto it = buffers->find(session_id);
    if (it == buffers->end()) return;
    auto journaled = lock(m.journaled_samples);
    // Creates a count of 0 if the session has none. With laps 3, 3, 4, 4, 4 buffered and a count
    // of 4, taking out lap 3 leaves three samples, of which two are journaled.
    std::size_t& count = (*journaled)[std::string(session_id)];
    std::vector<TelemetrySample> remainder;
    remainder.reserve(it->second.samples.size());
    std::size_t still_journaled = 0;
    bool taken = false;
    for (std::size_t i = 0; i < it->second.samples.size(); ++i) {
      const auto& s = it->second.samples[i];
      if (of_lap(s)) {
        taken = true;
      } else {
        // Only samples the journal really holds stay counted; newer ones are offered to the
        // next checkpoint.
        if (i < count) ++still_journaled;
        remainder.push_back(s);
      }
    }
    it->second.samples = std::move(remainder);
    count = still_journaled;
    if (taken) {
      // Samples of this lap pushed from now on are the first the buffer may let go.
      it->second.written_laps.insert(static_cast<std::uint16_t>(lap));
      manager::count_written_samples(it->second);
    }
  };
  // No file or row is made for a lap without samples, and the lap is not marked as written.
  if (lap_samples.empty()) {
    take_out();
    return std::optional<TelemetryFileRecord>();
  }

  auto folder = session_folder(m.root, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto r = fileio::create_dirs(*folder); !r) return std::unexpected(std::move(r.error()));
  const std::string name = lap_file_name(lap);
  const auto path = *folder / name;
  if (fileio::exists(path)) {
    // The lap's head, recovered after the recording that drove it died, stays in front of the
    // rest; a file of anything else is replaced as before.
    auto head = read_lap_file(path);
    // A head ending at 40.2 is joined to samples starting at 40.3. If the buffer starts at or
    // before the head's end, or the file cannot be read, the buffered samples alone are written.
    if (head && !head->empty() && head->back().sessionTime < lap_samples.front().sessionTime) {
      head->insert(head->end(), lap_samples.begin(), lap_samples.end());
      lap_samples = std::move(*head);
    }
  }
  if (auto r = write_telemetry_file(path, lap_samples, kLapSampleRate); !r) {
    return std::unexpected(std::move(r.error()));
  }
  take_out();
  auto size = fileio::size_of(path);
  if (!size) return std::unexpected(std::move(size.error()));
  // The id depends only on session and lap, such as tf_abc_3, so flushing a lap again hands the
  // upsert the same id. Count and times describe the joined samples, head included.
  TelemetryFileRecord row =
      manager::file_row("tf_" + std::string(session_id) + "_" + std::to_string(lap), session_id,
                        lap, relative_file_path(session_id, name), *size, lap_samples,
                        rows.source(), clock::or_real(m.clock));
  tlog::info("Flushed lap " + std::to_string(lap) + " to file: " +
             std::to_string(lap_samples.size()) + " samples, " + std::to_string(*size) + " bytes");
  if (auto r = rows.upsert_telemetry_file(row); !r) return std::unexpected(std::move(r.error()));
  return std::optional<TelemetryFileRecord>(std::move(row));
}

std::expected<std::vector<TelemetrySample>, StoreError> read_lap_telemetry_at(
    const std::filesystem::path& root, std::string_view session_id, std::int32_t lap) {
  auto path = lap_file_path(root, session_id, lap);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_lap_file(*path);
}

std::expected<BoundedSamples, StoreError> read_lap_telemetry_at(const std::filesystem::path& root,
                                                                std::string_view session_id,
                                                                std::int32_t lap,
                                                                std::uint64_t max_samples) {
  auto path = lap_file_path(root, session_id, lap);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_telemetry_file(*path, max_samples);
}

std::expected<std::vector<TelemetrySample>, StoreError> read_lap_telemetry(
    std::string_view session_id, std::int32_t lap) {
  // Uses the default root; a root set in a slot's options is not consulted here.
  auto root = telemetry_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return read_lap_telemetry_at(*root, session_id, lap);
}

std::expected<std::int32_t, StoreError> cleanup_old_telemetry(TelemetrySlot& slot,
                                                              const TelemetryFileRows& rows,
                                                              std::int32_t days_to_keep) {
  // Zero days is accepted; only negative values are refused, before anything is locked or removed.
  if (days_to_keep < 0) {
    return std::unexpected(StoreError::invalid_data("daysToKeep must not be negative, got " +
                                                    std::to_string(days_to_keep)));
  }
  // Chosen the same way as when a session opens, and from the options rather than the manager, so
  // cleanup also works before the first open.
  auto root = slot.options().root ? slot.options().root() : telemetry_root();
  if (!root) return std::unexpected(std::move(root.error()));
  // Held for the folder step, so that no session opens between listing the open ones and
  // removing folders.
  auto guard = manager::lock_slot(slot);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // An id counts as open if any of the three buffer maps has it, and may be listed more than once.
  std::vector<std::string> open;
  if (**guard) {
    TelemetryManager& m = ***guard;
    for (const auto& [id, buffer] : *lock(m.sample_buffers)) open.push_back(id);
    for (const auto& [id, buffer] : *lock(m.extended_buffers)) open.push_back(id);
    for (const auto& [id, buffer] : *lock(m.standings_buffers)) open.push_back(id);
  }
  const auto& clock = clock::or_real(slot.options().clock);
  return cleanup_old_telemetry_at(rows, *root, days_to_keep, clock, open);
}

}  // namespace activity_store
