#include "time_window_read.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

#include "activity_store/telemetry_file/container.hpp"
#include "answer_buffer.hpp"
#include "sample_json.hpp"

namespace activity_store::plugin_detail {
namespace {

using Run = std::vector<TelemetrySample>;

bool earlier(const TelemetrySample& a, const TelemetrySample& b) {
  return a.sessionTime < b.sessionTime;
}

// The runs (each already in time order, in listing order) merged as one stable sort of their
// concatenation would order them: by time, ties to the earlier run, then to file order. Written
// straight as JSON; no merged copy of the samples is made.
std::string merged_json(const std::vector<Run>& runs) {
  std::size_t total = 0;
  for (const Run& run : runs) total += run.size();
  std::string out = answer_buffer(2 + total * (kMaxSampleJson + 1));
  out.push_back('[');
  bool first = true;
  const auto emit = [&](const TelemetrySample& s) {
    if (!first) out.push_back(',');
    first = false;
    append_sample_json(out, s);
  };

  // Laps follow each other, so usually the runs, taken by first time, do not overlap: then the
  // answer is each run in turn.
  std::vector<std::size_t> order(runs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&runs](std::size_t a, std::size_t b) {
    return earlier(runs[a].front(), runs[b].front());
  });
  bool disjoint = true;
  for (std::size_t k = 1; k < order.size() && disjoint; ++k) {
    const TelemetrySample& last = runs[order[k - 1]].back();
    const TelemetrySample& next = runs[order[k]].front();
    // An equal time may follow only from a run listed earlier.
    disjoint = earlier(last, next) || (!earlier(next, last) && order[k - 1] < order[k]);
  }
  if (disjoint) {
    for (std::size_t index : order) {
      for (const TelemetrySample& s : runs[index]) emit(s);
    }
  } else {
    // A heap of run positions; the top is the earliest time, ties to the lower run.
    std::vector<std::pair<std::size_t, std::size_t>> heap;  // (run, position)
    heap.reserve(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) heap.emplace_back(i, 0);
    const auto later = [&runs](const auto& a, const auto& b) {
      const TelemetrySample& x = runs[a.first][a.second];
      const TelemetrySample& y = runs[b.first][b.second];
      if (earlier(y, x)) return true;
      if (earlier(x, y)) return false;
      return a.first > b.first;
    };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      auto& top = heap.back();
      emit(runs[top.first][top.second]);
      if (++top.second < runs[top.first].size()) {
        std::push_heap(heap.begin(), heap.end(), later);
      } else {
        heap.pop_back();
      }
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace

bool is_sample_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.ends_with(".bin") || name.size() <= 4) return false;
  return name.starts_with("lap_") || name.starts_with("incomplete_lap") ||
         name.starts_with("recovered_lap");
}

std::expected<std::string, StoreError> read_time_window_json(
    const std::filesystem::path& session_folder, double start, double end) {
  std::error_code ec;
  auto status = std::filesystem::status(session_folder, ec);
  if (ec || status.type() != std::filesystem::file_type::directory) return std::string("[]");
  std::filesystem::directory_iterator it(session_folder, ec);
  if (ec) return std::unexpected(StoreError::io(ec));

  std::vector<Run> runs;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(StoreError::io(ec));
    if (!is_sample_file(it->path())) continue;
    auto samples = read_lap_file(it->path());
    if (!samples) continue;  // a damaged file costs only itself
    // Filtered in place: the decoded list is the only copy of the file's samples.
    std::erase_if(*samples, [start, end](const TelemetrySample& s) {
      const double t = static_cast<double>(s.sessionTime);
      return !(start <= t && t <= end);  // NaN fails both and goes
    });
    if (samples->empty()) continue;
    // A file out of time order is put in order first, equal times keeping their file order.
    if (!std::is_sorted(samples->begin(), samples->end(), earlier)) {
      std::stable_sort(samples->begin(), samples->end(), earlier);
    }
    runs.push_back(std::move(*samples));
  }
  if (ec) return std::unexpected(StoreError::io(ec));
  return merged_json(runs);
}

}  // namespace activity_store::plugin_detail
