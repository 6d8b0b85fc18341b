// Decoding one "TelemetrySample" daemon event, the pipe's busiest frame, next to parsing the same
// text into a generic tree in the same run. Counters: ns per frame for both, and the decode time
// as a share of the tree parse ("decode_over_tree_parse"; below 1 means the single pass costs less
// than building the tree alone would).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <string>

#include "activity_store/store/daemon_messages.hpp"
#include "support/json.hpp"

namespace {

using activity_store::DaemonEvent;

DaemonEvent sample_event() {
  activity_store::LiveTelemetrySample s;
  s.sessionTime = 1834.216666;
  s.lapTime = 73.48333;
  s.trackPct = 0.61237;
  s.lapDist = 4288.71;
  s.lap = 14;
  s.speedKph = 241.37;
  s.throttle = 0.982;
  s.brake = 0.0;
  s.clutch = 0.0;
  s.steering = -0.0731;
  s.gear = 6;
  s.rpm = 10875.5;
  s.fuelLiters = 38.62;
  s.worldX = -1423.55;
  s.worldY = 877.125;
  s.latG = 1.284;
  s.lonG = -0.216;
  s.inPits = false;
  s.onPitRoad = false;
  s.lapInvalid = false;
  activity_store::LiveExtendedTelemetry e;
  e.tireTempsC = {86.5, 87.25, 91.0, 90.75};
  e.tireWear = {0.93, 0.94, 0.91, 0.92};
  e.brakeTempsC = {455.5, 461.0, 382.25, 379.5};
  e.waterTempC = 88.5;
  e.oilTempC = 104.25;
  e.oilPressure = 4.75;
  e.trackTempC = 31.5;
  e.airTempC = 22.0;
  s.extended = e;
  return DaemonEvent{DaemonEvent::TelemetrySample{"2026-05-01T18-22-04_lmu", s}};
}

// Thread CPU time per call, the best of several rounds taken in turn with the other side, so that
// other work on the machine moves neither side of the ratio.
template <class F>
double ns_per_call(std::int64_t n, F&& f) {
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (std::int64_t i = 0; i < n; ++i) f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double ns = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 +
                    static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  return ns / static_cast<double>(n);
}

constexpr std::int64_t kReferenceCalls = 4000;
constexpr int kRounds = 7;

void BM_DecodeTelemetryEvent(benchmark::State& state) {
  const DaemonEvent event = sample_event();
  const std::string text = event.serialize();
  auto check = DaemonEvent::deserialize(text);
  if (!check || !(*check == event)) {
    state.SkipWithError("the frame does not decode to the event it was written from");
    return;
  }
  for (auto _ : state) {
    auto r = DaemonEvent::deserialize(text);
    benchmark::DoNotOptimize(r);
  }
  double decode = std::numeric_limits<double>::infinity();
  double tree = decode;
  for (int round = 0; round < kRounds; ++round) {
    decode = std::min(decode, ns_per_call(kReferenceCalls, [&] {
                        auto r = DaemonEvent::deserialize(text);
                        benchmark::DoNotOptimize(r);
                      }));
    tree = std::min(tree, ns_per_call(kReferenceCalls, [&] {
                      auto r = support::json::parse(text);
                      benchmark::DoNotOptimize(r);
                    }));
  }
  state.counters["ns_per_frame"] = decode;
  state.counters["tree_parse_ns_per_frame"] = tree;
  state.counters["decode_over_tree_parse"] = decode / tree;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeTelemetryEvent);

}  // namespace
